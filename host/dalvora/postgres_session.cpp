// The PostgreSQL back-end's session: its connection, the transactions its
// statements run in, and the round trips themselves.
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
// A connection that is found lost is made anew once per call, and the call
// tried again on it (both calls only read, so trying again is safe); a
// statement cancelled by a conflict with recovery on a standby (40001)
// begins its transaction again and is tried once more too. While
// the server stays away each call fails with the client library's own words;
// once it is back, later calls succeed. No message repeats a password.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <vector>

#ifdef _WIN32
#include <winsock2.h>  // before anything that may bring in windows.h
#else
#include <cerrno>
#include <poll.h>
#endif

#include <libpq-fe.h>

#include "backend.h"
#include "postgres_parts.h"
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

}  // namespace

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

namespace {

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

}  // namespace

// Connects to the URI and checks the session. A refusal that passes
// (transient_refusals) is tried again within the wait. Null and a message
// naming the target without its password when it cannot.
Conn connect_postgres(const std::string &uri, std::string &message)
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

Postgres::Postgres(Conn c, std::string uri, std::size_t templates)
    : conn_(std::move(c)), uri_(std::move(uri)), limit_(templates)
{
    templates_.reserve(limit_);
}

// Runs one call in a transaction: the batch's, or one of its own, begun
// and ended around it. A lost connection is made anew, and a conflict
// with recovery begins the transaction again; either way the call is
// tried once more (both calls only read, so trying again is safe). The
// result, or null with message_ and failure_ set.
Result Postgres::run(const std::function<PGresult *(PGconn *)> &call)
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
bool Postgres::usable() const { return !silent_ && PQstatus(conn_.get()) == CONNECTION_OK; }

// Waits, at most the statement bound, for the answer to what the client
// library has to read. False when it did not come: the server is slow
// or stopped answering, and the connection is no longer used (the
// server's own statement_timeout, when a shop sets one, is left as it
// is).
bool Postgres::answered(PGconn *c)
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
// null when nothing could be sent or no answer came. With `row`, the rows
// come one result a row, each handed to it and freed, and the last result
// holds none.
PGresult *Postgres::await(int sent, const RowSink *row)
{
    if (!sent) return nullptr;
    PGconn *c = conn_.get();
    // Asked for before any answer is read, as the client library wants.
    if (row) PQsetSingleRowMode(c);
    PGresult *kept = nullptr;
    for (;;) {
        if (!answered(c)) {
            PQclear(kept);
            return nullptr;
        }
        PGresult *r = PQgetResult(c);
        if (!r) return kept;
        if (PQresultStatus(r) == PGRES_SINGLE_TUPLE) {
            if (row) (*row)(r);
            PQclear(r);
            continue;
        }
        if (kept && PQresultStatus(kept) == PGRES_FATAL_ERROR) {
            PQclear(r);
        } else {
            PQclear(kept);
            kept = r;
        }
    }
}

// The caller owns the result: a Result takes it, also when it is not read.
PGresult *Postgres::exec(const std::string &sql)
{
    settle();
    return await(PQsendQuery(conn_.get(), sql.c_str()));
}

// Reads the answer to a batch's COMMIT sent without waiting (end_batch).
void Postgres::settle()
{
    if (!commit_pending_) return;
    commit_pending_ = false;
    Result(await(1));
}

// Makes the connection anew with the same parameters; false and
// message_ set when the server cannot be had.
bool Postgres::renew()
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

}  // namespace dalvora
