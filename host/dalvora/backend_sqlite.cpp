// The SQLite back-end: CMP and LIB as tables of one database file.
//
// HOW IT WORKS
//
// One back-end is one read-only connection, owned by one thread. It keeps
// four kinds of state between calls, each described where it is declared at
// the end of the class: the read transaction a call holds, the prepared
// templates, the concepts a batch has read, and the rows of the last
// statement.
//
// The read transaction of a call. A call makes a keyed get on CMP and then
// runs one statement on LIB. The get reads the concept by its code through
// the code's index; the code followed by blanks is the same concept. A
// concept found leaves the get's statement stepped and not reset, and SQLite
// keeps a read transaction open as long as any statement is: the statement
// on LIB that follows reads the same state of the file, and the file's lock
// is taken once per call. The transaction ends when that statement has read
// its rows (query), or, when no statement follows, at the next get, at
// drop_statement, at a batch's start or end, or when the back-end is closed.
// A get that finds nothing or fails ends it at once. holding_ names the
// statement that holds it; end_read() is the one place that lets it go.
//
// The statement. It runs as a prepared template with its literals bound
// (statement_template.h), or as its text when the template cannot serve. It
// is stepped to its end at once, each row converted into a 150-byte record of
// a buffer the connection keeps; any failure on the way, a lock, a damaged
// page or a value the module cannot read, fails the statement, and no row of
// it is handed on. So does a row past lib_rows_limit: a loan's records are
// all held at once, and memory must not grow with a loan of millions of
// payments. next() then only copies records.
//
// The keys. A file whose key columns hold values that no text key can find
// (sqlite_keys.h) would miss rows without a word; what the connection found
// when it opened fails every get, or every statement, that it would betray.
//
// The templates. The connection keeps up to `limit_` templates prepared, in
// slots reserved when it opens, so that a slot never moves and keeping a new
// template allocates no room for it. A full set gives up the slot used
// longest ago. A template that does not prepare keeps its slot with no
// statement, so that its text goes straight to being run as it stands.
//
// The batch. Between begin_batch and end_batch the connection is inside one
// deferred transaction: the read lock is taken at the batch's first read and
// held, with the page cache, until the batch ends. The file cannot change
// meanwhile, so a concept read once in the batch is answered from a small
// table of the back-end's own for the rest of it; the table is emptied when
// the batch begins and ends.
//
// The file is read with read calls, not through a memory map: under a map an
// I/O error, or a file cut short by somebody else, ends the whole process
// with a signal instead of failing the statement. The page caches of the
// process's connections share one budget instead (page_cache_kib).
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include <sqlite3.h>

#ifndef _WIN32
#include <unistd.h>
#endif

#include <veltro/records.h>

#include "backend.h"
#include "backend_sqlite.h"
#include "sqlite_uri.h"
#include "lib_row.h"
#include "native_path.h"
#include "sqlite_keys.h"
#include "statement_template.h"

