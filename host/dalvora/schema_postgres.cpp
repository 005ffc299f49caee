// The payroll tables of a PostgreSQL database, as init makes or completes
// them.
//
// HOW IT WORKS
//
// New tables carry checks, so that the database refuses, when a row is
// written, what the module could not read later: an amount that is not a
// finite number, a date outside the years 1 to 9999, a parameter text longer
// than CMP:CPTO_I, a mark longer than LIB:Marca but for trailing blanks.
// Their names are unquoted, so that the module's unquoted statement finds
// them.
//
// An existing table is never made anew: its rows stay as they are, and are
// checked when they are read. It must have every column the module reads; a
// CMP or LIB that lacks some fails init, naming them. All of init runs in one
// transaction, under a lock of its own so that hosts creating the schema at
// once wait for each other: a failure changes nothing, and a second init
// finds everything there and changes nothing either.
//
// The module's statement selects one loan's rows in date order. An index on
// (EMPLEADO, N_PRESTAMO, FECHA) that includes VALOR and MARCA answers it
// without reading the table. Where LIB is a table without an index of that
// shape, whatever its name, init makes LIB_PAYMENTS, the name it has on
// SQLite too.
//
// Earlier inits named that index LIB_LOAN, or LIB_LOAN_COVERING where their
// own older LIB_LOAN on the first three columns held the name. Init renames
// such an index, one of exactly the shape they made, to LIB_PAYMENTS, so
// that on either back-end LIB_LOAN means the three-column index and nothing
// else; a rename takes no lock that a reading batch's conflicts with, so a
// busy database is renamed at once. The three-column LIB_LOAN itself stays
// (SQLite's init drops it): dropping an index takes LIB's exclusive lock,
// which waits for every batch that reads it and holds up new ones meanwhile,
// and past the wait would fail init. DROP INDEX CONCURRENTLY removes it
// without that, when the shop chooses. An index of the shop's own under any
// of these names, of another shape, stays as it is; where one holds the name
// LIB_PAYMENTS, init makes no covering index beside it, as on SQLite.
#include <cstring>
#include <string>

#include <libpq-fe.h>

#include <veltro/records.h>

#include "backend.h"
#include "postgres_parts.h"
#include "target_redact.h"

