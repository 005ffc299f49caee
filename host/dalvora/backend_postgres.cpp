// The PostgreSQL back-end: CMP and LIB as tables of a database server.
//
// HOW IT WORKS
//
// Each thread's back-end holds one connection of its own, which may be a
// pooler's: in transaction pooling, each transaction may run on another
// server session, and the session must go back to the pool as it came. So
// nothing is set on the session but its encoding (client_encoding UTF8,
// asked for when it starts), and no statement is prepared under a name:
// every statement runs in a transaction (a batch's, or one begun and ended
// around a call made outside a batch), which begins READ ONLY and sets
// for itself alone (SET LOCAL) standard_conforming_strings on, so that a
// backslash inside a quoted literal is an ordinary character and a value
// doubled-quoted into the statement can only ever be compared; DateStyle
// ISO, so that FECHA comes back as YYYY-MM-DD; and extra_float_digits 3, so
// that VALOR comes back as the shortest text that reads as the same double.
// The settings are checked once the connection is made, and a server that
// will not keep one is not used.
//
// Every statement waits for a lock at most as long as the SQLite back-end
// waits for a busy file (lock_timeout, from VELTRO_BUSY_TIMEOUT_MS); past it
// the statement fails with the server's words. No answer is waited for
// longer than VELTRO_PG_STATEMENT_TIMEOUT_MS: past it the call fails, and
// the connection, which may lead to a server that stopped answering, is
// made anew by the next call. TCP keepalives find a vanished host sooner.
//
// A first connect that the server refuses for a while (too many
// connections, a standby starting or in conflict with recovery) is tried
// again within the lock wait.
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
// Every statement costs a round trip to the server, which is most of what a
// call costs; so the back-end saves statements where that changes nothing:
//   - The statement on LIB goes through a template (statement_template.h),
//     its literals bound as parameters, so that loans of one shape share
//     one text. The first time a shape of text is seen, the server must confirm
//     that the template gives what the text gives: it prepares with one
//     parameter for each literal, and the text itself prepares with the same
//     columns (a literal where the server refuses a parameter, or takes a
//     parameter where it refuses a literal, as in ORDER BY 'x', leaves the
//     shape to its text). When the template fails for any reason the text
//     might not share, the text is run as it stands and decides.
//   - A batch (begin_batch/end_batch) is one read-only transaction, REPEATABLE
//     READ: one snapshot of the database for all its calls. A concept read in
//     it serves the batch's later calls. It begins by locking CMP and LIB
//     against a rewrite until it ends (lock_tables), in the same round trip.
//   - The loans a host announces for its batch (prefetch) are read at once:
//     their concepts' gets and one statement for all their rows are sent one
//     after the other without waiting for the answers (the client library's
//     pipeline), in the batch's transaction: one round trip for the batch. A
//     later statement whose text is exactly the module's for an announced
//     loan (module_statement.h) is answered from those rows; any other text
//     runs as usual. The rows are selected by comparing texts, which selects
//     what the module's literals select only when EMPLEADO and N_PRESTAMO are
//     texts; the same round trip asks the server, and where they are not
//     (CHAR(n), whose trailing blanks do not count, or any other type), what
//     was read is dropped. A loan whose rows cannot be read fails its own
//     call with the words its statement would have; when the reading itself
//     fails, nothing of it is kept and each call reads its own. A loan's rows
//     come in FECHA order; payments of one date come in the order the server
//     gives, which the statement leaves open too.
//   - A failure on the server ends the batch's transaction there; the next
//     statement begins another, and what was read in the old one is
//     forgotten.
//
// A connection that is found lost is made anew once per call, and the call
// tried again on it (both calls only read, so trying again is safe); a
// statement cancelled by a conflict with recovery on a standby (40001)
// begins its transaction again and is tried once more too. While
// the server stays away each call fails with the client library's own words;
// once it is back, later calls succeed. No message repeats a password.
#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#ifdef _WIN32
#include <winsock2.h>  // before anything that may bring in windows.h
#else
#include <cerrno>
#include <poll.h>
#endif

#include <libpq-fe.h>

#include <veltro/records.h>

#include "backend.h"
#include "backend_postgres.h"
#include "lib_row.h"
#include "module_statement.h"
#include "statement_template.h"
#include "target_redact.h"
#include "text_rules.h"