namespace dalvora {

namespace {

// SQLite's memory statistics take one lock of the whole process around every
// allocation it makes, and it makes several in every statement: threads
// quoting at once then queue on that lock. Nothing here reads the figures,
// so they are switched off before SQLite starts (a host that started it
// already keeps its setting).
const bool memory_statistics_off = (sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0), true);

// How many of a statement's records a connection keeps for the next one:
// enough for any loan of everyday size, and never the room of a loan of
// thousands of payments.
constexpr std::size_t rows_kept = 1024;

// How many statement templates one connection keeps prepared. The module
// sends one shape of statement; a few more leave room for other hosts.
constexpr std::size_t default_templates = 16;

// A slot of the connection's templates.
struct Prepared {
    // The template's text (statement_template.h); empty while the slot is
    // free.
    std::string text;
    // Its prepared statement, reset and without bindings between runs. Null
    // in a free slot, and in one whose template did not prepare: that text is
    // then run as it stands.
    sqlite3_stmt *stmt = nullptr;
    // The LIB field each result column fills, taken when it was prepared and
    // again whenever SQLite has prepared it anew (a schema change may change
    // what "*" stands for).
    std::vector<LibColumn> columns;
    // SQLite's count of re-preparations when columns was taken.
    int reprepared = 0;
    // The connection's use count (uses_) at its last use; 0 marks a free
    // slot. The slot with the lowest is the one given up.
    unsigned long used = 0;
};

// A result column's value as SQLite holds it. The texts point into the
// statement and last until its next step.
//
// The column is taken once as a value and read through it, rather than by
// three calls on the column that each find it again. The value is the
// statement's own and unprotected, which is safe here: a connection is only
// ever used by the one thread that owns it. A number's text is only asked
// for where a text field takes it: SQLite writes it out anew each time, which
// for VALOR on every row costs more than the rest of the row.
StoredValue stored_value(sqlite3_stmt *stmt, int c, bool text_of_numbers)
{
    StoredValue v;
    sqlite3_value *value = sqlite3_column_value(stmt, c);
    switch (sqlite3_value_type(value)) {
    case SQLITE_NULL: return v;
    case SQLITE_INTEGER: v.kind = StoredValue::integer_value; break;
    case SQLITE_FLOAT: v.kind = StoredValue::real_value; break;
    case SQLITE_BLOB: v.kind = StoredValue::blob_value; break;
    default: v.kind = StoredValue::text_value; break;
    }
    if (v.kind == StoredValue::integer_value || v.kind == StoredValue::real_value) {
        v.number = sqlite3_value_double(value);
        if (!text_of_numbers) return v;
    }
    const void *p = v.kind == StoredValue::blob_value ? sqlite3_value_blob(value) : sqlite3_value_text(value);
    const int n = sqlite3_value_bytes(value);
    if (p && n > 0) v.text = std::string_view(static_cast<const char *>(p), static_cast<size_t>(n));
    return v;
}

// Fills LIB:RECORD from the row by the short way of lib_store_plain: texts
// where texts stand and a number in VALOR. False where any value is
// otherwise; the row is then read by lib_fill_row, which stores the same
// fields where this one does and says why it cannot where this one stops.
bool fill_plain_row(unsigned char *rec, sqlite3_stmt *stmt, const std::vector<LibColumn> &columns, DateMemo &dates)
{
    std::memset(rec, 0, VR_LIB_SIZE);
    for (std::size_t i = 0; i < columns.size(); ++i) {
        const LibColumn column = columns[i];
        if (column == LibColumn::none) continue;
        sqlite3_value *value = sqlite3_column_value(stmt, static_cast<int>(i));
        const int type = sqlite3_value_type(value);
        PlainValue v;
        if (column == LibColumn::valor) {
            if (type != SQLITE_FLOAT && type != SQLITE_INTEGER) return false;
            v.number = sqlite3_value_double(value);
        } else {
            if (type != SQLITE_TEXT) return false;
            v.text = reinterpret_cast<const char *>(sqlite3_value_text(value));
            v.length = static_cast<std::size_t>(sqlite3_value_bytes(value));
        }
        if (!lib_store_plain(rec, column, v, dates)) return false;
    }
    return true;
}

// The fields of LIB:RECORD a statement's result columns fill, by name.
void map_columns(sqlite3_stmt *stmt, std::vector<LibColumn> &columns)
{
    columns.clear();
    int n = sqlite3_column_count(stmt);
    for (int i = 0; i < n; ++i) {
        const char *name = sqlite3_column_name(stmt, i);
        columns.push_back(name ? lib_column(name) : LibColumn::none);
    }
}

// The page caches of a process's connections share one budget. Where a
// connection's share holds the whole file (a payroll's file of tens of MiB,
// a connection alone), its cache takes it all and reads each page once
// instead of once per lookup. Otherwise it takes its share: a host that
// routes each loan to one connection (the command's jobs do, on requests in
// no order) has each read its own part of the file, which the share then
// holds, and every page it holds is a read call saved (a read call per
// lookup cost the jobs more kernel time than their arithmetic took). The
// same share serves connections that are not routed: the service's, and
// the command's on a file sorted by employee, whose pieces each read a
// narrow part of the file anyway.
//
// A file too large for the budget may still hold other tables beside the
// module's: the pages the module reads are then those of CMP, LIB and their
// indexes (`read_kib`), and a cache that holds them does what a cache of the
// whole file does, the other tables' pages never being asked for.
constexpr long long page_cache_budget_kib = 64 << 10;
constexpr long long page_cache_default_kib = 2000;
std::atomic<int> live_connections{0};

// A little room over what is to be held, for the pages it grows by.
long long with_room(long long kib) { return kib + kib / 8 + 64; }

long long page_cache_kib(long long file_kib, long long read_kib)
{
    return sqlite_page_cache_kib(live_connections.load(std::memory_order_relaxed), file_kib, read_kib);
}

// The KiB of the b-trees of CMP, LIB and their indexes, by SQLite's count of
// their pages; 0 where it cannot count them (a build without that count, a
// file it cannot read through). Each is counted by its name, which counts
// its pages alone: a file's other tables are not read.
long long read_set_kib(sqlite3 *db)
{
    sqlite3_stmt *names = nullptr, *pages = nullptr;
    long long bytes = 0;
    bool counted = sqlite3_prepare_v2(db,
                                      "SELECT name FROM sqlite_schema WHERE type IN ('table', 'index') AND "
                                      "upper(tbl_name) IN ('CMP', 'LIB')",
                                      -1, &names, nullptr) == SQLITE_OK &&
                   sqlite3_prepare_v2(db, "SELECT sum(pgsize) FROM dbstat WHERE name = ?1", -1, &pages, nullptr) ==
                       SQLITE_OK;
    int rc = SQLITE_DONE;
    while (counted && (rc = sqlite3_step(names)) == SQLITE_ROW) {
        sqlite3_bind_value(pages, 1, sqlite3_column_value(names, 0));
        counted = sqlite3_step(pages) == SQLITE_ROW;
        if (counted) bytes += sqlite3_column_int64(pages, 0);
        sqlite3_reset(pages);
    }
    counted = counted && rc == SQLITE_DONE;
    sqlite3_finalize(pages);
    sqlite3_finalize(names);
    return counted ? bytes / 1024 : 0;
}

// read_set_kib of a file, counted once in the process: its connections
// open together, and each count reads every page it counts. By the file's
// name and size; a file changed since is only cached by an older count.
long long read_set_kib_of(sqlite3 *db, const std::string &file, long long file_kib)
{
    static std::mutex m;
    static std::string counted_file;
    static long long counted_size = -1, counted_kib = 0;
    const std::lock_guard<std::mutex> g(m);
    if (counted_file != file || counted_size != file_kib) {
        counted_kib = read_set_kib(db);
        counted_file = file;
        counted_size = file_kib;
    }
    return counted_kib;
}

// However a statement's reading ends, running out of memory halfway
// included: a statement run as its text is finalized, and a template is
// reset for its next use, its values let go, so that neither keeps the
// file's read lock.
struct Finalized {
    sqlite3_stmt *stmt;
    ~Finalized() { sqlite3_finalize(stmt); }
};

struct Released {
    sqlite3_stmt *stmt;
    ~Released()
    {
        sqlite3_reset(stmt);
        sqlite3_clear_bindings(stmt);
    }
};

// A connection closed on every way out but the one that hands it on.
using Connection = std::unique_ptr<sqlite3, int (*)(sqlite3 *)>;

class Sqlite final : public Backend {
public:
    Sqlite(sqlite3 *db, std::size_t templates, long long file_kib, long long read_kib, KeyProblems keys)
        : db_(db), file_kib_(file_kib), read_kib_(read_kib), keys_(std::move(keys)), limit_(templates)
    {
        // Room for every template at once: keeping a new one allocates none.
        templates_.reserve(limit_);
        ++live_connections;
        size_cache();
    }
    ~Sqlite() override
    {
        --live_connections;
        end_read();
        for (Prepared &p : templates_) sqlite3_finalize(p.stmt);
        sqlite3_finalize(get_);
        sqlite3_close_v2(db_);
    }

