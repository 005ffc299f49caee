// The data library's fixed texts, each spelled once and named by what it
// means: the names of what a file operation failed at, the reasons the
// library's interface gives by itself, what running out of memory says, and
// the words of failures that several of its parts report alike. A text that
// one check alone gives about the value it names stays beside that check.
//
// HOW IT WORKS. A host reads a failure as a text the library owns
// (dalvora_message, dalvora_error, dalvora_backend_error,
// dalvora_trace_error). Saying "out of memory" must not itself need memory,
// so a Message holds either one of the fixed texts below, which costs
// nothing, or words of its own; words that cannot be had for want of memory
// leave the fixed text that says so.
#ifndef VELTRO_DALVORA_MESSAGES_H
#define VELTRO_DALVORA_MESSAGES_H

#include <cstddef>
#include <string>
#include <string_view>

namespace dalvora {

// What a file operation failed at, as dalvora_error() names it (the module's
// stop begins with it).
extern const char *const error_not_open;
extern const char *const error_not_found;
extern const char *const error_statement;
extern const char *const error_read;
extern const char *const error_write;
extern const char *const error_memory;  // the thread's records cannot be had

// Why a host call or a file operation failed, in the library's own words.
extern const char *const no_database_named;
extern const char *const no_database_open;
extern const char *const no_trace_open;
extern const char *const key_of_another_file;
extern const char *const property_not_settable;
extern const char *const appended_to_rru_only;
extern const char *const one_statement_only;  // a text given to LIB holds a second statement
extern const char *const no_postgres_support;
extern const char *const path_not_utf8;         // Windows: a path no file name can be made of
extern const char *const cannot_write_trace;    // followed by the system's words
extern const char *const trace_holds_cut_line;  // likewise
extern const char *const trace_fifo_unread;     // follows cannot_open_trace_message

// Running out of memory: on a get, a statement or a fetch (the back-end's
// words), for the thread's records, in the host calls that bind a thread's
// files, for the concept a failed get leaves the next statement to report,
// and for a trace record.
extern const char *const out_of_memory;
extern const char *const out_of_memory_for_records;
extern const char *const out_of_memory_opening_database;
extern const char *const out_of_memory_creating_database;
extern const char *const out_of_memory_opening_trace;
extern const char *const out_of_memory_reading_concept;
extern const char *const out_of_memory_for_trace;

// The parameter text of a concept does not fit CMP:CPTO_I.
std::string concept_too_long_message(std::string_view concept_code, std::size_t bytes);

// The parameter text of a concept is no text the module can read whole: it
// holds a zero byte (`what` "holds a zero byte") or is binary data.
std::string concept_not_text_message(std::string_view concept_code, std::string_view what);

// CMP holds two codes that are both the concept's code followed by blanks.
std::string concept_ambiguous_message(std::string_view concept_code, std::string_view one, std::string_view other);

// A get on CMP failed (`why`, the back-end's words): the statement on LIB
// that follows fails with this.
std::string concept_unread_message(std::string_view concept_code, std::string_view why);

// A table the database has lacks columns the module reads ("VALOR, MARCA").
std::string table_lacks_columns_message(std::string_view table, std::string_view missing);

// The messages about a target as a whole, naming it without its password.
std::string cannot_open_message(std::string_view target, std::string_view why);
// A database server that gave no answer within `ms` milliseconds.
std::string server_silent_message(int ms);
std::string cannot_create_message(std::string_view target, std::string_view why);
std::string schema_missing_message(std::string_view target);
// Neither table is on the server's search path `path`, though `schemas`
// hold tables of their names.
std::string tables_off_search_path_message(std::string_view target, std::string_view path, std::string_view schemas);

// Why a SQLite database cannot be opened, for the failures whose own words
// ("unable to open database file", "attempt to write a readonly database")
// say neither what is wrong nor what to do. `path` is the file as given.
std::string database_missing_message(std::string_view path);
std::string database_folder_missing_message(std::string_view path, std::string_view folder);
std::string database_folder_unwritable_message(std::string_view path, std::string_view folder,
                                               std::string_view system_words);
std::string hot_journal_message(std::string_view path);
std::string wal_folder_read_only_message(std::string_view path, std::string_view folder);

// A target that looks like a PostgreSQL URI with a slip in its scheme, as
// mistyped_postgres_target() finds it: `shown` and `meant` are without a
// password. `creating`: init, which would otherwise make a file of that name.
std::string mistyped_target_message(std::string_view shown, std::string_view meant, bool creating);

// The trace file cannot be opened; the system's words follow.
std::string cannot_open_trace_message(std::string_view path);

// A message: one of the fixed texts above, or words of its own.
class Message {
public:
    void say(const char *fixed) noexcept
    {
        fixed_ = fixed;
        own_.clear();
    }
    // Words of its own; when they cannot be copied for want of memory, the
    // fixed text `otherwise`.
    void say(std::string_view words, const char *otherwise) noexcept
    {
        try {
            own_.assign(words);
            fixed_ = nullptr;
        } catch (...) {
            say(otherwise);
        }
    }
    void say(std::string &&words) noexcept
    {
        own_ = std::move(words);
        fixed_ = nullptr;
    }
    // The same message; words of its own that cannot be copied leave
    // `otherwise`.
    void say(const Message &same, const char *otherwise) noexcept
    {
        if (same.fixed_)
            say(same.fixed_);
        else
            say(std::string_view(same.own_), otherwise);
    }
    void take(Message &from) noexcept
    {
        fixed_ = from.fixed_;
        own_ = std::move(from.own_);
        from.clear();
    }
    void clear() noexcept { say(""); }
    const char *c_str() const noexcept { return fixed_ ? fixed_ : own_.c_str(); }
    bool empty() const noexcept { return *c_str() == '\0'; }

private:
    const char *fixed_ = "";
    std::string own_;
};

}  // namespace dalvora

#endif
