// The PostgreSQL back-end: CMP and LIB as tables of a database server.
//
// HOW IT WORKS
//
// Each thread's back-end holds one connection of its own. The session is
// fixed when the connection is made, and again whenever it is made anew:
// standard_conforming_strings on, so that a backslash inside a quoted literal
// is an ordinary character and a value doubled-quoted into the statement can
// only ever be compared; DateStyle ISO, so that FECHA comes back as
// YYYY-MM-DD; client_encoding UTF8; extra_float_digits 3, so that VALOR comes
// back as the shortest text that reads as the same double; and every
// transaction read-only, since the module only reads. Each setting is checked
// after it is made, and a server that will not keep one is not used.
//
// Every statement waits for a lock at most as long as the SQLite back-end
// waits for a busy file (lock_timeout, from VELTRO_BUSY_TIMEOUT_MS); past it
// the statement fails with the server's words.
//
// The keyed get on CMP binds the code as a parameter. Codes compare as texts
// that ignore trailing blanks: the get finds the code itself through the
// primary key, and a code stored with trailing blanks ('PB  ') through a
// second look at CMP, which holds few rows. Two such rows for one code, or a
// parameter text longer than CMP:CPTO_I, fail the get: neither is ever cut
// down to one of them.
//
// The statement on LIB is sent as the module built it, as one statement (the
// extended protocol takes no second one, and a text holding one is refused
// in this library's words), and its rows are fetched whole before the call
// returns: a loan has few rows, and a failure anywhere in them, a lost
// connection among others, is then the statement's failure, which the module
// reports, and never a short list of rows that would quietly change the
// installment. A result without one of the columns the module reads fails
// too, naming it.
//
// A statement prepared on the server (the get) whose tables changed under it
// in a way that changes its result fails once with "cached plan must not
// change result type"; it is then prepared again and tried once more.
//
// A connection that is found lost is made anew once per call, and the call
// tried again on it (both calls only read, so trying again is safe). While
// the server stays away each call fails with the client library's own words;
// once it is back, later calls succeed. No message repeats a password.
#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include <libpq-fe.h>

#include <veltro/records.h>

#include "backend.h"
#include "lib_row.h"
#include "target_redact.h"

