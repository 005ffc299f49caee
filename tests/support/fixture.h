// Test fixtures: a temporary folder, a real SQLite payroll database, and a
// loan request written into the calling thread's MSP:RECORD. The benchmarks
// (bench/) use them too.
#ifndef VELTRO_TESTS_FIXTURE_H
#define VELTRO_TESTS_FIXTURE_H

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace vtest {

// A folder under the system's temporary folder, named `prefix` and a random
// number, that lives as long as the object: it is removed with its files,
// unless `keep` is set by then (it is then named on standard error).
struct TempDir {
    std::filesystem::path path;
    bool keep = false;
    explicit TempDir(const std::string &prefix = "veltro-test-");
    ~TempDir();
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    std::string file(const std::string &name) const { return (path / name).string(); }
};

// A SQLite file with the payroll schema, filled by the test.
struct PayrollDb {
    std::string path;
    explicit PayrollDb(std::string file, bool with_schema = true);
    void exec(const std::string &sql) const;
    void add_concept(const std::string &code, const std::string &cpto_i) const;
    void add_payment(const std::string &empleado, const std::string &n_prestamo, const std::string &fecha, double valor,
                 const std::string &marca = "S") const;
};

// Runs SQL on a SQLite file; throws with SQLite's message when it fails.
void sqlite_exec(const std::string &path, const std::string &sql);

// Leaves the file as a writer that died inside its transaction does: the
// pages it changed written, and its hot journal "PATH-journal" beside it. A
// child process writes and ends without a word; the file must be a database
// in its default journal mode.
void leave_hot_journal(const std::string &path);

int32_t day(int y, int m, int d);

// A loan request; the defaults make a plain twelve-month loan.
struct Loan {
    std::string empleado = "E001";
    std::string n_prestamo = "L001";
    std::string concepto = "P01";
    std::string calendar = "C";
    int32_t f_inicio = day(2024, 3, 1);
    double valor = 1000000;
    double monto_base = 0;
    double monto_deduc = 0;
    int32_t plazo = 360;
    int32_t amortizacion = 30;
    double i = 12;
    int32_t per_i = 30;
    int32_t per_gr_k = 0;
    double tasa_periodo = -1;  // what the host holds before the call
};

// Writes the loan into the calling thread's MSP:RECORD (clearing it first).
void fill_msp(const Loan &loan);

double msp_cuota();
double msp_tasa_periodo();

// Reads a text file's lines.
std::vector<std::string> read_lines(const std::string &path);

}  // namespace vtest

#endif
