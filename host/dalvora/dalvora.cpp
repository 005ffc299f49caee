// The host data library's C interface. No exception leaves it: every entry
// catches at its edge and reports through its status or error texts.
#include <cstring>
#include <exception>
#include <new>
#include <string>
#include <vector>

#include <veltro/dalvora.h>

#include "sqlite_uri.h"
#include "target_redact.h"
#include "text_rules.h"
#include "thread_files.h"

using dalvora::ThreadFiles;

namespace {

// For fixed texts. Returning the status it was given lets a caller record the reason and leave in
// one return statement.
dalvora_status fail(ThreadFiles &t, dalvora_status status, const char *why)
{
    t.message.say(why);
    return status;
}

// For texts composed at run time. The string is moved from, so a caller must not read its
// `message` again after passing it here.
dalvora_status fail(ThreadFiles &t, dalvora_status status, std::string &&why)
{
    t.message.say(std::move(why));
    return status;
}

// The host calls that bind a thread's files share one shape: they act on the
// calling thread's instances and report a failure as a status and a message,
// never as an exception. `work` returns its status, having said why it
// failed; running out of memory anywhere in it says `out_of_memory`, and any
// other exception fails it with `otherwise` and the exception's words.
template <typename Work>
dalvora_status bind_files(const char *out_of_memory, dalvora_status otherwise, Work work) noexcept
{
    ThreadFiles *t = dalvora::thread_files();
    // With no instances there is nowhere to keep a message, so only the status tells the caller;
    // dalvora_message falls back to a fixed text in the same case.
    if (!t) return DALVORA_E_MEMORY;
    try {
        const dalvora_status status = work(*t);
        // Cleared on success alone, so the text of an earlier failure does not outlive a call that
        // worked, while a text that `work` has just stored stays.
        if (status == DALVORA_OK) t->message.clear();
        return status;
    } catch (const std::bad_alloc &) {
        // std::bad_alloc derives from std::exception, so this handler has to stand first or it
        // would never run. `work` may throw only types derived from std::exception: anything else
        // meets the noexcept and ends the program.
        return fail(*t, DALVORA_E_MEMORY, out_of_memory);
    } catch (const std::exception &e) {
        t->message.say(e.what(), out_of_memory);
        return otherwise;
    }
}

// The thread's buffer for a record, with its size in `*size`; an id outside the enumeration gives
// null and 0. A new record needs its case here, since dalvora_record and dalvora_clear both find
// their buffer this way.
unsigned char *record_of(ThreadFiles *t, dalvora_record_id record, size_t *size)
{
    switch (record) {
    case DALVORA_MSP: *size = sizeof t->msp; return t->msp;
    case DALVORA_CMP: *size = sizeof t->cmp; return t->cmp;
    case DALVORA_LIB: *size = sizeof t->lib; return t->lib;
    case DALVORA_RRU: *size = sizeof t->rru; return t->rru;
    }
    *size = 0;
    return nullptr;
}

// `error` and `backend_error` change together, so the two texts a caller reads describe the same
// call. `error` is kept as a pointer, not copied, so it must be a text that outlives the call,
// such as the dalvora::error_ constants.
void set_error(ThreadFiles *t, const char *error, const char *why)
{
    t->error = error;
    t->backend_error.say(why);
}

// The database's own words; for want of memory to copy them, the words
// that say so.
void set_error(ThreadFiles *t, const char *error, std::string_view words)
{
    t->error = error;
    t->backend_error.say(words, dalvora::out_of_memory);
}

// Success is an empty text, not null, so callers can read the error without testing the pointer.
void set_ok(ThreadFiles *t)
{
    t->error = "";
    t->backend_error.clear();
}

// The code a get looks for when CMP:CONCEPTO holds `field` (at most its
// size, up to a zero byte): codes are compared as texts, which ignore
// trailing blanks.
std::string_view concept_key(const char *field)
{
    // The bound is tested before the byte is read, because a field filled to its size has no
    // closing zero. A longer field holding "12", two blanks and a zero byte stops at n = 4 and
    // gives the key "12".
    size_t n = 0;
    while (n < VR_CMP_CONCEPTO_SIZE && field[n] != '\0') ++n;
    // The result is a view into `field`: it holds only while those bytes stay unchanged.
    return vrt::without_trailing_blanks(std::string_view(field, n));
}

}  // namespace