namespace dalvora {

namespace {

// A server that cannot be reached gives up after this long, unless the URI
// or PGCONNECT_TIMEOUT says otherwise.
const char *const default_connect_timeout = "10";
const char *const keepalive_idle[] = {"keepalives_idle", "30"};
const char *const keepalive_interval[] = {"keepalives_interval", "10"};
const char *const keepalive_count[] = {"keepalives_count", "3"};

// Held while the schema is made, so that two hosts creating it at once do
// not trip over each other.
const char *const schema_lock = "BEGIN; SELECT pg_advisory_xact_lock(7661057434)";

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
// than CMP:CPTO_I.
std::string schema_tables()
{
    return "CREATE TABLE IF NOT EXISTS CMP(CONCEPTO TEXT PRIMARY KEY, CPTO_I TEXT NOT NULL DEFAULT '' "
           "CONSTRAINT CMP_CPTO_I_FITS CHECK (octet_length(CPTO_I) <= " +
           std::to_string(VR_CMP_CPTO_I_SIZE) +
           "));"
           "CREATE TABLE IF NOT EXISTS LIB(EMPLEADO TEXT NOT NULL, N_PRESTAMO TEXT NOT NULL, "
           "FECHA DATE NOT NULL CONSTRAINT LIB_FECHA_IN_RANGE CHECK (FECHA BETWEEN '0001-01-01' AND '9999-12-31'), "
           "VALOR DOUBLE PRECISION NOT NULL CONSTRAINT LIB_VALOR_FINITE CHECK (VALOR > '-Infinity' AND VALOR < 'Infinity'), "
           "MARCA TEXT NOT NULL DEFAULT '')";
}

// Whether LIB is a table without an index that serves the module's statement
// from the index alone, and whether the name LIB_LOAN is free for one.
const char *const schema_index_wanted =
    "WITH a AS (SELECT attname, attnum FROM pg_attribute WHERE attrelid = to_regclass('lib') AND attnum > 0) "
    "SELECT c.relkind IN ('r', 'p') AND NOT EXISTS (SELECT 1 FROM pg_index i WHERE i.indrelid = c.oid "
    "AND i.indisvalid AND i.indpred IS NULL AND i.indexprs IS NULL "
    "AND i.indkey[0] = (SELECT attnum FROM a WHERE attname = 'empleado') "
    "AND i.indkey[1] = (SELECT attnum FROM a WHERE attname = 'n_prestamo') "
    "AND i.indkey[2] = (SELECT attnum FROM a WHERE attname = 'fecha') "
    "AND (SELECT attnum FROM a WHERE attname = 'valor') = ANY (i.indkey) "
    "AND (SELECT attnum FROM a WHERE attname = 'marca') = ANY (i.indkey)), "
    "to_regclass('lib_loan') IS NULL FROM pg_class c WHERE c.oid = to_regclass('lib')";

// The module's statement reads a loan's rows in date order, every column:
// an index that holds them all answers it without reading the table.
const char *const schema_index = " ON LIB(EMPLEADO, N_PRESTAMO, FECHA) INCLUDE (VALOR, MARCA)";

struct ConnDeleter {
    void operator()(PGconn *c) const { PQfinish(c); }
};
struct ResultDeleter {
    void operator()(PGresult *r) const { PQclear(r); }
};
using Conn = std::unique_ptr<PGconn, ConnDeleter>;
using Result = std::unique_ptr<PGresult, ResultDeleter>;

// The client library's messages end in a line end and may run over several
// lines; a message here is one line. A line that starts a new sentence after
// one left without its full stop gets one.
std::string one_line(const char *text)
{
    std::string out;
    for (const char *p = text ? text : ""; *p; ++p) {
        if (*p == '\n' || *p == '\r' || *p == '\t') {
            while (p[1] == '\n' || p[1] == '\r' || p[1] == '\t' || p[1] == ' ') ++p;
            if (out.empty() || !p[1]) continue;
            bool ended = std::strchr(".:;,!?", out.back()) != nullptr;
            out += !ended && p[1] >= 'A' && p[1] <= 'Z' ? ". " : " ";
            continue;
        }
        out += *p;
    }
    while (!out.empty() && out.back() == ' ') out.pop_back();
    return out;
}

// Server notices (such as "relation already exists, skipping") are not the
// host's to print.
void ignore_notice(void *, const char *) {}

// Fixes the session settings the results rely on; false and the reason when
// the server does not keep them.
bool set_session(PGconn *c, bool read_only, std::string &message)
{
    PQsetNoticeProcessor(c, ignore_notice, nullptr);
    PQsetErrorVerbosity(c, PQERRORS_TERSE);
    if (PQsetClientEncoding(c, "UTF8") != 0) {
        message = one_line(PQerrorMessage(c));
        return false;
    }
    // The server's lock_timeout of 0 waits for ever; a wait of 0 here means
    // hardly waiting at all, as on SQLite.
    const int wait_ms = busy_timeout_ms() > 0 ? busy_timeout_ms() : 1;
    std::string sql = "SET standard_conforming_strings = on; SET DateStyle = 'ISO, YMD'; SET extra_float_digits = 3; "
                      "SET lock_timeout = " +
                      std::to_string(wait_ms) + ";";
    if (read_only) sql += " SET default_transaction_read_only = on;";
    Result r(PQexec(c, sql.c_str()));
    if (PQresultStatus(r.get()) != PGRES_COMMAND_OK) {
        message = one_line(PQerrorMessage(c));
        return false;
    }
    const char *scs = PQparameterStatus(c, "standard_conforming_strings");
    if (!scs || std::strcmp(scs, "on") != 0) {
        message = "the server does not keep standard_conforming_strings on";
        return false;
    }
    const char *style = PQparameterStatus(c, "DateStyle");
    if (!style || std::strncmp(style, "ISO", 3) != 0) {
        message = "the server does not keep DateStyle ISO";
        return false;
    }
    const char *encoding = PQparameterStatus(c, "client_encoding");
    if (!encoding || std::strcmp(encoding, "UTF8") != 0) {
        message = "the server does not keep client_encoding UTF8";
        return false;
    }
    return true;
}

// Connects to the URI and fixes the session. Null and a message naming the
// target without its password when it cannot.
Conn connect(const std::string &uri, bool read_only, std::string &message)
{
    std::vector<const char *> keys, values;
    keys.push_back("fallback_application_name");
    values.push_back("veltro");
    if (!std::getenv("PGCONNECT_TIMEOUT")) {
        keys.push_back("connect_timeout");
        values.push_back(default_connect_timeout);
    }
    // A server whose host vanishes without closing the connection is given
    // up after about a minute, not the system's two hours.
    for (const char *const *kv : {keepalive_idle, keepalive_interval, keepalive_count}) {
        keys.push_back(kv[0]);
        values.push_back(kv[1]);
    }
    // Last, so that what the URI says wins over the defaults above.
    keys.push_back("dbname");
    values.push_back(uri.c_str());
    keys.push_back(nullptr);
    values.push_back(nullptr);
    Conn c(PQconnectdbParams(keys.data(), values.data(), 1));
    std::string why;
    if (!c) {
        why = "out of memory";
    } else if (PQstatus(c.get()) != CONNECTION_OK) {
        why = one_line(PQerrorMessage(c.get()));
    } else if (!set_session(c.get(), read_only, why)) {
        c.reset();
    } else {
        return c;
    }
    message = "cannot open database \"" + redact_target(uri) + "\": " + scrub_message(why, uri);
    return nullptr;
}

// The fields of a failed result that decide what is done about it.
struct Failure {
    std::string state;          // SQLSTATE
    bool has_position = false;  // the server points at a place in the text
};

bool cached_plan_changed(const Failure &f) { return f.state == "0A000"; }

// The server refuses a second statement in an extended-protocol text with a
// syntax error that points nowhere; its words ("cannot insert multiple
// commands into a prepared statement") speak of something the host never
// did.
bool second_statement(const Failure &f, std::string_view sql)
{
    return f.state == "42601" && !f.has_position && sql.find(';') != std::string_view::npos;
}

class Postgres final : public Backend {
public:
    Postgres(Conn c, std::string uri) : conn_(std::move(c)), uri_(std::move(uri)) {}