    Get get_concept(std::string_view key, unsigned char *cmp) override
    {
        if (!keys_.cmp.empty()) {
            end_read();
            message_ = keys_.cmp;
            return Get::failed;
        }
        // Inside a batch's transaction the file cannot change, so a concept
        // read once in it is the same for the rest of the batch.
        const bool in_transaction = in_batch_ && !sqlite3_get_autocommit(db_);
        if (in_transaction) {
            for (std::size_t i = 0; i < batch_concepts_used_; ++i) {
                const BatchConcept &c = batch_concepts_[i];
                if (std::string_view(c.key, c.key_length) != key) continue;
                if (!c.found) return Get::not_found;
                std::memcpy(cmp + VR_CMP_CPTO_I, c.text, c.text_length);
                return Get::found;
            }
        }
        end_read();
        // Codes compare as texts, which ignore trailing blanks: the code and
        // every code that is the key followed by blanks are the one concept,
        // found in one range of the code's own index ("PB" <= "PB  " <
        // "PB!"). Two of them make the concept ambiguous. The count comes
        // with the first row, so that a code found alone leaves the statement
        // short of its end, holding the read.
        if (!get_ && !prepare("SELECT CPTO_I, CONCEPTO, (SELECT count(*) FROM CMP WHERE CONCEPTO >= ?1 "
                              "AND CONCEPTO < ?1 || '!' AND rtrim(CONCEPTO, ' ') = ?1) FROM CMP WHERE CONCEPTO >= ?1 "
                              "AND CONCEPTO < ?1 || '!' AND rtrim(CONCEPTO, ' ') = ?1 LIMIT 2",
                              &get_))
            return Get::failed;
        std::size_t length = 0;
        Get result = read_concept(get_, key, cmp, length);
        if (in_transaction && result != Get::failed)
            remember_concept(key, std::string_view(reinterpret_cast<const char *>(cmp + VR_CMP_CPTO_I), length),
                             result == Get::found);
        if (result == Get::found) {
            // The found row keeps its read transaction open for the
            // statement on LIB that follows in the same call: one state of
            // the database for the whole call, and the file's lock taken
            // once. That statement ends it once it has read its rows.
            return result;
        }
        end_read();
        return result;
    }

    bool query(std::string_view sql) override
    {
        drop_rows();
        if (!keys_.lib.empty()) {
            end_read();
            message_ = keys_.lib;
            return false;
        }
        Run run = limit_ > 0 && make_template_again(sql, template_) ? run_template() : Run::retry_as_text;
        if (run == Run::retry_as_text) run = run_text(sql);
        if (run != Run::read) row_count_ = 0;
        // The rows are all here: the call's read transaction has served.
        end_read();
        return run == Run::read;
    }

