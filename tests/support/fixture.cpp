/*
 * Prepares what a test runs on: a scratch folder, a SQLite file with rows of LIB and CMP, and a
 * loan request in the host's MSP:RECORD. Database writes go through sqlite_exec, which opens and
 * closes its own connection on each call, so no connection or lock outlives a statement. The loan
 * travels by the record instead: fill_msp writes it, the code under test works on it, and
 * msp_cuota and msp_tasa_periodo read the same record, so all of these must run on one thread.
 */
#include "fixture.h"

#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <stdexcept>

#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <veltro/dalvora.h>
#include <veltro/runtime.h>

namespace vtest {

TempDir::TempDir(const std::string &prefix)
{
    std::random_device rd;
    auto base = std::filesystem::temp_directory_path();
    for (int i = 0; i < 100; ++i) {
        auto p = base / (prefix + std::to_string(rd()));
        // False means the name is already taken, so another number is drawn; other failures throw
        // from here.
        if (std::filesystem::create_directory(p)) {
            path = p;
            return;
        }
    }
    throw std::runtime_error("cannot create a temporary folder");
}

TempDir::~TempDir()
{
    if (keep) {
        std::fprintf(stderr, "kept %s\n", path.c_str());
        return;
    }
    // With an error code remove_all reports failure without throwing, which would end the process
    // inside a destructor.
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
}

PayrollDb::PayrollDb(std::string file, bool with_schema) : path(std::move(file))
{
    if (with_schema) {
        if (dalvora_create_database(path.c_str()) != DALVORA_OK) throw std::runtime_error(dalvora_message());
    } else {
        exec("SELECT 1");
    }
}

void sqlite_exec(const std::string &path, const std::string &sql)
{
    sqlite3 *db = nullptr;
    if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) throw std::runtime_error("cannot open " + path);
    char *err = nullptr;
    int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err);
    // The message belongs to SQLite and is null on success, so it is copied before being freed.
    // The throw waits until the connection is closed. Statements that ran before the failing one
    // keep their effect unless the text opened a transaction.
    std::string msg = err ? err : "";
    sqlite3_free(err);
    sqlite3_close(db);
    if (rc != SQLITE_OK) throw std::runtime_error(msg + " in: " + sql);
}

void PayrollDb::exec(const std::string &sql) const { sqlite_exec(path, sql); }

void leave_hot_journal(const std::string &path)
{
    const pid_t child = ::fork();
    if (child < 0) throw std::runtime_error("cannot fork");
    if (child == 0) {
        sqlite3 *db = nullptr;
        if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) ::_exit(1);
        // A cache of one page spills the changed pages into the file itself.
        const char *sql = "PRAGMA cache_size = 1; BEGIN; CREATE TABLE DYING(X); "
                          "WITH RECURSIVE r(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM r WHERE i < 500) "
                          "INSERT INTO DYING SELECT randomblob(1000) FROM r;";
        ::_exit(sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK ? 0 : 1);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error("cannot leave a hot journal in " + path);
}

namespace {
std::string quoted(const std::string &s)
{
    std::string r = "'";
    for (char c : s) {
        // A quote inside the value is doubled, so O'Brien becomes 'O''Brien'.
        if (c == '\'') r += '\'';
        r += c;
    }
    return r + "'";
}
}  // namespace

void PayrollDb::add_concept(const std::string &code, const std::string &cpto_i) const
{
    exec("INSERT OR REPLACE INTO CMP(CONCEPTO, CPTO_I) VALUES(" + quoted(code) + ", " + quoted(cpto_i) + ")");
}

void PayrollDb::add_payment(const std::string &empleado, const std::string &n_prestamo, const std::string &fecha,
                        double valor, const std::string &marca) const
{
    char v[64];
    // Seventeen significant digits bring the same double back: 0.1 is written 0.10000000000000001.
    std::snprintf(v, sizeof v, "%.17g", valor);
    exec("INSERT INTO LIB(EMPLEADO, N_PRESTAMO, FECHA, VALOR, MARCA) VALUES(" + quoted(empleado) + ", " +
         quoted(n_prestamo) + ", " + quoted(fecha) + ", " + v + ", " + quoted(marca) + ")");
}

int32_t day(int y, int m, int d) { return vrt_date_from_ymd(y, m, d); }

void fill_msp(const Loan &l)
{
    unsigned char *m = dalvora_record(DALVORA_MSP);
    std::memset(m, 0, VR_MSP_SIZE);
    auto text = [&](size_t off, size_t size, const std::string &s) {
        // A text too long for its field throws with the record already cleared and partly filled.
        if (!vr_store_text(m, off, size, s.data(), s.size())) throw std::runtime_error("text too long: " + s);
    };
    text(VR_MSP_EMPLEADO, VR_MSP_EMPLEADO_SIZE, l.empleado);
    text(VR_MSP_N_PRESTAMO, VR_MSP_N_PRESTAMO_SIZE, l.n_prestamo);
    text(VR_MSP_CONCEPTO, VR_MSP_CONCEPTO_SIZE, l.concepto);
    text(VR_MSP_CALENDAR, VR_MSP_CALENDAR_SIZE, l.calendar);
    vr_store_date(m, VR_MSP_F_INICIO, l.f_inicio);
    vr_store_real(m, VR_MSP_VALOR, l.valor);
    vr_store_real(m, VR_MSP_MONTO_BASE, l.monto_base);
    vr_store_real(m, VR_MSP_MONTO_DEDUC, l.monto_deduc);
    vr_store_long(m, VR_MSP_PLAZO, l.plazo);
    vr_store_long(m, VR_MSP_AMORTIZACION, l.amortizacion);
    vr_store_real(m, VR_MSP_I, l.i);
    vr_store_long(m, VR_MSP_PER_I, l.per_i);
    vr_store_long(m, VR_MSP_PER_GR_K, l.per_gr_k);
    vr_store_real(m, VR_MSP_TASA_PERIODO, l.tasa_periodo);
    // CUOTA reads -12345 until something stores a result, so an untouched one shows.
    vr_store_real(m, VR_MSP_CUOTA, -12345);
}

double msp_cuota() { return vr_load_real(dalvora_record(DALVORA_MSP), VR_MSP_CUOTA); }
double msp_tasa_periodo() { return vr_load_real(dalvora_record(DALVORA_MSP), VR_MSP_TASA_PERIODO); }

std::vector<std::string> read_lines(const std::string &path)
{
    // Binary mode keeps a CR: "a\r\nb\n" gives "a\r" and "b", with no empty last line. A file that
    // cannot be opened gives no lines.
    std::ifstream in(path, std::ios::binary);
    std::vector<std::string> lines;
    std::string line;
    while (std::getline(in, line)) lines.push_back(line);
    return lines;
}

}  // namespace vtest