    Get get_concept(std::string_view key, unsigned char *cmp) override
    {
        std::string k(key);
        const char *params[1] = {k.c_str()};
        Result r;
        for (int attempt = 0; attempt < 2 && !r; ++attempt) {
            r = run([&](PGconn *c) {
                // Prepared once per session: every call of the module makes a get.
                if (!get_prepared_) {
                    PGresult *p = PQprepare(c, get_name, get_sql, 1, nullptr);
                    if (PQresultStatus(p) != PGRES_COMMAND_OK) return p;
                    PQclear(p);
                    get_prepared_ = true;
                }
                return PQexecPrepared(c, get_name, 1, params, nullptr, nullptr, 0);
            });
            if (!r && (attempt > 0 || !cached_plan_changed(failure_) || !forget_prepared(get_name, get_prepared_)))
                return Get::failed;
        }
        const int rows = PQntuples(r.get());
        if (rows == 0 || PQnfields(r.get()) < 2) return Get::not_found;
        if (rows > 1) {
            message_ = concept_ambiguous_message(key, PQgetvalue(r.get(), 0, 0), PQgetvalue(r.get(), 1, 0));
            return Get::failed;
        }
        if (PQgetisnull(r.get(), 0, 1)) return Get::found;
        const size_t len = static_cast<size_t>(PQgetlength(r.get(), 0, 1));
        if (len > VR_CMP_CPTO_I_SIZE) {
            message_ = concept_too_long_message(key, len);
            return Get::failed;
        }
        std::memcpy(cmp + VR_CMP_CPTO_I, PQgetvalue(r.get(), 0, 1), len);
        return Get::found;
    }

    bool query(std::string_view sql) override
    {
        drop_statement();
        std::string text(sql);
        Result r = run([&](PGconn *c) {
            return PQexecParams(c, text.c_str(), 0, nullptr, nullptr, nullptr, nullptr, 0);
        });
        if (!r) {
            if (second_statement(failure_, sql)) message_ = one_statement_only;
            return false;
        }
        if (PQresultStatus(r.get()) != PGRES_TUPLES_OK) return true;  // blank or no rows asked for
        return read_rows(std::move(r));
    }

    int next(unsigned char *lib) override
    {
        if (!rows_) return 0;
        if (row_ >= static_cast<int>(records_.size())) {
            rows_.reset();  // the rows are done with: free them now
            records_.clear();
            return 0;
        }
        std::memcpy(lib, records_[static_cast<size_t>(row_)].data(), VR_LIB_SIZE);
        ++row_;
        return 1;
    }