    int next(unsigned char *lib) override
    {
        if (next_row_ >= row_count_) return 0;
        std::memcpy(lib, rows_[next_row_++].data(), VR_LIB_SIZE);
        return 1;
    }

    bool tables(Tables &found) override
    {
        sqlite3_stmt *st = nullptr;
        if (!prepare("SELECT upper(name) FROM sqlite_schema WHERE type IN ('table', 'view') "
                     "AND upper(name) IN ('CMP', 'LIB')",
                     &st))
            return false;
        int rc;
        while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
            const char *name = reinterpret_cast<const char *>(sqlite3_column_text(st, 0));
            if (name && std::strcmp(name, "CMP") == 0) found.cmp = true;
            if (name && std::strcmp(name, "LIB") == 0) found.lib = true;
        }
        if (rc != SQLITE_DONE) message_ = sqlite3_errmsg(db_);
        sqlite3_finalize(st);
        return rc == SQLITE_DONE;
    }

    void drop_statement() override
    {
        drop_rows();
        end_read();
    }

    const std::string &message() const override { return message_; }

    void begin_batch() override
    {
        if (in_batch_) return;
        drop_rows();
        end_read();
        size_cache();
        batch_concepts_used_ = 0;
        in_batch_ = sqlite3_exec(db_, "BEGIN", nullptr, nullptr, nullptr) == SQLITE_OK;
    }

    void end_batch() override
    {
        if (!in_batch_) return;
        drop_rows();
        end_read();
        // Some failures end the transaction by themselves.
        if (!sqlite3_get_autocommit(db_)) sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr);
        in_batch_ = false;
        batch_concepts_used_ = 0;
    }

