#include "test_db.h"

#include <atomic>
#include <cstdlib>
#include <random>
#include <stdexcept>

#include <libpq-fe.h>
#include <sqlite3.h>

#include <veltro/dalvora.h>
#include <veltro/quenstil.h>

namespace vtest {

namespace {

struct PgConn {
    PGconn *c;
    explicit PgConn(const std::string &uri)
    {
        const char *keys[] = {"dbname", nullptr};
        const char *values[] = {uri.c_str(), nullptr};
        c = PQconnectdbParams(keys, values, 1);
        if (PQstatus(c) != CONNECTION_OK) {
            std::string m = PQerrorMessage(c);
            PQfinish(c);
            throw std::runtime_error("test connection failed: " + m);
        }
        PQsetNoticeProcessor(c, [](void *, const char *) {}, nullptr);
    }
    ~PgConn() { PQfinish(c); }
};

// Binds the texts, and `real` (when given) after them as a REAL.
void sqlite_exec(const std::string &path, const std::string &sql, const std::vector<std::string> &params,
                 const double *real = nullptr)
{
    sqlite3 *db = nullptr;
    if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) throw std::runtime_error("cannot open " + path);
    sqlite3_stmt *st = nullptr;
    std::string err;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) == SQLITE_OK) {
        for (size_t i = 0; i < params.size(); ++i)
            sqlite3_bind_text(st, static_cast<int>(i + 1), params[i].c_str(), -1, SQLITE_TRANSIENT);
        if (real) sqlite3_bind_double(st, static_cast<int>(params.size() + 1), *real);
        int rc = sqlite3_step(st);
        if (rc != SQLITE_DONE && rc != SQLITE_ROW) err = sqlite3_errmsg(db);
    } else {
        err = sqlite3_errmsg(db);
    }
    sqlite3_finalize(st);
    sqlite3_close(db);
    if (!err.empty()) throw std::runtime_error(err + " in: " + sql);
}

std::string unique_name()
{
    static std::atomic<int> counter{0};
    std::random_device rd;
    return "veltro_t_" + std::to_string(rd() % 1000000000u) + "_" + std::to_string(counter++);
}

}  // namespace

const char *kind_name(Kind kind) { return kind == Kind::sqlite ? "SQLite" : "PostgreSQL"; }

const char *pg_server_uri()
{
    const char *u = std::getenv("VELTRO_TEST_PG_URI");
    return u && *u ? u : nullptr;
}

bool pg_required()
{
    const char *r = std::getenv("VELTRO_REQUIRE_PG");
    return r && *r && std::string(r) != "0";
}

std::string pg_absent_message()
{
    return "PostgreSQL is not available: VELTRO_TEST_PG_URI is not set "
           "(run the tests under scripts/with-postgres to have a server)";
}

const char *pg_password()
{
    const char *p = std::getenv("VELTRO_TEST_PG_PASSWORD");
    return p && *p ? p : nullptr;
}

std::string pg_no_password_message()
{
    return "VELTRO_TEST_PG_PASSWORD is not set (scripts/with-postgres sets it)";
}

std::string with_dbname(const std::string &uri, const std::string &dbname)
{
    // A parameter after the path names the database in place of the path.
    return uri + (uri.find('?') == std::string::npos ? "?" : "&") + "dbname=" + dbname;
}

PgWhere pg_where(const std::string &uri)
{
    PgConn c(uri);
    return {PQhost(c.c), PQport(c.c), PQuser(c.c)};
}

namespace {

std::string exec_on(PGconn *c, const std::string &sql, const std::vector<std::string> &params)
{
    std::vector<const char *> p;
    for (const auto &s : params) p.push_back(s.c_str());
    PGresult *r = params.empty() ? PQexec(c, sql.c_str())
                                 : PQexecParams(c, sql.c_str(), static_cast<int>(p.size()), nullptr, p.data(),
                                                nullptr, nullptr, 0);
    ExecStatusType st = PQresultStatus(r);
    if (st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK) {
        std::string m = PQresultErrorMessage(r);
        PQclear(r);
        throw std::runtime_error(m + " in: " + sql);
    }
    std::string first = st == PGRES_TUPLES_OK && PQntuples(r) > 0 && PQnfields(r) > 0 ? PQgetvalue(r, 0, 0) : "";
    PQclear(r);
    return first;
}

}  // namespace

std::string pg_exec(const std::string &uri, const std::string &sql, const std::vector<std::string> &params)
{
    PgConn c(uri);
    return exec_on(c.c, sql, params);
}

PgSession::PgSession(const std::string &uri)
{
    PgConn c(uri);
    conn_ = c.c;
    c.c = nullptr;
}

PgSession::~PgSession() { PQfinish(conn_); }

std::string PgSession::exec(const std::string &sql) { return exec_on(conn_, sql, {}); }

TestDb::TestDb(Kind k, bool with_schema) : kind(k)
{
    if (kind == Kind::sqlite) {
        dir_ = std::make_unique<TempDir>();
        target = dir_->file("payroll.db");
        if (!with_schema) sqlite_exec(target, "SELECT 1", {});
    } else {
        server_uri = pg_server_uri();
        name = unique_name();
        pg_exec(server_uri, "CREATE DATABASE " + name);
        target = with_dbname(server_uri, name);
    }
    if (with_schema && dalvora_create_database(target.c_str()) != DALVORA_OK)
        throw std::runtime_error(dalvora_message());
}

TestDb::~TestDb()
{
    if (kind != Kind::postgres) return;
    try {
        pg_exec(server_uri, "DROP DATABASE IF EXISTS " + name + " WITH (FORCE)");
    } catch (...) {
        // A database left behind on a throwaway server harms nothing.
    }
}

void TestDb::exec(const std::string &sql) const
{
    if (kind == Kind::sqlite)
        sqlite_exec(target, sql, {});
    else
        pg_exec(target, sql);
}

void TestDb::add_concept(const std::string &code, const std::string &cpto_i) const
{
    if (kind == Kind::sqlite)
        sqlite_exec(target, "INSERT INTO CMP(CONCEPTO, CPTO_I) VALUES(?1, ?2)", {code, cpto_i});
    else
        pg_exec(target, "INSERT INTO CMP(CONCEPTO, CPTO_I) VALUES($1, $2)", {code, cpto_i});
}

void TestDb::add_payment(const std::string &empleado, const std::string &n_prestamo, const std::string &fecha,
                         double valor, const std::string &marca) const
{
    char v[64];
    std::snprintf(v, sizeof v, "%.17g", valor);
    if (kind == Kind::sqlite)
        sqlite_exec(target, "INSERT INTO LIB(EMPLEADO, N_PRESTAMO, FECHA, MARCA, VALOR) VALUES(?1, ?2, ?3, ?4, ?5)",
                    {empleado, n_prestamo, fecha, marca}, &valor);
    else
        pg_exec(target, "INSERT INTO LIB(EMPLEADO, N_PRESTAMO, FECHA, VALOR, MARCA) VALUES($1, $2, $3, $4, $5)",
                {empleado, n_prestamo, fecha, v, marca});
}

std::string lib_statement(const std::string &empleado, const std::string &n_prestamo)
{
    auto literal = [](const std::string &value) {
        char out[512];
        FNSQLFMT(value.c_str(), out, sizeof out);
        return std::string(out);
    };
    return "SELECT * FROM LIB  WHERE  LIB.EMPLEADO = " + literal(empleado) + " AND " + " LIB.N_PRESTAMO = " +
           literal(n_prestamo) + " ORDER BY LIB.FECHA";
}

}  // namespace vtest