namespace dalvora {

namespace {

// A server that cannot be reached gives up after this long, unless the URI
// or PGCONNECT_TIMEOUT says otherwise.
const char *const default_connect_timeout = "10";
const char *const keepalive_idle[] = {"keepalives_idle", "30"};
const char *const keepalive_interval[] = {"keepalives_interval", "10"};
const char *const keepalive_count[] = {"keepalives_count", "3"};
// Between two tries of a connect that the server refused for a while.
constexpr std::chrono::milliseconds retry_pause(50);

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
    out.resize(vrt::without_trailing_blanks(out).size());
    return out;
}

// A message without the place in the statement's text that the server
// points at (" at character 15").
std::string without_position(std::string message)
{
    const size_t at = message.rfind(" at character ");
    if (at == std::string::npos) return message;
    const size_t digits = at + std::strlen(" at character ");
    if (digits == message.size() || message.find_first_not_of("0123456789", digits) != std::string::npos)
        return message;
    message.resize(at);
    return message;
}

// Whether the socket has something to read within `ms`.
bool socket_readable(int fd, int ms)
{
#ifdef _WIN32
    WSAPOLLFD p = {static_cast<SOCKET>(fd), POLLRDNORM, 0};
    return WSAPoll(&p, 1, ms) != 0;
#else
    pollfd p = {fd, POLLIN, 0};
    int n;
    do n = poll(&p, 1, ms);
    while (n < 0 && errno == EINTR);
    return n != 0;
#endif
}

// Server notices (such as "relation already exists, skipping") are not the
// host's to print.
void ignore_notice(void *, const char *) {}

// The settings the results rely on, made for one transaction only (SET
// LOCAL): a session may be a pooler's, handed to another client as soon as
// a transaction ends, and must go back to it as it came. Read committed,
// whatever the database's default: a statement on its own then reads with a
// snapshot taken after its tables' locks (see lock_tables).
std::vector<std::string> begin_statements(bool one_snapshot)
{
    // The server's lock_timeout of 0 waits for ever; a wait of 0 here means
    // hardly waiting at all, as on SQLite.
    const int wait_ms = busy_timeout_ms() > 0 ? busy_timeout_ms() : 1;
    return {std::string("BEGIN ISOLATION LEVEL ") + (one_snapshot ? "REPEATABLE READ" : "READ COMMITTED") +
                " READ ONLY",
            "SET LOCAL standard_conforming_strings = on", "SET LOCAL DateStyle = 'ISO, YMD'",
            "SET LOCAL extra_float_digits = 3", "SET LOCAL lock_timeout = " + std::to_string(wait_ms)};
}

// Statements as one text for the simple protocol.
std::string joined(const std::vector<std::string> &statements)
{
    std::string sql;
    for (const std::string &st : statements) sql += (sql.empty() ? "" : "; ") + st;
    return sql;
}

std::string begin_sql(bool one_snapshot) { return joined(begin_statements(one_snapshot)); }

// Checks, in a transaction of its own, that the server keeps the settings
// the results rely on; false and the reason when it does not.
bool check_session(PGconn *c, std::string &message)
{
    PQsetNoticeProcessor(c, ignore_notice, nullptr);
    PQsetErrorVerbosity(c, PQERRORS_TERSE);
    const char *encoding = PQparameterStatus(c, "client_encoding");
    if (!encoding || std::strcmp(encoding, "UTF8") != 0) {
        message = "the server does not keep client_encoding UTF8";
        return false;
    }
    Result r(PQexec(c, begin_sql(false).c_str()));
    if (PQresultStatus(r.get()) != PGRES_COMMAND_OK) {
        message = one_line(PQerrorMessage(c));
        if (PQtransactionStatus(c) != PQTRANS_IDLE) Result(PQexec(c, "ROLLBACK"));
        return false;
    }
    const char *scs = PQparameterStatus(c, "standard_conforming_strings");
    const char *style = PQparameterStatus(c, "DateStyle");
    if (!scs || std::strcmp(scs, "on") != 0) message = "the server does not keep standard_conforming_strings on";
    else if (!style || std::strncmp(style, "ISO", 3) != 0) message = "the server does not keep DateStyle ISO";
    Result end(PQexec(c, "COMMIT"));
    if (message.empty() && PQresultStatus(end.get()) != PGRES_COMMAND_OK) message = one_line(PQerrorMessage(c));
    return message.empty();
}

// A server that refuses new connections for a while says one of these (its
// own words, which the client library hands on as text only): too many
// connections, a standby still starting or meeting a conflict with the
// primary's changes, a pooler at its limit. A first connect that meets one
// is tried again until the wait is over.
const char *const transient_refusals[] = {
    "too many clients already", "remaining connection slots are reserved", "the database system is starting up",
    "the database system is not yet accepting connections", "conflict with recovery", "no more connections allowed",
};

bool transient_refusal(const std::string &why)
{
    return std::any_of(std::begin(transient_refusals), std::end(transient_refusals),
                       [&](const char *words) { return why.find(words) != std::string::npos; });
}

// What the run's first connection to a target needed, so that its later
// connections need not read the password file again: the client library
// reads it for every connection, whether the server asks for a password or
// not, and warns each time of a file with loose permissions; once per run
// is enough. The password, when one was used, is held only in memory, as
// the client library holds it for each connection.
struct Needed {
    bool password = false;
    std::string text;
};
std::mutex needs_lock;
std::unordered_map<std::string, Needed> &needs()
{
    static std::unordered_map<std::string, Needed> known;
    return known;
}
// A password file that cannot exist (a name below a file), which the client
// library gives up without a word.
const char *const no_password_file = "/dev/null/none";

Conn connect_once(const std::string &uri, std::string &why)
{
    std::optional<Needed> needed;
    {
        std::lock_guard<std::mutex> g(needs_lock);
        auto it = needs().find(uri);
        if (it != needs().end()) needed = it->second;
    }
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
    // What the URI says wins over the defaults above; the encoding is asked
    // for when the session starts, where a pooler keeps it for the session
    // alone, and wins over the URI's.
    keys.push_back("dbname");
    values.push_back(uri.c_str());
    keys.push_back("client_encoding");
    values.push_back("UTF8");
    if (needed && needed->password) {
        keys.push_back("password");
        values.push_back(needed->text.c_str());
    } else if (needed) {
        keys.push_back("passfile");
        values.push_back(no_password_file);
    }
    keys.push_back(nullptr);
    values.push_back(nullptr);
    Conn c(PQconnectdbParams(keys.data(), values.data(), 1));
    if (!c) {
        why = out_of_memory;
    } else if (PQstatus(c.get()) != CONNECTION_OK) {
        why = one_line(PQerrorMessage(c.get()));
    } else if (check_session(c.get(), why)) {
        if (!needed) {
            Needed now;
            now.password = PQconnectionUsedPassword(c.get()) && PQpass(c.get()) && *PQpass(c.get());
            if (now.password) now.text = PQpass(c.get());
            std::lock_guard<std::mutex> g(needs_lock);
            needs().emplace(uri, std::move(now));
        }
        return c;
    }
    return nullptr;
}

// Connects to the URI and checks the session. A refusal that passes
// (transient_refusals) is tried again within the wait. Null and a message
// naming the target without its password when it cannot.
Conn connect(const std::string &uri, std::string &message)
{
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(busy_timeout_ms());
    std::string why;
    for (;;) {
        why.clear();
        if (Conn c = connect_once(uri, why)) return c;
        const auto now = std::chrono::steady_clock::now();
        if (!transient_refusal(why) || now >= until) break;
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(until - now, retry_pause));
    }
    message = cannot_open_message(uri, scrub_message(why, uri));
    return nullptr;
}