namespace dalvora {

namespace {

// Held while the schema is made, so that two hosts creating it at once do
// not trip over each other.
std::string schema_lock()
{
    const int wait_ms = busy_timeout_ms() > 0 ? busy_timeout_ms() : 1;
    return "BEGIN; SET LOCAL lock_timeout = " + std::to_string(wait_ms) +
           "; SELECT pg_advisory_xact_lock(7661057434)";
}

// The columns the module reads that the tables it finds under its unquoted
// names lack: one row per such table, its name and the missing columns.
const char *const schema_missing_columns =
    "SELECT upper(n.tab), string_agg(upper(n.col), ', ' ORDER BY n.ord) "
    "FROM (VALUES ('cmp', 'concepto', 1), ('cmp', 'cpto_i', 2), ('lib', 'empleado', 1), ('lib', 'n_prestamo', 2), "
    "('lib', 'fecha', 3), ('lib', 'valor', 4), ('lib', 'marca', 5)) AS n(tab, col, ord) "
    "WHERE to_regclass(n.tab) IS NOT NULL AND NOT EXISTS (SELECT 1 FROM pg_attribute a "
    "WHERE a.attrelid = to_regclass(n.tab) AND a.attname = n.col AND a.attnum > 0 AND NOT a.attisdropped) "
    "GROUP BY n.tab ORDER BY n.tab";

// New tables refuse what the module could not read: an amount that is not a
// finite number, a date outside the years 1 to 9999, a parameter text longer
// than CMP:CPTO_I, a mark longer than LIB:Marca but for trailing blanks.
std::string schema_tables()
{
    return "CREATE TABLE IF NOT EXISTS CMP(CONCEPTO TEXT PRIMARY KEY, CPTO_I TEXT NOT NULL DEFAULT '' "
           "CONSTRAINT CMP_CPTO_I_FITS CHECK (octet_length(CPTO_I) <= " +
           std::to_string(VR_CMP_CPTO_I_SIZE) +
           "));"
           "CREATE TABLE IF NOT EXISTS LIB(EMPLEADO TEXT NOT NULL, N_PRESTAMO TEXT NOT NULL, "
           "FECHA DATE NOT NULL CONSTRAINT LIB_FECHA_IN_RANGE CHECK (FECHA BETWEEN '0001-01-01' AND '9999-12-31'), "
           "VALOR DOUBLE PRECISION NOT NULL CONSTRAINT LIB_VALOR_FINITE CHECK (VALOR > '-Infinity' AND VALOR < 'Infinity'), "
           "MARCA TEXT NOT NULL DEFAULT '' CONSTRAINT LIB_MARCA_FITS CHECK (octet_length(rtrim(MARCA, ' ')) <= " +
           std::to_string(VR_LIB_MARCA_SIZE) + "))";
}

// Where LIB is a table: whether it lacks an index that serves the module's
// statement from the index alone; and the index an older init made in its
// place (LIB_LOAN, or LIB_LOAN_COVERING beside the three-column LIB_LOAN),
// to be given the name of today's, when that name is free. The name comes
// quoted by the server.
const char *const schema_index_state =
    "WITH a AS (SELECT attname, attnum FROM pg_attribute WHERE attrelid = to_regclass('lib') AND attnum > 0) "
    "SELECT c.relkind IN ('r', 'p') AND NOT EXISTS (SELECT 1 FROM pg_index i WHERE i.indrelid = c.oid "
    "AND i.indisvalid AND i.indpred IS NULL AND i.indexprs IS NULL "
    "AND i.indkey[0] = (SELECT attnum FROM a WHERE attname = 'empleado') "
    "AND i.indkey[1] = (SELECT attnum FROM a WHERE attname = 'n_prestamo') "
    "AND i.indkey[2] = (SELECT attnum FROM a WHERE attname = 'fecha') "
    "AND (SELECT attnum FROM a WHERE attname = 'valor') = ANY (i.indkey) "
    "AND (SELECT attnum FROM a WHERE attname = 'marca') = ANY (i.indkey)), "
    "coalesce((SELECT quote_ident(n.nspname) || '.' || quote_ident(x.relname) FROM pg_index i "
    "JOIN pg_class x ON x.oid = i.indexrelid JOIN pg_namespace n ON n.oid = x.relnamespace "
    "WHERE i.indrelid = c.oid AND i.indisvalid AND x.relname IN ('lib_loan', 'lib_loan_covering') "
    "AND NOT i.indisunique AND substr(pg_get_indexdef(i.indexrelid), strpos(pg_get_indexdef(i.indexrelid), ' USING ')) "
    "= ' USING btree (empleado, n_prestamo, fecha) INCLUDE (valor, marca)' "
    "AND NOT EXISTS (SELECT 1 FROM pg_class p WHERE p.relnamespace = c.relnamespace AND p.relname = 'lib_payments') "
    "ORDER BY x.relname LIMIT 1), '') "
    "FROM pg_class c WHERE c.oid = to_regclass('lib')";

// The module's statement reads a loan's rows in date order, every column:
// an index that holds them all answers it without reading the table. A
// relation of the shop's own that holds the name already is left as it is.
const char *const schema_index =
    "CREATE INDEX IF NOT EXISTS LIB_PAYMENTS ON LIB(EMPLEADO, N_PRESTAMO, FECHA) INCLUDE (VALOR, MARCA)";

}  // namespace

bool create_postgres_schema(const std::string &uri, std::string &message)
{
    Conn c = connect_postgres(uri, message);
    if (!c) return false;
    std::string why;
    // Each step in turn, in one transaction: what fails leaves the database
    // as it was.
    auto step = [&](const std::string &sql) -> Result {
        Result r(PQexec(c.get(), sql.c_str()));
        const ExecStatusType st = PQresultStatus(r.get());
        if (st == PGRES_COMMAND_OK || st == PGRES_TUPLES_OK) return r;
        why = scrub_message(one_line(PQerrorMessage(c.get())), uri);
        return nullptr;
    };
    auto made = [&] {
        if (!step(schema_lock())) return false;
        Result missing = step(schema_missing_columns);
        if (!missing) return false;
        for (int i = 0; i < PQntuples(missing.get()); ++i)
            why += (why.empty() ? "" : "; ") +
                   table_lacks_columns_message(PQgetvalue(missing.get(), i, 0), PQgetvalue(missing.get(), i, 1));
        if (!why.empty() || !step(schema_tables())) return false;
        Result index = step(schema_index_state);
        if (!index) return false;
        if (PQntuples(index.get()) == 1) {
            const char *older = PQgetvalue(index.get(), 0, 1);
            if (std::strcmp(PQgetvalue(index.get(), 0, 0), "t") == 0) {
                if (!step(schema_index)) return false;
            } else if (*older && !step(std::string("ALTER INDEX ") + older + " RENAME TO LIB_PAYMENTS")) {
                return false;
            }
        }
        return static_cast<bool>(step("COMMIT"));
    };
    if (made()) return true;
    message = cannot_create_message(uri, why);
    return false;
}

}  // namespace dalvora