private:
    // Keeps the cache at this connection's share of the budget, as the
    // process's connections come and go.
    void size_cache()
    {
        const long long kib = page_cache_kib(file_kib_, read_kib_);
        if (kib == cache_kib_) return;
        // Built on the stack: the connection's count is already taken, and
        // nothing here may fail for want of memory.
        char sql[64];
        std::snprintf(sql, sizeof sql, "PRAGMA cache_size = -%lld", kib);
        if (sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) == SQLITE_OK) cache_kib_ = kib;
    }

    void remember_concept(std::string_view key, std::string_view text, bool found)
    {
        if (batch_concepts_used_ == batch_concepts_.size() || key.size() > sizeof(BatchConcept::key)) return;
        BatchConcept &c = batch_concepts_[batch_concepts_used_++];
        if (!key.empty()) std::memcpy(c.key, key.data(), key.size());
        c.key_length = key.size();
        if (!text.empty()) std::memcpy(c.text, text.data(), text.size());
        c.text_length = text.size();
        c.found = found;
    }

    bool prepare(const char *sql, sqlite3_stmt **out)
    {
        if (sqlite3_prepare_v2(db_, sql, -1, out, nullptr) == SQLITE_OK) return true;
        message_ = sqlite3_errmsg(db_);
        sqlite3_finalize(*out);
        *out = nullptr;
        return false;
    }

    // Reads the concept `key` with one of the two lookups into CMP:RECORD;
    // `length` is the parameter text's. A found concept's statement is left
    // holding the read transaction.
    Get read_concept(sqlite3_stmt *stmt, std::string_view key, unsigned char *cmp, std::size_t &length)
    {
        sqlite3_reset(stmt);
        sqlite3_bind_text(stmt, 1, key.data(), static_cast<int>(key.size()), SQLITE_STATIC);
        holding_ = stmt;
        int rc = sqlite3_step(stmt);
        if (rc == SQLITE_DONE) {
            end_read();
            return Get::not_found;
        }
        if (rc != SQLITE_ROW) {
            message_ = sqlite3_errmsg(db_);
            end_read();
            return Get::failed;
        }
        const char *text = reinterpret_cast<const char *>(sqlite3_column_text(stmt, 0));
        length = text ? static_cast<std::size_t>(sqlite3_column_bytes(stmt, 0)) : 0;
        // A text cut to the field would lose the parameters after the cut,
        // and the concept would quietly run on their defaults.
        if (length > VR_CMP_CPTO_I_SIZE) {
            message_ = concept_too_long_message(key, length);
            end_read();
            return Get::failed;
        }
        // The module reads the field up to its first zero byte, so the
        // parameters after one would be lost just the same.
        if (length > 0 && std::memchr(text, 0, length)) {
            message_ = concept_not_text_message(key, "holds a zero byte");
            end_read();
            return Get::failed;
        }
        if (length > 0) std::memcpy(cmp + VR_CMP_CPTO_I, text, length);
        if (sqlite3_column_int64(stmt, 2) > 1) {
            // Each code found is the key and some blanks: its length tells it.
            auto code = [&](std::size_t n) {
                return std::string(key) + std::string(n > key.size() ? n - key.size() : 0, ' ');
            };
            const std::string first = code(static_cast<std::size_t>(sqlite3_column_bytes(stmt, 1)));
            rc = sqlite3_step(stmt);
            if (rc == SQLITE_ROW)
                message_ = concept_ambiguous_message(key, first, code(static_cast<std::size_t>(sqlite3_column_bytes(stmt, 1))));
            else
                message_ = sqlite3_errmsg(db_);
            std::memset(cmp + VR_CMP_CPTO_I, 0, VR_CMP_CPTO_I_SIZE);
            end_read();
            return Get::failed;
        }
        return Get::found;
    }

    // Ends the read transaction that a found concept kept open, unless a
    // statement on LIB still holds it too.
    void end_read()
    {
        if (!holding_) return;
        sqlite3_reset(holding_);
        sqlite3_clear_bindings(holding_);
        holding_ = nullptr;
    }

    void drop_rows()
    {
        row_count_ = 0;
        next_row_ = 0;
        // The room of a loan of many payments is given back, so that each
        // idle connection does not keep the largest it has seen.
        if (rows_.size() > rows_kept) {
            rows_.resize(rows_kept);
            rows_.shrink_to_fit();
        }
    }

    // How running a statement ended. A template that fails is, as a rule,
    // tried again as the text itself, which then gives the failure and its
    // message as it would have without templates; a row the module cannot
    // read is the same row either way, so it is final.
    enum class Run { read, failed, retry_as_text };

    // The database's failure while running a statement. The text run as it
    // stands would meet a lock, a damaged page or a failing disk just as the
    // template did, and wait for a lock as long again: only a failure of the
    // statement itself is tried again as the text.
    Run database_failed(bool template_run)
    {
        message_ = sqlite3_errmsg(db_);
        switch (sqlite3_errcode(db_) & 0xff) {
        case SQLITE_BUSY: case SQLITE_LOCKED: case SQLITE_IOERR: case SQLITE_CORRUPT: case SQLITE_NOMEM:
        case SQLITE_NOTADB: case SQLITE_INTERRUPT:
            return Run::failed;
        default:
            return template_run ? Run::retry_as_text : Run::failed;
        }
    }

    // Steps a statement to its end, storing every row into rows_. A failure
    // anywhere, after any number of rows, fails the whole statement: rows
    // that stopped early would be taken for all of the loan's payments.
    Run read_rows(sqlite3_stmt *stmt, std::vector<LibColumn> &columns, int &reprepared, bool template_run)
    {
        row_count_ = 0;
        int rc;
        if (sqlite3_column_count(stmt) == 0) {
            // No rows to give, only effects. A write is run, for the
            // read-only connection to refuse in its own words; anything
            // else (BEGIN among them) is not run at all.
            rc = sqlite3_stmt_readonly(stmt) ? SQLITE_DONE : sqlite3_step(stmt);
            if (rc != SQLITE_ROW && rc != SQLITE_DONE) {
                return database_failed(template_run);
            }
            message_ = lib_columns_error(lib_missing_columns(columns));
            return Run::failed;
        }
        rc = sqlite3_step(stmt);
        // A schema change since the columns were mapped may have changed
        // what "*" stands for; SQLite prepares again at the first step.
        const int now = sqlite3_stmt_status(stmt, SQLITE_STMTSTATUS_REPREPARE, 0);
        if (now != reprepared) {
            map_columns(stmt, columns);
            reprepared = now;
        }
        if (rc != SQLITE_ROW && rc != SQLITE_DONE) {
            return database_failed(template_run);
        }
        if (!lib_has_every_column(columns)) {
            message_ = lib_columns_error(lib_missing_columns(columns));
            return Run::failed;
        }
        auto value_of = [&](std::size_t i, LibColumn column) {
            return stored_value(stmt, static_cast<int>(i), column != LibColumn::valor);
        };
        for (; rc == SQLITE_ROW; rc = sqlite3_step(stmt)) {
            if (row_count_ == lib_rows_limit) {
                std::array<unsigned char, VR_LIB_SIZE> past;
                std::string unread;  // the row is named whatever it holds
                lib_fill_row(past.data(), columns, value_of, unread);
                message_ = lib_too_many_rows_error(past.data());
                return Run::failed;
            }
            if (row_count_ == rows_.size()) rows_.emplace_back();
            unsigned char *rec = rows_[row_count_].data();
            if (!fill_plain_row(rec, stmt, columns, dates_) && !lib_fill_row(rec, columns, value_of, message_))
                return Run::failed;
            ++row_count_;
        }
        if (rc != SQLITE_DONE) {
            return database_failed(template_run);
        }
        return Run::read;
    }

    // Runs the text as it stands: what every statement does without
    // templates. Only one statement: a second one after it is refused, never
    // left unrun in silence, while blanks, comments and semicolons may follow.
    Run run_text(std::string_view sql)
    {
        sqlite3_stmt *stmt = nullptr;
        const char *tail = nullptr;
        if (sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, &tail) != SQLITE_OK) {
            message_ = sqlite3_errmsg(db_);
            sqlite3_finalize(stmt);
            return Run::failed;
        }
        if (!stmt) return Run::read;  // only blanks or a comment: no rows
        const Finalized finalized{stmt};
        const std::size_t rest = sql.size() - static_cast<std::size_t>(tail - sql.data());
        if (rest > 0) {
            sqlite3_stmt *second = nullptr;
            const int rc = sqlite3_prepare_v2(db_, tail, static_cast<int>(rest), &second, nullptr);
            sqlite3_finalize(second);
            if (rc != SQLITE_OK || second) {
                message_ = one_statement_only;
                return Run::failed;
            }
        }
        map_columns(stmt, columns_);
        int reprepared = sqlite3_stmt_status(stmt, SQLITE_STMTSTATUS_REPREPARE, 0);
        return read_rows(stmt, columns_, reprepared, false);
    }

    // Runs template_ with its values bound. Retries as the text whenever
    // the text itself must decide: the template does not prepare, or the
    // database failed while running it.
    Run run_template()
    {
        Prepared *p = find_or_prepare();
        if (!p || !p->stmt) return Run::retry_as_text;
        for (std::size_t i = 0; i < template_.count; ++i) {
            std::string_view v = template_.value(i);
            // A null pointer would bind NULL: an empty literal is an empty text.
            const char *data = v.empty() ? "" : v.data();
            if (sqlite3_bind_text(p->stmt, static_cast<int>(i + 1), data, static_cast<int>(v.size()), SQLITE_STATIC) !=
                SQLITE_OK) {
                sqlite3_clear_bindings(p->stmt);
                return Run::retry_as_text;
            }
        }
        p->used = ++uses_;
        Run run;
        {
            const Released released{p->stmt};
            run = read_rows(p->stmt, p->columns, p->reprepared, true);
        }
        if (run == Run::retry_as_text) forget(*p);
        return run;
    }

    // The prepared template of template_.text, preparing it when it is new.
    // A template that does not prepare is remembered too, with no statement,
    // so that it is not tried again on every call.
    Prepared *find_or_prepare()
    {
        for (Prepared &p : templates_)
            if (p.used != 0 && p.text == template_.text) return &p;
        Prepared *slot = &template_slot(templates_, limit_, [&](Prepared &p) { forget(p); });
        slot->text = template_.text;
        slot->used = ++uses_;
        const char *tail = nullptr;
        int rc = sqlite3_prepare_v3(db_, slot->text.data(), static_cast<int>(slot->text.size()),
                                    SQLITE_PREPARE_PERSISTENT, &slot->stmt, &tail);
        // Every literal must have become one parameter of one statement.
        bool usable = rc == SQLITE_OK && slot->stmt &&
                      sqlite3_bind_parameter_count(slot->stmt) == static_cast<int>(template_.count) &&
                      tail == slot->text.data() + slot->text.size();
        if (!usable) {
            sqlite3_finalize(slot->stmt);
            slot->stmt = nullptr;
            return slot;
        }
        map_columns(slot->stmt, slot->columns);
        slot->reprepared = sqlite3_stmt_status(slot->stmt, SQLITE_STMTSTATUS_REPREPARE, 0);
        return slot;
    }

    void forget(Prepared &p)
    {
        sqlite3_finalize(p.stmt);
        p.stmt = nullptr;
        p.text.clear();
        p.used = 0;
    }

    // ---- The connection ----

    // The read-only connection, opened by open_sqlite_keeping and closed by
    // the destructor; valid for the back-end's whole life.
    sqlite3 *db_;
    // The file's size in KiB when it was opened: what size_cache() sizes
    // the page cache by. It is not followed as the file grows.
    long long file_kib_;
    // The KiB of the b-trees the module reads, where the whole file is more
    // than the budget and SQLite could count them; 0 otherwise.
    long long read_kib_;
    // The page cache's size in KiB as size_cache() last set it (0 before);
    // it is set again only when the connection's share changes.
    long long cache_kib_ = 0;
    // Key values of CMP and LIB that no text key can find, as found when the
    // connection opened (sqlite_keys.h): while one is there, every get or
    // every statement on LIB fails with it, rather than miss rows unsaid.
    KeyProblems keys_;

    // The dates this connection's rows held lately (lib_row.h).
    DateMemo dates_;

    // ---- The call's read transaction ----

    // The concept by its code, prepared at the first get and kept until the
    // back-end closes; null until then, or after it failed to prepare (the
    // next get tries again).
    sqlite3_stmt *get_ = nullptr;
    // The statement that holds the call's read transaction: get_, from a
    // found concept until end_read() resets it (see HOW IT WORKS for when
    // that is). Null when no statement of a get holds one.
    sqlite3_stmt *holding_ = nullptr;

    // ---- The batch ----

    // Between begin_batch and end_batch, when BEGIN succeeded. A failure
    // that ends the transaction by itself leaves it set; the concepts below
    // then serve no more (sqlite3_get_autocommit says the transaction is
    // gone) and the batch reads as single calls until end_batch.
    bool in_batch_ = false;
    // The concepts read in the batch's transaction, found or not; a failed
    // get is not remembered. Entries [0, batch_concepts_used_) are valid,
    // and only while the transaction lasts; begin_batch and end_batch set
    // the count back to 0. A payroll has few concepts: the ones past the
    // last entry are read each time, and so are keys longer than CONCEPTO.
    // The entries live in the back-end itself, so remembering a concept
    // allocates nothing.
    struct BatchConcept {
        char key[VR_CMP_CONCEPTO_SIZE];  // the code, without its trailing blanks
        std::size_t key_length;
        char text[VR_CMP_CPTO_I_SIZE];   // CPTO_I as found (empty when not found)
        std::size_t text_length;
        bool found;
    };
    std::array<BatchConcept, 16> batch_concepts_;
    std::size_t batch_concepts_used_ = 0;

    // ---- The last statement's rows ----

    // Its rows, read whole by query() before it returns: rows_[0,
    // row_count_) are valid from a query() that returned true until the next
    // query(), drop_statement() or batch start or end (drop_rows sets
    // row_count_ to 0; a failed statement leaves none). The records beyond
    // them are kept for the next statement, so that a loan's rows cost no
    // allocation once the connection has seen a loan with as many.
    std::vector<std::array<unsigned char, VR_LIB_SIZE>> rows_;
    std::size_t row_count_ = 0;
    // The next of them that next() hands out; set back to 0 with row_count_.
    std::size_t next_row_ = 0;
    // The LIB field each result column fills, for a text run as it stands
    // (run_text); mapped anew for each such run.
    std::vector<LibColumn> columns_;
    // The database's or this library's words for the last failure. Valid
    // after a call that failed, until the next failure replaces it; a
    // success does not clear it, and nobody reads it then.
    std::string message_;

    // ---- The templates ----

    // How many templates the connection keeps prepared; 0 runs every
    // statement as its text. Fixed when it opens.
    std::size_t limit_;
    // The slots, at most limit_, reserved when the connection opens so that
    // they never move: a Prepared * taken in query() stays valid through it.
    std::vector<Prepared> templates_;
    // Counts the uses of templates, for Prepared::used; it only grows.
    unsigned long uses_ = 0;
    // The template of the statement query() is running, made afresh from its
    // text each time (its storage kept); meaningful only inside query().
    StatementTemplate template_;
};

