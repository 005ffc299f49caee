// The payroll tables of a SQLite file, as init makes or completes them.
//
// HOW IT WORKS
//
// New tables are STRICT and carry checks, so that the file refuses, when a
// row is written, what the module could not read later: a FECHA that is not
// a day that exists written exactly YYYY-MM-DD (years 0001 to 9999), a VALOR
// that is not a finite number, a CPTO_I longer than CMP:CPTO_I holds. SQLite's
// date() gives "2024-02-30" back as it was given; with a modifier it counts
// the day ("2024-03-01"), so the check compares that with the text itself.
// A MARCA may be longer than LIB:Marca's 16 bytes by trailing blanks only.
//
// An existing table is never made anew: its rows stay as they are, and are
// checked when they are read. It must have every column the module reads; a
// CMP or LIB that lacks some fails init, naming them. All of init runs in one
// write transaction, so a failure changes nothing, and a second init finds
// everything there and changes nothing either.
//
// The module's statement selects one loan's rows in date order. An index on
// (EMPLEADO, N_PRESTAMO, FECHA, VALOR, MARCA), LIB_PAYMENTS as on PostgreSQL
// (schema_postgres.cpp), holds every column it reads, so the rows come from
// the index alone, already in order, without a visit to the table for each.
// The index that earlier inits made, LIB_LOAN on the first three of those
// columns, is a prefix of it: it would serve no lookup the new one does not,
// yet cost every write to LIB a second index, so init replaces it. An index
// of that name and any other shape is the shop's own and stays.
#include <memory>
#include <string>
#include <vector>

#include <sqlite3.h>

#include <veltro/records.h>

#include "backend.h"
#include "backend_sqlite.h"
#include "lib_row.h"