// The fields of a failed result that decide what is done about it.
struct Failure {
    std::string state;          // SQLSTATE; empty when no result came back
    bool has_position = false;  // the server points at a place in the text
};

// A conflict with the primary's changes on a standby: the statement is
// cancelled and would give its answer on a new snapshot.
bool recovery_conflict(const Failure &f) { return f.state == "40001"; }

// The server refuses a second statement in an extended-protocol text with a
// syntax error that points nowhere; its words ("cannot insert multiple
// commands into a prepared statement") speak of something the host never
// did.
bool second_statement(const Failure &f, std::string_view sql)
{
    return f.state == "42601" && !f.has_position && sql.find(';') != std::string_view::npos;
}

// Failures of a template that the text run as it stands would meet alike: a
// lost connection, a wait for a lock, a cancelled statement, a server going
// down, a conflict with recovery. Any other failure leaves it to the text
// to fail or not.
bool the_text_fails_alike(const Failure &f)
{
    return f.state.empty() || f.state.compare(0, 2, "08") == 0 || f.state.compare(0, 2, "57") == 0 ||
           f.state == "55P03" || recovery_conflict(f);
}

// Texts the server takes as UTF-8; anything else it refuses, and a key of
// that kind is left to its own call, which fails with the server's words.
bool valid_utf8(std::string_view s)
{
    for (size_t i = 0; i < s.size();) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
        if (n == 0 || c == 0xC0 || c == 0xC1 || c > 0xF4 || i + n > s.size()) return false;
        uint32_t cp = n == 1 ? c : c & (0x7F >> n);
        for (size_t k = 1; k < n; ++k) {
            const unsigned char d = static_cast<unsigned char>(s[i + k]);
            if ((d >> 6) != 0x2) return false;
            cp = cp << 6 | (d & 0x3F);
        }
        if ((n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)) || (cp >= 0xD800 && cp <= 0xDFFF))
            return false;
        i += n;
    }
    return true;
}

// An element of an array literal of texts, as the server reads "{...}".
void append_element(std::string &array, std::string_view value)
{
    array += array.size() > 1 ? ",\"" : "\"";
    for (char c : value) {
        if (c == '"' || c == '\\') array += '\\';
        array += c;
    }
    array += '"';
}

// The rows of many loans at once, in the order of the module's statement
// for each: the loan's place in the arrays, then every column of LIB. The
// values are compared as texts, as the module's literals are compared with
// text columns. The condition on LIB alone repeats the join's, so that a LIB
// split across servers (partitions that are foreign tables) is asked for
// the batch's employees only, not for all of its rows.
const char *const loans_sql =
    "SELECT k.i, LIB.* FROM unnest($1::text[], $2::text[]) WITH ORDINALITY AS k(e, l, i) "
    "JOIN LIB ON LIB.EMPLEADO = k.e AND LIB.N_PRESTAMO = k.l WHERE LIB.EMPLEADO = ANY ($1::text[]) "
    "ORDER BY k.i, LIB.FECHA";

// CMP and LIB as the module's unquoted names find them on the connection's
// search path; the path; and the schemas where tables of those names stand
// that the path does not reach, to say so when it finds neither.
const char *const tables_sql =
    "SELECT to_regclass('cmp') IS NOT NULL, to_regclass('lib') IS NOT NULL, current_setting('search_path'), "
    "coalesce((SELECT string_agg(DISTINCT n.nspname, ', ') FROM pg_class c JOIN pg_namespace n ON n.oid = "
    "c.relnamespace WHERE c.relname IN ('cmp', 'lib') AND c.relkind IN ('r', 'p', 'v', 'm', 'f') "
    "AND n.nspname NOT LIKE 'pg\\_%' AND n.nspname <> 'information_schema'), '')";

// Whether the values of LIB compare as texts do: only then does comparing
// them with texts select what the module's literals select.
const char *const loans_compare_as_texts =
    "SELECT count(*) = 2 FROM pg_attribute WHERE attrelid = to_regclass('lib') "
    "AND attname IN ('empleado', 'n_prestamo') AND NOT attisdropped AND atttypid IN ('text'::regtype, 'varchar'::regtype)";

// A batch's transaction, its tables locked before its snapshot is taken
// (lock_tables); the savepoint lets a failed lock be taken back without
// ending the transaction.
const std::vector<std::string> lock_both_statements = {
    "SAVEPOINT veltro_tables", "LOCK TABLE CMP, LIB IN ACCESS SHARE MODE", "RELEASE SAVEPOINT veltro_tables"};
const char *const lock_table_sql[] = {
    "SAVEPOINT veltro_tables; LOCK TABLE CMP IN ACCESS SHARE MODE; RELEASE SAVEPOINT veltro_tables",
    "SAVEPOINT veltro_tables; LOCK TABLE LIB IN ACCESS SHARE MODE; RELEASE SAVEPOINT veltro_tables",
};
const char *const unlock_sql = "ROLLBACK TO SAVEPOINT veltro_tables; RELEASE SAVEPOINT veltro_tables";

using Record = std::array<unsigned char, VR_LIB_SIZE>;

class Postgres final : public Backend {
public:
    Postgres(Conn c, std::string uri, std::size_t templates) : conn_(std::move(c)), uri_(std::move(uri)), limit_(templates)
    {
        templates_.reserve(limit_);
    }

    Get get_concept(std::string_view key, unsigned char *cmp) override
    {
        if (in_batch_) keep_transaction();
        if (const Concept *c = remembered(key)) return answer(*c, cmp);
        Concept c;
        if (!read_concept(key, c)) return Get::failed;
        if (in_batch_ && PQtransactionStatus(conn_.get()) == PQTRANS_INTRANS) concepts_.push_back(c);
        return answer(c, cmp);
    }