extern "C" {

dalvora_status dalvora_open_database(const char *target)
{
    return bind_files(dalvora::out_of_memory_opening_database, DALVORA_E_OPEN, [target](ThreadFiles &t) {
        // Refused before anything is reset, so a call without a name leaves the database already
        // open in place.
        if (!target || !*target) return fail(t, DALVORA_E_ARGUMENT, dalvora::no_database_named);
        std::string message;
        // The database before is let go first, so any failure from here on leaves the thread with
        // none open.
        t.db.reset();
        t.pending_get.clear();  // a failure on the database before is not this one's
        t.db = dalvora::open_backend(target, message);
        if (!t.db) return fail(t, DALVORA_E_OPEN, std::move(message));
        // A database without either table is not a payroll database: most
        // likely a wrong path, which would otherwise fail every call alike.
        dalvora::Backend::Tables found;
        // False means that the tables could not be looked up, not that they are missing. The
        // message is composed before the reset because its words come from the back-end about to
        // be destroyed.
        if (!t.db->tables(found)) {
            message = dalvora::cannot_open_message(target, t.db->message());
            t.db.reset();
            return fail(t, DALVORA_E_OPEN, std::move(message));
        }
        // Both tables must be missing for a refusal: a database with just one of them opens.
        if (!found.cmp && !found.lib) {
            t.db.reset();
            // Made already, but where the names do not find them: init
            // would make a second pair.
            if (!found.elsewhere.empty())
                return fail(t, DALVORA_E_OPEN,
                            dalvora::tables_off_search_path_message(target, found.search_path, found.elsewhere));
            return fail(t, DALVORA_E_SCHEMA, dalvora::schema_missing_message(target));
        }
        return DALVORA_OK;
    });
}

dalvora_status dalvora_create_database(const char *target)
{
    return bind_files(dalvora::out_of_memory_creating_database, DALVORA_E_SQL, [target](ThreadFiles &t) {
        if (!target || !*target) return fail(t, DALVORA_E_ARGUMENT, dalvora::no_database_named);
        std::string message;
        // The thread's own `db` is not touched: to work on the new database, a caller still has to
        // open it with dalvora_open_database.
        if (!dalvora::create_schema(target, message)) return fail(t, DALVORA_E_SQL, std::move(message));
        return DALVORA_OK;
    });
}

dalvora_status dalvora_open_trace(const char *path)
{
    return bind_files(dalvora::out_of_memory_opening_trace, DALVORA_E_OPEN, [path](ThreadFiles &t) {
        // Closing comes first in every case, so a null path simply ends the trace, and a path that
        // fails to open does not leave the earlier trace running.
        t.trace.close();
        if (!path) return DALVORA_OK;
        std::string message;
        if (!t.trace.open(path, message)) return fail(t, DALVORA_E_OPEN, std::move(message));
        return DALVORA_OK;
    });
}

void dalvora_close(void)
{
    ThreadFiles *t = dalvora::thread_files();
    if (!t) return;
    t->db.reset();
    // Held lines are released while the trace is still open, so this has to come before close. The
    // row watcher, the call observer and the last error texts outlast dalvora_close.
    t->trace.release();
    t->pending_get.clear();
    t->trace.close();
}

void dalvora_begin_batch(void)
{
    ThreadFiles *t = dalvora::thread_files();
    if (!t || !t->db) return;
    try {
        t->db->begin_batch();
    } catch (...) {
        // Without a batch every call still reads on its own.
    }
}

void dalvora_end_batch(void)
{
    ThreadFiles *t = dalvora::thread_files();
    if (!t || !t->db) return;
    try {
        // A failure here is dropped, since the call returns no status; the error texts stay as the
        // last reading call left them.
        t->db->end_batch();
    } catch (...) {
    }
}

// One watcher per thread, and a later call replaces it. access_next calls it for each row it
// delivers, once LIB holds the row; a null watcher stops that.
void dalvora_watch_rows(dalvora_row_watcher watcher, void *context)
{
    ThreadFiles *t = dalvora::thread_files();
    if (!t) return;
    t->watcher = watcher;
    t->watcher_context = watcher ? context : nullptr;
}

void dalvora_set_call_observer(const void *observer)
{
    ThreadFiles *t = dalvora::thread_files();
    if (t) t->call_observer = observer;
}

const void *dalvora_call_observer(void)
{
    ThreadFiles *t = dalvora::thread_files();
    return t ? t->call_observer : nullptr;
}

// 1 when the last get found its concept, 0 when the database answered that there is none, -1 when
// there was no answer: no get yet completed, no database open, or a failed read.
int dalvora_concept_found(void)
{
    ThreadFiles *t = dalvora::thread_files();
    return t ? t->concept_found : -1;
}

void dalvora_prefetch(const dalvora_loan_key *keys, size_t count)
{
    ThreadFiles *t = dalvora::thread_files();
    if (!t || !t->db || !keys) return;
    try {
        std::vector<dalvora::LoanKey> loans;
        loans.reserve(count);
        for (size_t i = 0; i < count; ++i) {
            const dalvora_loan_key &k = keys[i];
            // An entry with a null part is skipped, so `loans` can be shorter than `count`.
            if (!k.empleado || !k.n_prestamo || !k.concepto) continue;
            // The code goes through the same concept_key as in dalvora_get; read ahead as "12  "
            // it would not be the "12" that the get asks for.
            loans.push_back({k.empleado, k.n_prestamo, concept_key(k.concepto)});
        }
        t->db->prefetch(loans.data(), loans.size());
    } catch (...) {
        // Without reading ahead every call still reads on its own.
    }
}

// Null for a PostgreSQL target, and for a SQLite target that does not name a file. The text lives
// in a buffer of this thread, which the next call on the thread overwrites.
const char *dalvora_database_file(const char *target)
{
    thread_local std::string file;
    try {
        if (!target || dalvora::is_postgres_target(target)) return nullptr;
        return dalvora::sqlite_file(target, file) == dalvora::SqliteFile::file ? file.c_str() : nullptr;
    } catch (...) {
        return nullptr;
    }
}

const char *dalvora_shown_target(const char *text)
{
    thread_local std::string shown;
    try {
        shown = text ? dalvora::redact_target(text) : std::string();
        return shown.c_str();
    } catch (...) {
        // The fallback is a mask and not `text` itself, which could still show what redact_target
        // hides.
        return "***";
    }
}

const char *dalvora_message(void)
{
    ThreadFiles *t = dalvora::thread_files();
    return t ? t->message.c_str() : dalvora::out_of_memory_for_records;
}

unsigned long dalvora_trace_discarded(void)
{
    ThreadFiles *t = dalvora::thread_files();
    return t ? t->trace.discarded : 0;
}

unsigned long dalvora_trace_failed(void)
{
    ThreadFiles *t = dalvora::thread_files();
    return t ? t->trace.failed : 0;
}

const char *dalvora_trace_error(void)
{
    ThreadFiles *t = dalvora::thread_files();
    return t ? t->trace.error.c_str() : "";
}

unsigned long dalvora_trace_records(void)
{
    ThreadFiles *t = dalvora::thread_files();
    return t ? t->trace.records : 0;
}

void dalvora_hold_trace(void)
{
    ThreadFiles *t = dalvora::thread_files();
    if (t) t->trace.hold();
}

unsigned long dalvora_release_trace(void)
{
    ThreadFiles *t = dalvora::thread_files();
    return t ? t->trace.release() : 0;
}

unsigned long dalvora_drop_trace(void)
{
    ThreadFiles *t = dalvora::thread_files();
    return t ? t->trace.drop() : 0;
}

size_t dalvora_trace_held_bytes(void)
{
    ThreadFiles *t = dalvora::thread_files();
    return t ? t->trace.held.size() : 0;
}

void dalvora_capture_trace(int on)
{
    ThreadFiles *t = dalvora::thread_files();
    if (t) t->trace.capture(on != 0);
}

const char *dalvora_captured_trace(size_t *length)
{
    ThreadFiles *t = dalvora::thread_files();
    // The length is set even when the thread has no instances, so a caller never reads an unset
    // value. The text returned is the thread's own buffer, so it should be used or copied before
    // more is captured.
    if (length) *length = t ? t->trace.captured.size() : 0;
    return t ? t->trace.captured.c_str() : "";
}

// Each thread has its own records: a pointer obtained on one thread does not show what another
// thread reads.
unsigned char *dalvora_record(dalvora_record_id record)
{
    ThreadFiles *t = dalvora::thread_files();
    size_t size;
    return t ? record_of(t, record, &size) : nullptr;
}

dalvora_file *dalvora_file_instance(dalvora_file_id file)
{
    ThreadFiles *t = dalvora::thread_files();
    if (!t) return nullptr;
    switch (file) {
    case DALVORA_FILE_CMP: return &t->cmp_file;
    case DALVORA_FILE_LIB: return &t->lib_file;
    case DALVORA_FILE_RRU: return &t->rru_file;
    }
    return nullptr;
}

dalvora_key *dalvora_key_instance(dalvora_key_id key)
{
    ThreadFiles *t = dalvora::thread_files();
    return t && key == DALVORA_KEY_CMPLLAVE ? &t->cmpllave : nullptr;
}

dalvora_access *dalvora_access_instance(dalvora_access_id access)
{
    ThreadFiles *t = dalvora::thread_files();
    return t && access == DALVORA_ACCESS_LIB ? &t->access_lib : nullptr;
}

void dalvora_clear(dalvora_record_id record)
{
    ThreadFiles *t = dalvora::thread_files();
    if (!t) return;
    size_t size;
    unsigned char *r = record_of(t, record, &size);
    if (!r) return;
    // A trace line is blank-filled; every other field is clear when zero.
    std::memset(r, record == DALVORA_RRU ? ' ' : 0, size);
}

void dalvora_get(dalvora_file *file, dalvora_key *key)
{
    // The key must belong to the same thread's instances as the file. With a null file there is no
    // owner to report to, so nothing is recorded.
    if (!file || !key || file->id != DALVORA_FILE_CMP || key->owner != file->owner) {
        if (file) set_error(file->owner, dalvora::error_read, dalvora::key_of_another_file);
        return;
    }
    ThreadFiles *t = file->owner;
    // Just the latest get counts: one that succeeds or finds nothing lifts the failure that an
    // earlier one left for the next statement.
    t->pending_get.clear();
    t->concept_found = -1;
    if (!t->db) return set_error(t, dalvora::error_not_open, dalvora::no_database_open);
    try {
        const std::string_view code = concept_key(reinterpret_cast<const char *>(t->cmp + VR_CMP_CONCEPTO));
        const size_t n = code.size();
        unsigned char key_copy[VR_CMP_CONCEPTO_SIZE];
        // `code` is a view into the CMP record, which get_concept is also given to fill, so the
        // key is copied out first. It fits because concept_key never returns more than
        // VR_CMP_CONCEPTO_SIZE bytes.
        std::memcpy(key_copy, code.data(), n);
        // Zeroed before the read, so a concept that is not found does not keep the parameter text
        // of the one before.
        std::memset(t->cmp + VR_CMP_CPTO_I, 0, VR_CMP_CPTO_I_SIZE);
        switch (t->db->get_concept(std::string_view(reinterpret_cast<const char *>(key_copy), n), t->cmp)) {
        case dalvora::Get::found: t->concept_found = 1; return set_ok(t);
        // Not found is an answer, so `pending_get` stays empty and the next statement runs.
        case dalvora::Get::not_found: t->concept_found = 0; return set_error(t, dalvora::error_not_found, "");
        case dalvora::Get::failed:
            set_error(t, dalvora::error_read, t->db->message());
            // Kept besides the error itself: dalvora_set_property refuses the next statement with
            // this text, so a caller that ignores the failed get still meets it.
            t->pending_get.say(dalvora::concept_unread_message(
                std::string_view(reinterpret_cast<const char *>(key_copy), n), t->db->message()));
            return;
        }
    } catch (...) {
        // As every failed get: no parameter text of a concept not read.
        std::memset(t->cmp + VR_CMP_CPTO_I, 0, VR_CMP_CPTO_I_SIZE);
        set_error(t, dalvora::error_read, dalvora::out_of_memory);
        t->pending_get.say(dalvora::out_of_memory_reading_concept);
    }
}

void dalvora_set_property(dalvora_file *file, unsigned property, const char *text)
{
    if (!file) return;
    ThreadFiles *t = file->owner;
    if (property != DALVORA_PROP_SQL || file->id != DALVORA_FILE_LIB)
        return set_error(t, dalvora::error_statement, dalvora::property_not_settable);
    if (!t->db) return set_error(t, dalvora::error_not_open, dalvora::no_database_open);
    try {
        // A statement that follows an unread concept is not run. The one before is dropped as
        // well, so access_next cannot go on delivering its rows as if they answered this one.
        if (!t->pending_get.empty()) {
            t->db->drop_statement();
            t->error = dalvora::error_statement;
            t->backend_error.take(t->pending_get);
            return;
        }
        if (t->db->query(text ? text : "")) return set_ok(t);
        set_error(t, dalvora::error_statement, t->db->message());
    } catch (...) {
        // Out of memory halfway through the rows: none of them is handed on.
        t->db->drop_statement();
        set_error(t, dalvora::error_statement, dalvora::out_of_memory);
    }
}

// Returns 0 when LIB holds a new row and 1 when there is none, be it the end of the rows or a
// failure.
static unsigned char access_next(dalvora_access *self)
{
    if (!self) return 1;
    ThreadFiles *t = self->owner;
    if (!t->db) {
        set_error(t, dalvora::error_not_open, dalvora::no_database_open);
        return 1;
    }
    try {
        int r = t->db->next(t->lib);
        if (r > 0) {
            set_ok(t);
            if (t->watcher) t->watcher(t->lib, t->watcher_context);
            return 0;
        }
        // At the end of the rows (0) the error texts are left alone. They are still empty from the
        // last row, or from the statement if it gave no rows, which is how a caller tells the end
        // from a failure.
        if (r < 0) set_error(t, dalvora::error_read, t->db->message());
        return 1;
    } catch (...) {
        set_error(t, dalvora::error_read, dalvora::out_of_memory);
        return 1;
    }
}

static const dalvora_access_ops lib_access_ops = {access_next};

const dalvora_access_ops *dalvora_access_ops_of(dalvora_access *access)
{
    (void)access;
    // One table serves every access, since access_next finds its thread through the access's
    // owner.
    return &lib_access_ops;
}

void dalvora_append(dalvora_file *file) { dalvora_append_first(file, sizeof(ThreadFiles::rru)); }

void dalvora_append_first(dalvora_file *file, size_t length)
{
    if (!file) return;
    ThreadFiles *t = file->owner;
    if (file->id != DALVORA_FILE_RRU) return set_error(t, dalvora::error_write, dalvora::appended_to_rru_only);
    // The length is capped at the record's size, so a larger value writes the whole record and
    // never reads past it.
    switch (t->trace.append(t->rru, length < sizeof t->rru ? length : sizeof t->rru)) {
    case dalvora::Append::written:
    case dalvora::Append::held:
    case dalvora::Append::captured: return set_ok(t);
    case dalvora::Append::not_open: return set_error(t, dalvora::error_not_open, dalvora::no_trace_open);
    case dalvora::Append::failed:
        // The reason comes from the trace, not from the database, though dalvora_backend_error
        // returns both.
        t->error = dalvora::error_write;
        t->backend_error.say(t->trace.error, dalvora::out_of_memory);
        return;
    }
}

const char *dalvora_error(void)
{
    ThreadFiles *t = dalvora::thread_files();
    return t ? t->error : dalvora::error_memory;
}

const char *dalvora_backend_error(void)
{
    ThreadFiles *t = dalvora::thread_files();
    return t ? t->backend_error.c_str() : dalvora::out_of_memory_for_records;
}

}  // extern "C"