// SQLite says "attempt to write a readonly database" when a read-only
// connection would have to write before it can read: to roll back the hot
// journal of a writer that died mid-transaction, or to make the index of a
// WAL database beside it in a folder it cannot write. Both get words that
// say which, and what to do; "" for any other failure.
std::string read_only_problem(const std::string &path, int code)
{
    if (code == SQLITE_READONLY_ROLLBACK) return hot_journal_message(path);
    if (code != SQLITE_READONLY_DIRECTORY && code != SQLITE_READONLY_CANTINIT && code != SQLITE_READONLY_CANTLOCK &&
        code != SQLITE_READONLY_RECOVERY)
        return "";
    // The header's read and write versions are 2 in WAL mode.
    unsigned char header[20] = {};
    if (FILE *f = open_for_reading(path)) {
        const size_t n = std::fread(header, 1, sizeof header, f);
        std::fclose(f);
        if (n != sizeof header) return "";
    }
    if (header[18] != 2 || header[19] != 2) return "";
    const std::string folder = parent_folder(path);
    return wal_folder_read_only_message(path, folder.empty() ? "." : folder);
}

}  // namespace

// Connections read the file with read calls, not through a memory map (see
// HOW IT WORKS); SQLite maps nothing unless the process configures it to,
// and nothing here does.
sqlite3 *connect_sqlite(const std::string &path, int flags, std::string &message)
{
    // Only a regular file can hold a database. A FIFO or a device would
    // not fail the open: reading it would block, or read what is no database.
    // A URI is looked at as the file it names.
    std::string file;
    sqlite_file(path, file);
    std::error_code ec;
    // SQLite takes the UTF-8 path as it is, and on Windows turns it into
    // UTF-16 itself; the checks here go through the same name.
    std::filesystem::path name;
    if (!file.empty() && !native_path(file, name)) {
        message = cannot_open_message(path, path_not_utf8);
        return nullptr;
    }
    const std::filesystem::file_status status =
        file.empty() ? std::filesystem::file_status() : std::filesystem::status(name, ec);
    if (std::filesystem::is_directory(status)) {
        message = cannot_open_message(path, "it is a folder, not a database file");
        return nullptr;
    }
    if (std::filesystem::exists(status) && !std::filesystem::is_regular_file(status)) {
        message = cannot_open_message(path, "it is not a regular file, so it cannot hold a database");
        return nullptr;
    }
    // SQLite's words for a name that is no file, "unable to open database
    // file", say neither that nor what to do. A URI name ("file:...") and an
    // in-memory database are SQLite's to judge.
    const bool creating = (flags & SQLITE_OPEN_CREATE) != 0;
    if (status.type() == std::filesystem::file_type::not_found && path.rfind("file:", 0) != 0 && path != ":memory:") {
        std::string shown;
        const std::string meant = mistyped_postgres_target(path, shown);
        if (!meant.empty()) {
            message = mistyped_target_message(shown, meant, creating);
            return nullptr;
        }
        if (!creating) {
            message = database_missing_message(path);
            return nullptr;
        }
        const std::string folder = parent_folder(path);
        if (!folder.empty() &&
            std::filesystem::status(name.parent_path(), ec).type() == std::filesystem::file_type::not_found) {
            message = database_folder_missing_message(path, folder);
            return nullptr;
        }
#ifndef _WIN32
        // SQLite's own words and error number, after it tried to make the
        // file and then to read it, say only that there is no such file.
        const std::string in = folder.empty() ? std::string(".") : folder;
        if (::access(in.c_str(), W_OK | X_OK) != 0) {
            message = database_folder_unwritable_message(path, in, std::strerror(errno));
            return nullptr;
        }
#endif
    }
    sqlite3 *raw = nullptr;
    const int rc = sqlite3_open_v2(path.c_str(), &raw, flags | SQLITE_OPEN_URI, nullptr);
    Connection db(raw, sqlite3_close_v2);
    if (rc != SQLITE_OK) {
        std::string why = raw ? sqlite3_errmsg(raw) : sqlite3_errstr(rc);
#ifndef _WIN32
        // "unable to open database file" is all SQLite says of a file it may
        // not read, or may not make in its folder: the system says which.
        const int system_error = raw ? sqlite3_system_errno(raw) : 0;
        if (!creating && (rc & 0xff) == SQLITE_CANTOPEN && system_error != 0) why = std::strerror(system_error);
#endif
        message = cannot_open_message(path, why);
        return nullptr;
    }
    sqlite3_busy_timeout(raw, busy_timeout_ms());
    sqlite3_extended_result_codes(raw, 1);
    // Each page is checked as it is read, not only its header: cells that
    // overlap, or that run past the page, fail the statement as a damaged
    // page instead of giving rows made of whatever bytes they point at.
    sqlite3_exec(raw, "PRAGMA cell_size_check = ON", nullptr, nullptr, nullptr);
    // Reading the schema tells a database from any other file at once.
    char *err = nullptr;
    if (sqlite3_exec(raw, "SELECT count(*) FROM sqlite_schema", nullptr, nullptr, &err) != SQLITE_OK) {
        const std::unique_ptr<char, void (*)(void *)> words(err, sqlite3_free);
        message = read_only_problem(path, sqlite3_extended_errcode(raw));
        if (message.empty()) message = cannot_open_message(path, err ? err : sqlite3_errmsg(raw));
        return nullptr;
    }
    return db.release();
}