    bool query(std::string_view sql) override
    {
        drop_statement();
        if (in_batch_) keep_transaction();
        if (!loans_.empty() && module_statement_loan(sql, empleado_, n_prestamo_)) {
            auto it = loans_.find(loan_key(empleado_, n_prestamo_));
            if (it != loans_.end()) {
                if (!it->second.error.empty()) {
                    message_ = it->second.error;
                    return false;
                }
                source_ = &loan_rows_;
                row_ = it->second.first;
                end_ = it->second.first + it->second.count;
                return true;
            }
        }
        if (limit_ > 0 && make_template(sql, template_)) {
            switch (run_template(sql)) {
            case Ran::rows: return true;
            case Ran::failed: return false;
            case Ran::as_text: break;
            }
        }
        std::string text(sql);
        Result r = run([&](PGconn *c) {
            return await(PQsendQueryParams(c, text.c_str(), 0, nullptr, nullptr, nullptr, nullptr, 0));
        });
        if (!r) {
            if (second_statement(failure_, sql)) message_ = one_statement_only;
            return false;
        }
        return take_rows(r.get());
    }

    int next(unsigned char *lib) override
    {
        if (!source_ || row_ >= end_) {
            drop_statement();
            return 0;
        }
        std::memcpy(lib, (*source_)[row_].data(), VR_LIB_SIZE);
        ++row_;
        return 1;
    }

    bool tables(Tables &found) override
    {
        // The names as the module's unquoted statement finds them, on the
        // connection's search path.
        Result r = run([&](PGconn *c) { return await(PQsendQuery(c, tables_sql)); });
        if (!r) return false;
        const bool one = PQntuples(r.get()) == 1 && PQnfields(r.get()) == 4;
        found.cmp = one && std::strcmp(PQgetvalue(r.get(), 0, 0), "t") == 0;
        found.lib = one && std::strcmp(PQgetvalue(r.get(), 0, 1), "t") == 0;
        if (one) found.search_path = PQgetvalue(r.get(), 0, 2);
        if (one) found.elsewhere = PQgetvalue(r.get(), 0, 3);
        return true;
    }

    void drop_statement() override
    {
        source_ = nullptr;
        row_ = end_ = 0;
    }

    const std::string &message() const override { return message_; }

    void begin_batch() override
    {
        if (in_batch_) return;
        drop_statement();
        in_batch_ = true;
        unlocked_batch_ = false;
        // Its transaction begins with its first statement, or with its
        // read ahead, in the same round trip.
    }

    void end_batch() override
    {
        if (!in_batch_) return;
        drop_statement();
        in_batch_ = false;
        forget_batch_reads();
        // Its answer is read before the next statement is sent: a
        // read-only transaction's COMMIT has nothing to report but a lost
        // connection, which that statement finds all the same.
        settle();
        if (usable() && PQtransactionStatus(conn_.get()) != PQTRANS_IDLE)
            commit_pending_ = PQsendQuery(conn_.get(), "COMMIT") == 1;
    }

    void prefetch(const LoanKey *keys, std::size_t count) override
    {
        if (!in_batch_ || count == 0 || !usable()) return;
        settle();
        if (unlocked_batch_ || PQtransactionStatus(conn_.get()) != PQTRANS_IDLE) keep_transaction();
        const PGTransactionStatusType ts = PQtransactionStatus(conn_.get());
        if (ts != PQTRANS_INTRANS && !(ts == PQTRANS_IDLE && !unlocked_batch_)) return;
        Ahead ahead;
        ahead.loans.reserve(count);  // never moved: `asked` points into it
        std::unordered_set<std::string_view> asked;
        for (std::size_t i = 0; i < count; ++i) {
            const LoanKey &k = keys[i];
            if (!remembered(k.concepto) && valid_utf8(k.concepto) &&
                std::find(ahead.codes.begin(), ahead.codes.end(), k.concepto) == ahead.codes.end())
                ahead.codes.emplace_back(k.concepto);  // a payroll has few concepts
            if (!valid_utf8(k.empleado) || !valid_utf8(k.n_prestamo)) continue;
            std::string key = loan_key(k.empleado, k.n_prestamo);
            if (loans_.count(key) || asked.count(key)) continue;
            ahead.loans.push_back(std::move(key));
            asked.insert(ahead.loans.back());
            append_element(ahead.empleados, k.empleado);
            append_element(ahead.prestamos, k.n_prestamo);
        }
        if (ahead.codes.empty() && ahead.loans.empty()) return;
        ahead.empleados += '}';
        ahead.prestamos += '}';
        read_ahead(ahead);
    }

private:
    // A concept as a get reads it: found with its text, not found, or a
    // failure of the row itself (message).
    struct Concept {
        std::string key;
        Get result = Get::not_found;
        std::string text, message;
    };

    // A loan read ahead: its rows in loan_rows_, or why they cannot be read.
    struct Loan {
        std::size_t first = 0, count = 0;
        std::string error;
    };

    // What one read ahead asks for.
    struct Ahead {
        std::vector<std::string> codes;
        std::vector<std::string> loans;  // loan_key() of each, in the arrays' order
        std::string empleados = "{", prestamos = "{";
    };

    // A template of statements on LIB, its literals sent as parameters.
    struct Template {
        std::string text;     // the server's form: the literals as $1, $2, ...
        bool usable = false;  // it gives what the text gives (checked once)
        unsigned long used = 0;
    };

    enum class Ran { rows, failed, as_text };

    static std::string loan_key(std::string_view empleado, std::string_view n_prestamo)
    {
        std::string k(empleado);
        k += '\0';  // never part of a text the module sends
        k += n_prestamo;
        return k;
    }

    const Concept *remembered(std::string_view key) const
    {
        for (const Concept &c : concepts_)
            if (c.key == key) return &c;
        return nullptr;
    }

    Get answer(const Concept &c, unsigned char *cmp)
    {
        if (c.result == Get::found && !c.text.empty()) std::memcpy(cmp + VR_CMP_CPTO_I, c.text.data(), c.text.size());
        if (c.result == Get::failed) message_ = c.message;
        return c.result;
    }