    bool tables(Tables &found) override
    {
        // The names as the module's unquoted statement finds them, on the
        // connection's search path.
        Result r = run([](PGconn *c) {
            return PQexec(c, "SELECT to_regclass('cmp') IS NOT NULL, to_regclass('lib') IS NOT NULL");
        });
        if (!r) return false;
        found.cmp = PQntuples(r.get()) == 1 && std::strcmp(PQgetvalue(r.get(), 0, 0), "t") == 0;
        found.lib = PQntuples(r.get()) == 1 && std::strcmp(PQgetvalue(r.get(), 0, 1), "t") == 0;
        return true;
    }

    void drop_statement() override
    {
        rows_.reset();
        records_.clear();
        row_ = 0;
        columns_.clear();
    }

    const std::string &message() const override { return message_; }

private:
    // Turns a statement's result into LIB records. Every row is read here,
    // so that one the module cannot read fails the statement instead of
    // ending the list of payments early.
    bool read_rows(Result r)
    {
        const int n = PQnfields(r.get());
        for (int i = 0; i < n; ++i) columns_.push_back(lib_column(PQfname(r.get(), i)));
        const std::string missing = lib_missing_columns(columns_);
        if (!missing.empty()) {
            message_ = lib_columns_error(missing);
            columns_.clear();
            return false;
        }
        records_.clear();
        const int rows = PQntuples(r.get());
        for (int row = 0; row < rows; ++row) {
            records_.emplace_back();
            unsigned char *lib = records_.back().data();
            std::memset(lib, 0, VR_LIB_SIZE);
            LibColumn bad = LibColumn::none;
            StoredValue bad_value;
            std::string why;
            for (int c = 0; c < n; ++c) {
                const LibColumn column = columns_[static_cast<size_t>(c)];
                if (column == LibColumn::none) continue;
                StoredValue v = stored_value(r.get(), row, c);
                std::string w = lib_store(lib, column, v);
                if (!w.empty() && bad == LibColumn::none) {
                    bad = column;
                    bad_value = v;
                    why = std::move(w);
                }
            }
            if (bad != LibColumn::none) {
                message_ = lib_row_error(lib, bad, bad_value, why);
                records_.clear();
                return false;
            }
        }
        rows_ = std::move(r);
        return true;
    }

    // Drops a statement prepared on the server, so that it is prepared
    // again at its next use. False, with message_ set, when that fails.
    bool forget_prepared(const char *name, bool &prepared)
    {
        prepared = false;
        const std::string sql = std::string("DEALLOCATE ") + name;
        return static_cast<bool>(run([&](PGconn *c) { return PQexec(c, sql.c_str()); }));
    }

    // Runs one call, making the connection anew once when it is found lost.
    // The result, or null with message_ and failure_ set.
    template <class Call>
    Result run(Call call)
    {
        failure_ = Failure();
        bool renewed = false;
        if (PQstatus(conn_.get()) != CONNECTION_OK) {
            if (!renew()) return nullptr;
            renewed = true;
        }
        while (true) {
            Result r(call(conn_.get()));
            ExecStatusType status = r ? PQresultStatus(r.get()) : PGRES_FATAL_ERROR;
            if (status == PGRES_TUPLES_OK || status == PGRES_COMMAND_OK || status == PGRES_EMPTY_QUERY) return r;
            bool lost = PQstatus(conn_.get()) != CONNECTION_OK;
            if (lost && !renewed) {
                if (!renew()) return nullptr;
                renewed = true;
                continue;
            }
            if (r) {
                const char *state = PQresultErrorField(r.get(), PG_DIAG_SQLSTATE);
                failure_.state = state ? state : "";
                failure_.has_position = PQresultErrorField(r.get(), PG_DIAG_STATEMENT_POSITION) != nullptr;
            }
            if (r && (status == PGRES_FATAL_ERROR || status == PGRES_NONFATAL_ERROR))
                message_ = one_line(PQresultErrorMessage(r.get()));
            else if (r)
                message_ = "the statement is not a query";
            else
                message_ = one_line(PQerrorMessage(conn_.get()));
            if (message_.empty()) message_ = one_line(PQerrorMessage(conn_.get()));
            message_ = scrub_message(message_, uri_);
            return nullptr;
        }
    }

