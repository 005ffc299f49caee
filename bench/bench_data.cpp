/*
 * Builds the payroll database and the requests that are quoted against it, and reads installments
 * back out of a results text. request_of is the common source: build_database stores each loan's
 * payments under the employee, loan number and start date it gives, so a request made later finds
 * its own rows. loan_of_request only chooses the order of asking. request_line and cuotas_of share
 * one column layout, and agreeing compares two columns that cuotas_of has read.
 */
#include "bench_data.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include <sqlite3.h>

#include <veltro/dalvora.h>
#include <veltro/runtime.h>

namespace vbench {

// The last two fields restate TipInt and NPer for code that does not parse the text, so both forms
// must change together. PX names no NPer in its text and holds 0. request_of picks an entry by
// loan % 4.
const Concept concepts[4] = {
    {"PN", "MSP:TipInt=N;MSP:NPer=0;MSP:Debug=0", 'N', 0},
    {"PE", "MSP:TipInt=E;MSP:NPer=12;MSP:Debug=0", 'E', 12},
    {"PA", "MSP:TipInt=A;MSP:NPer=2;MSP:Debug=0", 'A', 2},
    {"PX", "MSP:TipInt=E;MSP:Debug=0", 'E', 0},
};

namespace {

// Spreads the starts over 2024-01-01 to 2024-12-30, then begins again with loan 365.
int32_t start_day(long loan) { return vrt_date_from_ymd(2024, 1, 1) + static_cast<int32_t>(loan % 365); }

// Serves prepare, exec and step alike, so a step's SQLITE_ROW and SQLITE_DONE pass as success. It
// must run right after the call it judges, as a later call on the connection replaces the message.
void check(sqlite3 *db, int rc, const char *what)
{
    if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW)
        throw std::runtime_error(std::string(what) + ": " + sqlite3_errmsg(db));
}

// What a payroll keeps beside its loans; the module reads none of it.
const char *const other_tables_sql =
    "CREATE TABLE EMPLEADOS(EMPLEADO TEXT PRIMARY KEY, NOMBRE TEXT NOT NULL, CARGO TEXT NOT NULL, "
    "CENTRO_COSTO TEXT NOT NULL, F_INGRESO TEXT NOT NULL, SALARIO REAL NOT NULL, DIRECCION TEXT NOT NULL);"
    "CREATE TABLE NOMINA(EMPLEADO TEXT NOT NULL, PERIODO TEXT NOT NULL, CONCEPTO TEXT NOT NULL, "
    "CANTIDAD REAL NOT NULL, VALOR REAL NOT NULL, REFERENCIA TEXT NOT NULL);"
    "CREATE INDEX NOMINA_PERIODO ON NOMINA(EMPLEADO, PERIODO, CONCEPTO)";

// The length is repeated as % 6 in add_other_rows. The entries are literals, which is why they can
// be bound as SQLITE_STATIC.
const char *const paid_concepts[] = {"SUELDO", "HORAS_EXTRA", "AUX_TRANSPORTE", "SALUD", "PENSION", "BONIFICACION"};

// The employee of a loan (once, with the first of its two loans) and the
// loan's share of the employee's paid concepts.
void add_other_rows(sqlite3_stmt *employee, sqlite3_stmt *history, long loan, const Request &r)
{
    sqlite3 *db = sqlite3_db_handle(employee);
    const double salary = 1500000.0 + static_cast<double>(loan % 89) * 25000.0;
    // EMPLEADO is the primary key, so inserting on both loans would fail: loans 6 and 7 both
    // belong to E0000003, and only 6 writes the row.
    if (loan % 2 == 0) {
        char name[64], address[96], role[32], centre[16];
        std::snprintf(name, sizeof name, "EMPLEADO NUMERO %07ld DE LA NOMINA", loan / 2);
        std::snprintf(address, sizeof address, "CALLE %ld No. %ld-%ld, BARRIO %ld, CIUDAD %ld", loan % 200 + 1,
                      loan % 97 + 1, loan % 53 + 1, loan % 31, loan % 7);
        std::snprintf(role, sizeof role, "CARGO %ld", loan % 40);
        std::snprintf(centre, sizeof centre, "CC-%03ld", loan % 120);
        // Puts the hiring 400 to 3399 days before the loan starts.
        const std::string since = iso_date(r.f_inicio - 400 - static_cast<int32_t>(loan % 3000));
        // A reset keeps the bindings, so SQLite takes its own copies here rather than pointers
        // into buffers that end with this block.
        sqlite3_bind_text(employee, 1, r.empleado.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(employee, 2, name, -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(employee, 3, role, -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(employee, 4, centre, -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(employee, 5, since.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_double(employee, 6, salary);
        sqlite3_bind_text(employee, 7, address, -1, SQLITE_TRANSIENT);
        check(db, sqlite3_step(employee), "insert employee");
        // Without the reset the next round of binds would be refused as misuse.
        sqlite3_reset(employee);
    }
    for (int k = 0; k < history_per_loan; ++k) {
        // The employee's two loans hold a month each in turn.
        const int month = 2 * k + static_cast<int>(loan % 2);
        char period[16], reference[48];
        // Month 0 is January 2023. With seven rows a loan, an even loan fills 2023-01, 2023-03 and
        // so on to 2024-01, and its odd partner 2023-02 to 2024-02, so the two never share a
        // period.
        std::snprintf(period, sizeof period, "%04d-%02d", 2023 + month / 12, month % 12 + 1);
        std::snprintf(reference, sizeof reference, "LIQUIDA %s-%ld-%d", period, loan, k);
        const char *paid = paid_concepts[(loan + k) % 6];
        sqlite3_bind_text(history, 1, r.empleado.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(history, 2, period, -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(history, 3, paid, -1, SQLITE_STATIC);
        sqlite3_bind_double(history, 4, static_cast<double>(k % 30 + 1));
        sqlite3_bind_double(history, 5, salary / static_cast<double>(k % 5 + 1));
        sqlite3_bind_text(history, 6, reference, -1, SQLITE_TRANSIENT);
        check(db, sqlite3_step(history), "insert history");
        sqlite3_reset(history);
    }
}

}  // namespace

std::string iso_date(int32_t day)
{
    int32_t y, m, d;
    vrt_date_ymd(day, &y, &m, &d);
    char buf[16];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", static_cast<int>(y), static_cast<int>(m), static_cast<int>(d));
    return buf;
}

// The order must match the arguments in request_line, and the count must match cuota_field in
// cuotas_of.
const char *const requests_header =
    "EMPLEADO,N_PRESTAMO,CONCEPTO,F_INICIO,VALOR,MONTO_BASE,MONTO_DEDUC,PLAZO,AMORTIZACION,I,PER_I,PER_GR_K,CALENDAR";

std::string request_line(const Request &q)
{
    char line[512];
    // Nothing is lost in these formats only because request_of makes whole amounts and rates in
    // steps of 0.5. Finer values would make the line differ from the request. Fields are not
    // quoted, so none may hold a comma.
    std::snprintf(line, sizeof line, "%s,%s,%s,%s,%.0f,%.0f,%.0f,%d,%d,%.1f,%d,%d,%s", q.empleado.c_str(),
                  q.n_prestamo.c_str(), q.concepto.c_str(), iso_date(q.f_inicio).c_str(), q.valor, q.monto_base,
                  q.monto_deduc, static_cast<int>(q.plazo), static_cast<int>(q.amortizacion), q.i,
                  static_cast<int>(q.per_i), static_cast<int>(q.per_gr_k), q.calendar.c_str());
    return line;
}

std::vector<double> cuotas_of(const std::string &results)
{
    constexpr std::size_t cuota_field = 13;  // after the 13 request columns
    std::vector<double> v;
    std::size_t pos = results.find('\n');  // past the header
    // pos stands on the line end before the row to read. A final line end starts no further row,
    // while a last row without one is still read, with end at npos.
    while (pos != std::string::npos && pos + 1 < results.size()) {
        const std::size_t start = pos + 1, end = results.find('\n', start);
        std::size_t at = start;
        // Steps past 13 commas. A row with too few runs out of text or lands beyond end, and
        // either gives -1.
        for (std::size_t f = 0; f < cuota_field && at != std::string::npos && at < end; ++f) {
            at = results.find(',', at);
            if (at != std::string::npos) ++at;
        }
        char *stop = nullptr;
        const double c = at == std::string::npos || at >= end ? -1 : std::strtod(results.c_str() + at, &stop);
        // strtod leaves stop at its start when it finds no number, so an empty field gives -1 and
        // not 0.
        v.push_back(stop == results.c_str() + at ? -1 : c);
        pos = end;
    }
    return v;
}

long agreeing(const std::vector<double> &a, const std::vector<double> &b)
{
    long n = 0;
    for (std::size_t r = 0; r < a.size() && r < b.size(); ++r)
        if (a[r] == b[r] && a[r] >= 0) ++n;
    // Columns of 5 and 3 rows that match throughout give 3 - 2 = 1, and 3 rows against none give
    // -3. The sizes are unsigned, hence max minus min.
    return n - static_cast<long>(std::max(a.size(), b.size()) - std::min(a.size(), b.size()));
}

std::string build_payroll(const std::filesystem::path &folder, long loans)
{
    const std::string db = (folder / "payroll.db").string();
    std::fprintf(stderr, "building %ld loans with %d payments each in %s\n", loans, payments_per_loan, folder.c_str());
    build_database(db, loans);
    return db;
}

// Loan 7 gives E0000003, PR-2, concept PX, calendar C, start 2024-01-08, 1007000 with nothing
// deducted, 15.5 percent, a term of 720 and no grace period. Employee and loan number together are
// unique. Changing a formula here also changes what the fixed reference installments in
// call_bench.cpp are checked against.
Request request_of(long loan)
{
    Request r;
    r.tasa_periodo = 0;
    char buf[32];
    std::snprintf(buf, sizeof buf, "E%07ld", loan / 2);
    r.empleado = buf;
    std::snprintf(buf, sizeof buf, "PR-%ld", loan % 2 + 1);
    r.n_prestamo = buf;
    r.concepto = concepts[loan % 4].code;
    r.calendar = loan % 3 == 0 ? "J" : "C";
    r.f_inicio = start_day(loan);
    r.valor = 1000000.0 + static_cast<double>(loan % 1000) * 1000.0;
    r.monto_base = r.valor;
    r.monto_deduc = static_cast<double>(loan % 7) * 10000.0;
    r.i = 12.0 + static_cast<double>(loan % 10) * 0.5;
    r.plazo = 360 + static_cast<int32_t>(loan % 3) * 360;
    r.amortizacion = 30;
    r.per_i = 30;
    r.per_gr_k = loan % 5 == 0 ? 30 : 0;
    return r;
}

long loan_of_request(long r, long loans)
{
    // A stride prime to the count visits every loan once per pass.
    const long stride = 7919;
    // A multiple of 7919 would revisit the same few loans, so there the step falls back to 1. With
    // 100000 loans the order is 0, 7919, 15838, and request 13 wraps round to loan 2947. loans
    // must not be 0.
    long step = loans % stride == 0 ? 1 : stride;
    return (r * step) % loans;
}

void build_database(const std::string &path, long loans, bool other_tables)
{
    // This comes first because it makes the CMP and LIB tables that the inserts below fill.
    if (dalvora_create_database(path.c_str()) != DALVORA_OK) throw std::runtime_error(dalvora_message());
    sqlite3 *db = nullptr;
    if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) throw std::runtime_error("cannot open " + path);
    struct Closer {
        sqlite3 *db;
        ~Closer() { sqlite3_close(db); }
    } closer{db};
    check(db, sqlite3_exec(db, "PRAGMA journal_mode=OFF; PRAGMA synchronous=OFF; BEGIN", nullptr, nullptr, nullptr),
          "begin");
    sqlite3_stmt *cmp = nullptr, *lib = nullptr;
    check(db, sqlite3_prepare_v2(db, "INSERT INTO CMP(CONCEPTO, CPTO_I) VALUES(?1, ?2)", -1, &cmp, nullptr), "cmp");
    for (const Concept &c : concepts) {
        sqlite3_bind_text(cmp, 1, c.code, -1, SQLITE_STATIC);
        sqlite3_bind_text(cmp, 2, c.cpto_i, -1, SQLITE_STATIC);
        check(db, sqlite3_step(cmp), "insert concept");
        sqlite3_reset(cmp);
    }
    sqlite3_finalize(cmp);
    check(db,
          sqlite3_prepare_v2(db, "INSERT INTO LIB(EMPLEADO, N_PRESTAMO, FECHA, VALOR, MARCA) VALUES(?1, ?2, ?3, ?4, ?5)",
                             -1, &lib, nullptr),
          "lib");
    sqlite3_stmt *employee = nullptr, *history = nullptr;
    if (other_tables) {
        // The tables must exist before the two inserts are prepared, as preparing resolves their
        // names.
        check(db, sqlite3_exec(db, other_tables_sql, nullptr, nullptr, nullptr), "other tables");
        check(db,
              sqlite3_prepare_v2(db, "INSERT INTO EMPLEADOS VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7)", -1, &employee, nullptr),
              "employees");
        check(db, sqlite3_prepare_v2(db, "INSERT INTO NOMINA VALUES(?1, ?2, ?3, ?4, ?5, ?6)", -1, &history, nullptr),
              "history");
    }
    for (long loan = 0; loan < loans; ++loan) {
        Request r = request_of(loan);
        for (int k = 1; k <= payments_per_loan; ++k) {
            // Now and then a payment without a mark, or of nothing: the
            // module skips both.
            const bool unmarked = (loan + k) % 11 == 0;
            // For loan 8, payment 3 goes unmarked (sum 11), payment 5 is of nothing (sum 13), and
            // payment 1 is 10810.
            const double valor = (loan + k) % 13 == 0 ? 0.0 : 10000.0 + static_cast<double>(loan % 97) * 100.0 + k * 10.0;
            // Payments fall every 30 days, up to 4 days early, so they stay after the start and in
            // rising order. Loan 8 starts on 2024-01-09 and first pays on 2024-02-05.
            std::string fecha = iso_date(r.f_inicio + 30 * k - static_cast<int32_t>(loan % 5));
            sqlite3_bind_text(lib, 1, r.empleado.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_text(lib, 2, r.n_prestamo.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_text(lib, 3, fecha.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_double(lib, 4, valor);
            sqlite3_bind_text(lib, 5, unmarked ? "" : "S", -1, SQLITE_STATIC);
            check(db, sqlite3_step(lib), "insert payment");
            sqlite3_reset(lib);
        }
        if (other_tables) add_other_rows(employee, history, loan, r);
    }
    // sqlite3_close refuses a connection that still has statements, so they go before closer runs.
    // Finalizing a null one does nothing, which covers a build without the other tables.
    sqlite3_finalize(lib);
    sqlite3_finalize(employee);
    sqlite3_finalize(history);
    // ANALYZE runs on the full tables, so the query planner's statistics describe the finished
    // data.
    check(db, sqlite3_exec(db, "COMMIT; ANALYZE", nullptr, nullptr, nullptr), "commit");
}

}  // namespace vbench