    // What a get's rows say of the concept.
    static void concept_of(const PGresult *r, std::string_view key, Concept &c)
    {
        c.key = std::string(key);
        const int rows = PQntuples(r);
        if (rows == 0 || PQnfields(r) < 2) {
            c.result = Get::not_found;
            return;
        }
        c.result = Get::failed;
        if (rows > 1) {
            c.message = concept_ambiguous_message(key, PQgetvalue(r, 0, 0), PQgetvalue(r, 1, 0));
            return;
        }
        // A bytea comes as its escaped form ("\\x4e..."), which reads as
        // no parameter at all.
        if (PQftype(r, 1) == bytea_oid) {
            c.message = concept_not_text_message(key, "is binary data (bytea)");
            return;
        }
        const size_t len = PQgetisnull(r, 0, 1) ? 0 : static_cast<size_t>(PQgetlength(r, 0, 1));
        if (len > VR_CMP_CPTO_I_SIZE) {
            c.message = concept_too_long_message(key, len);
            return;
        }
        c.result = Get::found;
        c.text.assign(PQgetvalue(r, 0, 1), len);
    }

    // Reads a concept on the server; false, with message_ set, when the
    // server could not say.
    bool read_concept(std::string_view key, Concept &c)
    {
        std::string k(key);
        const char *params[1] = {k.c_str()};
        Result r = run([&](PGconn *conn) {
            return await(PQsendQueryParams(conn, get_sql, 1, nullptr, params, nullptr, nullptr, 0));
        });
        if (r) {
            concept_of(r.get(), key, c);
            return true;
        }
        // A place in the get's text, which is this library's own, tells
        // the host nothing.
        message_ = without_position(message_);
        return false;
    }

    // Runs template_ with its literals bound as parameters. rows: the statement's
    // rows are taken (or it failed as the text would have, message_ set);
    // as_text: the text must decide.
    Ran run_template(std::string_view sql)
    {
        std::string text;
        for (size_t i = 0, k = 0; i < template_.text.size(); ++i) {
            if (template_.text[i] == '?') text += "$" + std::to_string(++k);
            else text += template_.text[i];
        }
        Template *t = find_template(text);
        if (!t) {
            t = add_template(std::move(text));
            if (!check_template(*t, sql)) {
                forget(*t);
                return Ran::failed;
            }
        }
        if (!t->usable) return Ran::as_text;
        values_.clear();
        for (size_t i = 0; i < template_.count; ++i) {
            values_.append(template_.value(i));
            values_ += '\0';  // values are texts, and the module's texts hold no zero byte
        }
        std::vector<const char *> params;
        for (size_t i = 0, at = 0; i < template_.count; ++i) {
            params.push_back(values_.c_str() + at);
            at += template_.value(i).size() + 1;
        }
        const int n = static_cast<int>(params.size());
        Result r = run([&](PGconn *c) {
            return await(PQsendQueryParams(c, t->text.c_str(), n, nullptr, params.data(), nullptr, nullptr, 0));
        });
        if (r) {
            t->used = ++uses_;
            return take_rows(r.get()) ? Ran::rows : Ran::failed;
        }
        if (the_text_fails_alike(failure_)) return Ran::failed;
        forget(*t);
        return Ran::as_text;
    }

    Template *find_template(const std::string &text)
    {
        for (Template &t : templates_)
            if (t.used != 0 && t.text == text) return &t;
        return nullptr;
    }

    Template *add_template(std::string text)
    {
        Template *slot = &template_slot(templates_, limit_, [&](Template &t) { forget(t); });
        slot->text = std::move(text);
        slot->used = ++uses_;
        return slot;
    }

    // Whether the template gives what its text gives: it must prepare with
    // one parameter for each literal, and the text itself must prepare with
    // the same columns (the server takes a literal in some places where it
    // refuses a parameter, and the other way round: ORDER BY 'x'). False
    // only when the server could not say, with message_ set.
    bool check_template(Template &t, std::string_view sql)
    {
        t.usable = false;
        const int n = static_cast<int>(template_.count);
        // Each described as soon as it is prepared, in one transaction: the
        // unnamed statement lives only until the next one, and a pooler may
        // hand the next transaction another server session.
        const auto described = [&](const char *text, int params) {
            return run([&](PGconn *c) {
                Result prepared(await(PQsendPrepare(c, "", text, params, nullptr)));
                if (PQresultStatus(prepared.get()) != PGRES_COMMAND_OK) return prepared.release();
                return await(PQsendDescribePrepared(c, ""));
            });
        };
        Result own_columns = described(t.text.c_str(), n);
        if (!own_columns) return !the_text_fails_alike(failure_);
        const std::string text(sql);
        Result their_columns = described(text.c_str(), 0);
        if (!their_columns) return !the_text_fails_alike(failure_);
        const PGresult *a = own_columns.get(), *b = their_columns.get();
        bool same = PQnparams(a) == n && PQnparams(b) == 0 && PQnfields(a) == PQnfields(b);
        for (int i = 0; same && i < PQnfields(a); ++i)
            same = PQftype(a, i) == PQftype(b, i) && std::strcmp(PQfname(a, i), PQfname(b, i)) == 0;
        t.usable = same;
        return true;
    }

    void forget(Template &t) { t = Template(); }

    // Turns a statement's result into LIB records, read whole: a row that
    // cannot be read fails the statement instead of ending the list of
    // payments early.
    bool take_rows(const PGresult *r)
    {
        // A blank statement gives no rows; one that gives no columns at all
        // (a SET, a BEGIN) lacks every LIB column, as on SQLite.
        if (PQresultStatus(r) == PGRES_EMPTY_QUERY) return true;
        if (PQresultStatus(r) != PGRES_TUPLES_OK) {
            message_ = lib_columns_error(lib_missing_columns({}));
            return false;
        }
        records_.clear();
        if (!read_records(r, 0, PQntuples(r), 0, records_, message_)) return false;
        source_ = &records_;
        row_ = 0;
        end_ = records_.size();
        return true;
    }