    // Makes the connection anew with the same parameters; false and
    // message_ set when the server cannot be had.
    bool renew()
    {
        get_prepared_ = false;  // a new session knows no prepared statement
        PQreset(conn_.get());
        std::string why;
        if (PQstatus(conn_.get()) != CONNECTION_OK) {
            why = one_line(PQerrorMessage(conn_.get()));
        } else if (set_session(conn_.get(), true, why)) {
            return true;
        }
        message_ = scrub_message("the connection to the database was lost and cannot be made again: " + why, uri_);
        return false;
    }

    // A result column's value. The server sends every value as text; only
    // the columns of its number types hold numbers, so that a text or a
    // money column is never read as some amount it only resembles.
    static StoredValue stored_value(const PGresult *r, int row, int c)
    {
        StoredValue v;
        if (PQgetisnull(r, row, c)) return v;
        v.text = std::string_view(PQgetvalue(r, row, c), static_cast<size_t>(PQgetlength(r, row, c)));
        v.kind = StoredValue::text_value;
        switch (PQftype(r, c)) {
        case int2_oid: case int4_oid: case int8_oid: v.kind = StoredValue::integer_value; break;
        case float4_oid: case float8_oid: case numeric_oid: v.kind = StoredValue::real_value; break;
        case bytea_oid: v.kind = StoredValue::blob_value; break;
        default: return v;
        }
        if (v.kind == StoredValue::blob_value) return v;
        // The server's texts of numbers: digits, sign, point, exponent, and
        // the words of the infinities and NaN, which are not amounts.
        const char *begin = v.text.data(), *end = begin + v.text.size();
        if (begin != end && *begin == '+') ++begin;
        auto [p, ec] = std::from_chars(begin, end, v.number);
        if (ec == std::errc::result_out_of_range) v.number = HUGE_VAL;
        else if (ec != std::errc() || p != end) v.number = NAN;
        return v;
    }

    // The type numbers of the server's built-in types (pg_type.oid), which
    // never change.
    static constexpr Oid int8_oid = 20, int2_oid = 21, int4_oid = 23, float4_oid = 700, float8_oid = 701,
                         numeric_oid = 1700, bytea_oid = 17;

    // The code itself through the primary key; then the codes that differ
    // from it only in trailing blanks. Two rows are enough to tell that the
    // code stands for more than one.
    static constexpr const char *get_sql =
        "SELECT CONCEPTO, CPTO_I FROM CMP WHERE CONCEPTO = $1 UNION ALL "
        "(SELECT CONCEPTO, CPTO_I FROM CMP WHERE rtrim(CONCEPTO, ' ') = $1 AND CONCEPTO <> $1 LIMIT 2) LIMIT 2";
    static constexpr const char *get_name = "veltro_cmp_get";

    Conn conn_;
    std::string uri_;
    Result rows_;
    int row_ = 0;
    std::vector<LibColumn> columns_;
    std::vector<std::array<unsigned char, VR_LIB_SIZE>> records_;  // the statement's rows, read whole
    std::string message_;
    Failure failure_;  // of the last call that failed
    bool get_prepared_ = false;
};

}  // namespace

std::unique_ptr<Backend> open_postgres(const std::string &uri, std::string &message)
{
    Conn c = connect(uri, true, message);
    if (!c) return nullptr;
    return std::make_unique<Postgres>(std::move(c), uri);
}

bool create_postgres_schema(const std::string &uri, std::string &message)
{
    Conn c = connect(uri, false, message);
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
        if (!step(schema_lock)) return false;
        Result missing = step(schema_missing_columns);
        if (!missing) return false;
        for (int i = 0; i < PQntuples(missing.get()); ++i)
            why += (why.empty() ? "" : "; ") +
                   table_lacks_columns_message(PQgetvalue(missing.get(), i, 0), PQgetvalue(missing.get(), i, 1));
        if (!why.empty() || !step(schema_tables())) return false;
        Result index = step(schema_index_wanted);
        if (!index) return false;
        if (PQntuples(index.get()) == 1 && std::strcmp(PQgetvalue(index.get(), 0, 0), "t") == 0) {
            // An index of an older init keeps its name; the new one gets another.
            const bool name_free = std::strcmp(PQgetvalue(index.get(), 0, 1), "t") == 0;
            if (!step(std::string("CREATE INDEX ") + (name_free ? "LIB_LOAN" : "LIB_LOAN_COVERING") + schema_index))
                return false;
        }
        return static_cast<bool>(step("COMMIT"));
    };
    if (made()) return true;
    message = "cannot create the tables in \"" + redact_target(uri) + "\": " + why;
    return false;
}

}  // namespace dalvora