std::unique_ptr<Backend> open_sqlite_keeping(const std::string &path, std::string &message, std::size_t templates)
{
    (void)memory_statistics_off;
    // The module only reads: a read-only connection cannot harm the file.
    Connection db(connect_sqlite(path, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, message), sqlite3_close_v2);
    if (!db) return nullptr;
    std::string file;
    sqlite_file(path, file);
    std::error_code ec;
    std::filesystem::path name;
    const bool named = !file.empty() && native_path(file, name);
    const auto bytes = named ? std::filesystem::file_size(name, ec) : 0;
    KeyProblems keys = sqlite_key_problems(db.get(), path);
    const long long file_kib = ec ? 0 : static_cast<long long>(bytes / 1024);
    // Only a file too large for the whole budget needs its tables counted.
    const long long read_kib =
        named && with_room(file_kib) > page_cache_budget_kib ? read_set_kib_of(db.get(), file, file_kib) : 0;
    auto backend = std::make_unique<Sqlite>(db.get(), templates, file_kib, read_kib, std::move(keys));
    db.release();  // the back-end's from here on
    return backend;
}

long long sqlite_page_cache_kib(int connections, long long file_kib, long long read_kib)
{
    const long long share = page_cache_budget_kib / (connections > 0 ? connections : 1);
    for (const long long held : {file_kib, read_kib}) {
        if (held <= 0) continue;
        const long long whole = with_room(held);
        if (whole <= share && whole > page_cache_default_kib) return whole;
    }
    // A file that the default holds needs no more.
    if (file_kib > 0 && with_room(file_kib) <= page_cache_default_kib) return page_cache_default_kib;
    return share > page_cache_default_kib ? share : page_cache_default_kib;
}

long long sqlite_read_set_kib(sqlite3 *db) { return read_set_kib(db); }

std::unique_ptr<Backend> open_sqlite(const std::string &path, std::string &message)
{
    return open_sqlite_keeping(path, message, default_templates);
}

}  // namespace dalvora