    // Appends to `out` the records of rows [first, last) of `r`, whose LIB
    // columns start at `skip`. False, with `why` set, when the rows lack a
    // column or one of them cannot be read.
    bool read_records(const PGresult *r, int first, int last, int skip, std::vector<Record> &out, std::string &why)
    {
        const int n = PQnfields(r);
        columns_.clear();
        for (int i = skip; i < n; ++i) columns_.push_back(lib_column(PQfname(r, i)));
        const std::string missing = lib_missing_columns(columns_);
        if (!missing.empty()) {
            why = lib_columns_error(missing);
            return false;
        }
        std::string blob;
        auto fill = [&](int row, unsigned char *record, std::string &problem) {
            auto value_of = [&](std::size_t i, LibColumn) {
                StoredValue v = stored_value(r, row, skip + static_cast<int>(i));
                // The server sends a bytea as hex text: its bytes are what count.
                if (v.kind == StoredValue::blob_value && unescape(v.text, blob)) v.text = blob;
                return v;
            };
            return lib_fill_row(record, columns_, value_of, problem);
        };
        // Judged before any record is made, the rows named by the first
        // past the limit.
        if (static_cast<std::size_t>(last - first) > lib_rows_limit) {
            Record past;
            std::string unread;
            fill(first + static_cast<int>(lib_rows_limit), past.data(), unread);
            why = lib_too_many_rows_error(past.data());
            return false;
        }
        for (int row = first; row < last; ++row)
            if (!fill(row, out.emplace_back().data(), why)) return false;
        return true;
    }

    // Reads the concepts and loans of `ahead` in one round trip: the gets and
    // the loans' statement are sent one after the other without waiting, in
    // the batch's transaction. What fails is not remembered, and its calls
    // read as usual.
    void read_ahead(const Ahead &ahead)
    {
        PGconn *c = conn_.get();
        // Without a transaction yet, the batch's begins in the same round
        // trip; should its tables not be locked within the wait, nothing is
        // read and the next statement begins it again the long way
        // (keep_transaction).
        const bool begin = PQtransactionStatus(c) == PQTRANS_IDLE;
        if (begin) forget_batch_reads();
        if (!PQenterPipelineMode(c)) return;
        int expected = 0;
        bool sent = true;
        std::vector<std::string> beginning;
        if (begin) {
            beginning = begin_statements(true);
            beginning.insert(beginning.end(), lock_both_statements.begin(), lock_both_statements.end());
        }
        for (const std::string &st : beginning) {
            sent = sent && PQsendQueryParams(c, st.c_str(), 0, nullptr, nullptr, nullptr, nullptr, 0);
            ++expected;
        }
        for (const std::string &code : ahead.codes) {
            const char *p[1] = {code.c_str()};
            sent = sent && PQsendQueryParams(c, get_sql, 1, nullptr, p, nullptr, nullptr, 0);
            ++expected;
        }
        if (!ahead.loans.empty()) {
            const char *p[2] = {ahead.empleados.c_str(), ahead.prestamos.c_str()};
            sent = sent && PQsendQueryParams(c, loans_sql, 2, nullptr, p, nullptr, nullptr, 0);
            sent = sent && PQsendQueryParams(c, loans_compare_as_texts, 0, nullptr, nullptr, nullptr, nullptr, 0);
            expected += 2;
        }
        sent = sent && PQpipelineSync(c);
        // Every result, in the order sent; each is followed by a null.
        std::vector<Result> results;
        bool ok = sent;
        while (sent) {
            if (!answered(c)) {
                // The server stopped answering: the next statement makes
                // the connection anew.
                ok = false;
                break;
            }
            Result r(PQgetResult(c));
            if (!r) {
                if (PQstatus(c) != CONNECTION_OK) break;
                continue;
            }
            const ExecStatusType st = PQresultStatus(r.get());
            if (st == PGRES_PIPELINE_SYNC) break;
            ok = ok && (st == PGRES_TUPLES_OK || st == PGRES_COMMAND_OK);
            results.push_back(std::move(r));
        }
        if (silent_) return;
        if (!PQexitPipelineMode(c)) {
            // Left in an unknown state: the next statement makes the
            // connection anew.
            silent_ = true;
            return;
        }
        if (!ok || static_cast<int>(results.size()) != expected) return;
        size_t at = beginning.size();
        for (const std::string &code : ahead.codes) {
            Concept read;
            concept_of(results[at++].get(), code, read);
            concepts_.push_back(std::move(read));
        }
        if (ahead.loans.empty()) return;
        const PGresult *rows = results[at].get(), *texts = results[at + 1].get();
        if (PQntuples(texts) != 1 || std::strcmp(PQgetvalue(texts, 0, 0), "t") != 0) return;
        remember_loans(ahead, rows);
    }

    // Files the rows of a read ahead under their loans.
    void remember_loans(const Ahead &ahead, const PGresult *rows)
    {
        std::vector<Loan> read(ahead.loans.size());
        const int n = PQntuples(rows);
        for (int row = 0; row < n;) {
            // The rows of one loan follow each other.
            const long i = std::strtol(PQgetvalue(rows, row, 0), nullptr, 10);
            int last = row + 1;
            while (last < n && std::strtol(PQgetvalue(rows, last, 0), nullptr, 10) == i) ++last;
            if (i < 1 || static_cast<size_t>(i) > read.size()) return;  // not the answer asked for
            Loan &loan = read[static_cast<size_t>(i - 1)];
            loan.first = loan_rows_.size();
            if (read_records(rows, row, last, 1, loan_rows_, loan.error)) {
                loan.count = loan_rows_.size() - loan.first;
            } else {
                loan_rows_.resize(loan.first);
                loan.first = 0;
            }
            row = last;
        }
        // A loan without rows still needs the columns its statement would have.
        std::vector<Record> none;
        std::string columns_error;
        if (!read_records(rows, 0, 0, 1, none, columns_error))
            for (Loan &loan : read)
                if (loan.error.empty()) loan.error = columns_error;
        for (size_t k = 0; k < read.size(); ++k) loans_.emplace(ahead.loans[k], std::move(read[k]));
    }