namespace dalvora {

namespace {

std::string new_cmp_sql()
{
    return "CREATE TABLE CMP(CONCEPTO TEXT PRIMARY KEY, CPTO_I TEXT NOT NULL DEFAULT '' "
           "CONSTRAINT CPTO_I_FITS CHECK (length(CAST(CPTO_I AS BLOB)) <= " +
           std::to_string(VR_CMP_CPTO_I_SIZE) + ")) STRICT";
}

std::string new_lib_sql()
{
    return "CREATE TABLE LIB(EMPLEADO TEXT NOT NULL, N_PRESTAMO TEXT NOT NULL, "
           "FECHA TEXT NOT NULL CONSTRAINT FECHA_IS_A_DATE CHECK ("
           "FECHA GLOB '[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]' AND FECHA >= '0001' "
           "AND date(FECHA, '+0 days') IS FECHA), "
           "VALOR REAL NOT NULL CONSTRAINT VALOR_IS_FINITE CHECK ("
           "VALOR BETWEEN -1.7976931348623157e308 AND 1.7976931348623157e308), "
           "MARCA TEXT NOT NULL DEFAULT '' CONSTRAINT MARCA_FITS CHECK ("
           "length(CAST(rtrim(MARCA, ' ') AS BLOB)) <= " +
           std::to_string(VR_LIB_MARCA_SIZE) + ")) STRICT";
}

const char *const payments_index_sql =
    "CREATE INDEX IF NOT EXISTS LIB_PAYMENTS ON LIB(EMPLEADO, N_PRESTAMO, FECHA, VALOR, MARCA)";

// The earlier index as SQLite keeps its text (without IF NOT EXISTS).
const char *const earlier_index_sql = "CREATE INDEX LIB_LOAN ON LIB(EMPLEADO, N_PRESTAMO, FECHA)";

struct Connection {
    sqlite3 *db;
    ~Connection() { sqlite3_close_v2(db); }
};

struct Statement {
    sqlite3_stmt *st = nullptr;
    ~Statement() { sqlite3_finalize(st); }
};

bool exec(sqlite3 *db, const std::string &sql, std::string &why)
{
    char *err = nullptr;
    const bool ok = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err) == SQLITE_OK;
    const std::unique_ptr<char, void (*)(void *)> words(err, sqlite3_free);  // also when copying them fails
    if (!ok) why = err ? err : sqlite3_errmsg(db);
    return ok;
}

// The first column of every row of a query with one text parameter.
bool texts(sqlite3 *db, const char *sql, const char *parameter, std::vector<std::string> &out, std::string &why)
{
    Statement s;
    if (sqlite3_prepare_v2(db, sql, -1, &s.st, nullptr) != SQLITE_OK) {
        why = sqlite3_errmsg(db);
        return false;
    }
    sqlite3_bind_text(s.st, 1, parameter, -1, SQLITE_STATIC);
    int rc;
    while ((rc = sqlite3_step(s.st)) == SQLITE_ROW) {
        const unsigned char *t = sqlite3_column_text(s.st, 0);
        out.emplace_back(t ? reinterpret_cast<const char *>(t) : "");
    }
    if (rc != SQLITE_DONE) why = sqlite3_errmsg(db);
    return rc == SQLITE_DONE;
}

struct Table {
    std::string type;                  // "table", "view", or empty when there is none
    std::vector<std::string> columns;  // by name, as the file has them
};

bool look_up(sqlite3 *db, const char *name, Table &t, std::string &why)
{
    std::vector<std::string> types;
    if (!texts(db, "SELECT type FROM sqlite_schema WHERE type IN ('table', 'view') AND name = ?1 COLLATE NOCASE",
               name, types, why))
        return false;
    if (types.empty()) return true;
    t.type = types.front();
    // A generated column is one the module's statement reads like any
    // other; only a virtual table's hidden columns (1) are not.
    return texts(db, "SELECT name FROM pragma_table_xinfo(?1) WHERE hidden <> 1", name, t.columns, why);
}

std::string cmp_missing(const std::vector<std::string> &columns)
{
    std::string missing;
    for (const char *needed : {"CONCEPTO", "CPTO_I"}) {
        bool found = false;
        for (const std::string &c : columns) found = found || sqlite3_stricmp(c.c_str(), needed) == 0;
        if (!found) missing += (missing.empty() ? "" : ", ") + std::string(needed);
    }
    return missing;
}

std::string lib_missing(const std::vector<std::string> &columns)
{
    std::vector<LibColumn> mapped;
    for (const std::string &c : columns) mapped.push_back(lib_column(c));
    return lib_missing_columns(mapped);
}

// Makes what the file lacks; false and why when it cannot, or when a table
// there lacks columns the module reads.
bool complete(sqlite3 *db, std::string &why)
{
    Table cmp, lib;
    if (!look_up(db, "CMP", cmp, why) || !look_up(db, "LIB", lib, why)) return false;
    std::string lacking;
    if (!cmp.type.empty()) {
        const std::string missing = cmp_missing(cmp.columns);
        if (!missing.empty()) lacking = table_lacks_columns_message("CMP", missing);
    }
    if (!lib.type.empty()) {
        const std::string missing = lib_missing(lib.columns);
        if (!missing.empty()) lacking += (lacking.empty() ? "" : "; ") + table_lacks_columns_message("LIB", missing);
    }
    if (!lacking.empty()) {
        why = lacking;
        return false;
    }
    if (cmp.type.empty() && !exec(db, new_cmp_sql(), why)) return false;
    if (lib.type.empty() && !exec(db, new_lib_sql(), why)) return false;
    if (lib.type == "view") return true;  // a view has no index of its own
    std::vector<std::string> earlier;
    if (!texts(db, "SELECT name FROM sqlite_schema WHERE type = 'index' AND sql = ?1", earlier_index_sql, earlier, why))
        return false;
    if (!earlier.empty() && !exec(db, "DROP INDEX LIB_LOAN", why)) return false;
    return exec(db, payments_index_sql, why);
}

}  // namespace

bool create_sqlite_schema(const std::string &path, std::string &message)
{
    Connection c{connect_sqlite(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, message)};
    if (!c.db) return false;
    std::string why;
    bool ok = exec(c.db, "BEGIN IMMEDIATE", why);
    if (ok) {
        ok = complete(c.db, why) && exec(c.db, "COMMIT", why);
        if (!ok && !sqlite3_get_autocommit(c.db)) sqlite3_exec(c.db, "ROLLBACK", nullptr, nullptr, nullptr);
    }
    if (!ok) message = cannot_create_message(path, why);
    return ok;
}

}  // namespace dalvora