    void forget_batch_reads()
    {
        drop_statement();
        concepts_.clear();
        loans_.clear();
        loan_rows_.clear();
    }

    // Inside a batch, every statement runs in the batch's transaction: one
    // read-only snapshot of the database for all its calls. A failure ends
    // that transaction on the server; the next statement begins another, and
    // what was read in the old one is forgotten.
    void keep_transaction()
    {
        settle();
        if (!in_batch_ || unlocked_batch_ || !usable()) return;
        const PGTransactionStatusType ts = PQtransactionStatus(conn_.get());
        if (ts == PQTRANS_INTRANS || ts == PQTRANS_ACTIVE || ts == PQTRANS_UNKNOWN) return;
        forget_batch_reads();
        if (ts == PQTRANS_INERROR) Result(exec("ROLLBACK"));
        // When it cannot be begun, every statement runs on its own.
        Result begun(exec(begin_sql(true) + "; " + joined(lock_both_statements)));
        if (!usable()) return;
        if (PQtransactionStatus(conn_.get()) == PQTRANS_INERROR && !lock_tables(begun.get())) unlocked_batch_ = true;
    }

    // A table rewritten (an ALTER TABLE that changes a column's type, a
    // table dropped and made anew) by a transaction that commits after a
    // snapshot was taken looks empty to that snapshot. A statement takes the
    // snapshot before it waits for its tables' locks, so a rewrite that
    // commits during the wait would make LIB's payments vanish. The batch
    // therefore locks both tables before its first statement and holds them
    // until it ends: no rewrite can come between its snapshot and its reads.
    // A table that is missing, or is not one that can be locked, is left to
    // the statements that read it. When the locks cannot be had within the
    // wait, the transaction is given up and the rest of the batch's
    // statements run on their own, each with a snapshot taken after its own
    // locks (read committed); false then. `failed` is the result of the
    // first try, which locked both at once.
    bool lock_tables(const PGresult *failed)
    {
        PGconn *c = conn_.get();
        // Taken back, so that the transaction goes on without this lock.
        const auto taken_back = [&](const PGresult *r) {
            const char *state = r ? PQresultErrorField(r, PG_DIAG_SQLSTATE) : nullptr;
            const bool cannot_be_locked =
                state && (std::strcmp(state, "42P01") == 0 || std::strcmp(state, "42809") == 0);
            if (cannot_be_locked) Result(exec(unlock_sql));
            return cannot_be_locked && PQtransactionStatus(c) == PQTRANS_INTRANS;
        };
        const auto locked = [&](const char *sql) {
            Result r(exec(sql));
            return PQtransactionStatus(c) == PQTRANS_INTRANS || taken_back(r.get());
        };
        if (taken_back(failed) && std::all_of(std::begin(lock_table_sql), std::end(lock_table_sql), locked))
            return true;
        if (!usable()) return true;  // made anew by the next statement
        if (PQtransactionStatus(c) != PQTRANS_IDLE) Result(exec("ROLLBACK"));
        return false;
    }

    // Runs one call in a transaction: the batch's, or one of its own, begun
    // and ended around it. A lost connection is made anew, and a conflict
    // with recovery begins the transaction again; either way the call is
    // tried once more (both calls only read, so trying again is safe). The
    // result, or null with message_ and failure_ set.
    template <class Call>
    Result run(Call call)
    {
        settle();
        failure_ = Failure();
        bool tried_again = false;
        if (!usable()) {
            if (!renew()) return nullptr;
            tried_again = true;
        }
        while (true) {
            keep_transaction();
            Result r;
            const bool own = usable() && PQtransactionStatus(conn_.get()) == PQTRANS_IDLE;
            if (own) {
                Result begun(exec(begin_sql(false)));
                if (PQresultStatus(begun.get()) == PGRES_COMMAND_OK && PQtransactionStatus(conn_.get()) == PQTRANS_INTRANS)
                    r.reset(call(conn_.get()));
                else
                    r = std::move(begun);
            } else if (usable()) {
                r.reset(call(conn_.get()));
            }
            ExecStatusType status = r ? PQresultStatus(r.get()) : PGRES_FATAL_ERROR;
            const bool good = status == PGRES_TUPLES_OK || status == PGRES_COMMAND_OK || status == PGRES_EMPTY_QUERY;
            if (own && usable() && PQtransactionStatus(conn_.get()) != PQTRANS_IDLE) {
                Result ended(exec(good ? "COMMIT" : "ROLLBACK"));
                if (good && PQresultStatus(ended.get()) != PGRES_COMMAND_OK) {
                    r = std::move(ended);
                    status = PQresultStatus(r.get());
                }
            }
            if (good && status != PGRES_FATAL_ERROR) return r;
            if (!usable() && !silent_ && !tried_again) {
                if (!renew()) return nullptr;
                tried_again = true;
                continue;
            }
            if (r) {
                const char *state = PQresultErrorField(r.get(), PG_DIAG_SQLSTATE);
                failure_.state = state ? state : "";
                failure_.has_position = PQresultErrorField(r.get(), PG_DIAG_STATEMENT_POSITION) != nullptr;
            }
            if (recovery_conflict(failure_) && !tried_again) {
                // The batch's reads so far were on the cancelled snapshot.
                forget_batch_reads();
                tried_again = true;
                continue;
            }
            if (silent_)
                message_ = server_silent_message(statement_bound_ms());
            else if (r && (status == PGRES_FATAL_ERROR || status == PGRES_NONFATAL_ERROR))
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

    // The connection can take a statement: it is not lost, and the server
    // has not stopped answering on it.
    bool usable() const { return !silent_ && PQstatus(conn_.get()) == CONNECTION_OK; }

    // Waits, at most the statement bound, for the answer to what the client
    // library has to read. False when it did not come: the server is slow
    // or stopped answering, and the connection is no longer used (the
    // server's own statement_timeout, when a shop sets one, is left as it
    // is).
    bool answered(PGconn *c)
    {
        if (silent_) return false;
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(statement_bound_ms());
        while (PQisBusy(c)) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
            if (left.count() <= 0 || !socket_readable(PQsocket(c), static_cast<int>(left.count()) + 1)) {
                if (std::chrono::steady_clock::now() < until) continue;
                silent_ = true;
                return false;
            }
            if (!PQconsumeInput(c)) return true;  // lost: PQgetResult says so
        }
        return true;
    }

    // What PQexec gives for what was sent (the first failure among its
    // results, else the last result), waiting no longer than answered();
    // null when nothing could be sent or no answer came.
    [[nodiscard]] PGresult *await(int sent)
    {
        if (!sent) return nullptr;
        PGconn *c = conn_.get();
        PGresult *kept = nullptr;
        for (;;) {
            if (!answered(c)) {
                PQclear(kept);
                return nullptr;
            }
            PGresult *r = PQgetResult(c);
            if (!r) return kept;
            if (kept && PQresultStatus(kept) == PGRES_FATAL_ERROR) {
                PQclear(r);
            } else {
                PQclear(kept);
                kept = r;
            }
        }
    }

    // The caller owns the result: a Result takes it, also when it is not read.
    [[nodiscard]] PGresult *exec(const std::string &sql)
    {
        settle();
        return await(PQsendQuery(conn_.get(), sql.c_str()));
    }

    // Reads the answer to a batch's COMMIT sent without waiting (end_batch).
    void settle()
    {
        if (!commit_pending_) return;
        commit_pending_ = false;
        Result(await(1));
    }

    // Makes the connection anew with the same parameters; false and
    // message_ set when the server cannot be had.
    bool renew()
    {
        // A new session knows no transaction.
        forget_batch_reads();
        silent_ = false;
        commit_pending_ = false;
        PQreset(conn_.get());
        std::string why;
        if (PQstatus(conn_.get()) != CONNECTION_OK) {
            why = one_line(PQerrorMessage(conn_.get()));
        } else if (check_session(conn_.get(), why)) {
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

    // A bytea's bytes from the hex text the server sends; false when the
    // text is not that form.
    static bool unescape(std::string_view text, std::string &out)
    {
        std::string z(text);
        size_t n = 0;
        unsigned char *bytes = PQunescapeBytea(reinterpret_cast<const unsigned char *>(z.c_str()), &n);
        if (!bytes) return false;
        out.assign(reinterpret_cast<const char *>(bytes), n);
        PQfreemem(bytes);
        return true;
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

    // ---- The session ----

    // The connection, for the back-end's whole life. When it is found lost,
    // renew() makes it anew in place, and the new session knows nothing of
    // the old one's transaction.
    Conn conn_;
    // The target as given: the password it may hold is taken out of every
    // message.
    std::string uri_;
    // The server's or this library's words for the last failure. Valid
    // after a call that failed, until the next failure replaces it.
    std::string message_;
    // What the server said of the last run() that failed; cleared at the
    // start of every run().
    Failure failure_;
    // The server stopped answering within the statement bound (answered());
    // the connection is made anew by the next call. renew() clears it.
    bool silent_ = false;
    // A batch's COMMIT was sent and its answer not yet read (end_batch);
    // settle() reads it before anything else is sent.
    bool commit_pending_ = false;

    // ---- The last statement's rows ----

    // source_[row_, end_) are the rows next() still hands out: records_ for
    // a statement run on the server, a loan's share of loan_rows_ for one
    // answered from a read ahead. Null from drop_statement() until the next
    // statement succeeds; next() drops it once its rows are out.
    const std::vector<Record> *source_ = nullptr;
    std::size_t row_ = 0, end_ = 0;
    // The rows of the last statement run on the server, refilled by each.
    std::vector<Record> records_;
    // The LIB field each column fills of the result being read; working
    // space of read_records().
    std::vector<LibColumn> columns_;

    // ---- The templates ----

    // How many templates are kept (each checked once against its text);
    // 0 runs every statement as its text.
    std::size_t limit_;
    // The slots, at most limit_, reserved when the back-end opens so that a
    // Template * stays valid while a statement runs.
    std::vector<Template> templates_;
    // uses_ counts uses, for Template::used (the lowest is given up first).
    unsigned long uses_ = 0;
    // The template of the statement query() is running, and its values back
    // to back for binding: working space, meaningful only inside query().
    StatementTemplate template_;
    std::string values_;

    // ---- The batch ----

    // Between begin_batch and end_batch.
    bool in_batch_ = false;
    // The batch's tables could not be locked: its statements run on their
    // own until it ends.
    bool unlocked_batch_ = false;
    // What was read in the batch's present transaction: the concepts (by a
    // get or a read ahead) and the loans read ahead, each loan's rows in
    // loan_rows_. All of it is forgotten together (forget_batch_reads) when
    // the batch ends, when a failure ends its transaction on the server and
    // the next statement begins another, and when the session is made anew.
    std::vector<Concept> concepts_;
    std::unordered_map<std::string, Loan> loans_;
    std::vector<Record> loan_rows_;
    // The loan of a statement that is the module's own, when query() looks
    // it up in loans_; working space.
    std::string empleado_, n_prestamo_;
};

}  // namespace

std::unique_ptr<Backend> open_postgres_keeping(const std::string &uri, std::string &message, std::size_t templates)
{
    if (std::string why = statement_bound_problem(); !why.empty()) {
        message = cannot_open_message(uri, why);
        return nullptr;
    }
    Conn c = connect(uri, message);
    if (!c) return nullptr;
    return std::make_unique<Postgres>(std::move(c), uri, templates);
}

std::unique_ptr<Backend> open_postgres(const std::string &uri, std::string &message)
{
    // The module sends one shape of statement; a few more leave room for
    // other hosts.
    return open_postgres_keeping(uri, message, 16);
}

bool create_postgres_schema(const std::string &uri, std::string &message)
{
    Conn c = connect(uri, message);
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
    message = cannot_create_message(uri, why);
    return false;
}

}  // namespace dalvora
