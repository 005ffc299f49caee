// The data library's fixed texts (messages.h). They stand alone, needing
// neither back-end, so that either back-end builds with them alone.
#include "messages.h"

#include <veltro/records.h>

#include "target_redact.h"

namespace dalvora {

// Words the library's errors, as constant C strings where the text is fixed and as functions where
// it must carry a name, a size or a reason. Each function builds a new std::string from its
// arguments and changes no shared state, so they can be called in any order. Those that report why
// a database file cannot be opened mostly pass their reason to cannot_open_message, which gives
// them one common beginning. A database target goes through redact_target there before it is
// quoted.
const char *const error_not_open = "File not open";
const char *const error_not_found = "Record not found";
const char *const error_statement = "SQL statement failed";
const char *const error_read = "Read failed";
const char *const error_write = "Write failed";
const char *const error_memory = "Out of memory";

// These start in lower case and have no full stop, so that they can follow a colon in a longer
// message as well as stand alone.
const char *const no_database_named = "no database was named";
const char *const no_database_open = "no database is open on this thread";
const char *const no_trace_open = "no trace file is open on this thread";
const char *const key_of_another_file = "the key does not belong to the file";
const char *const property_not_settable = "the property cannot be set on this file";
const char *const appended_to_rru_only = "records are appended to RRU only";
const char *const one_statement_only = "the SQL text holds more than one statement, and only one is run";
const char *const no_postgres_support = "this build has no PostgreSQL support";
const char *const path_not_utf8 = "the path is not UTF-8";
const char *const cannot_write_trace = "cannot write to the trace file";
const char *const trace_holds_cut_line = "the trace file holds a cut line";
// "it" needs a sentence before it that names the trace file, so this text cannot be shown alone.
const char *const trace_fifo_unread = "it is a FIFO that nobody reads";

// Constants need no allocation, so they can still be given when building a std::string would
// itself run out of memory.
const char *const out_of_memory = "out of memory";
const char *const out_of_memory_for_records = "no memory for the thread's records";
const char *const out_of_memory_opening_database = "out of memory opening the database";
const char *const out_of_memory_creating_database = "out of memory creating the database";
const char *const out_of_memory_opening_trace = "out of memory opening the trace file";
const char *const out_of_memory_reading_concept = "the concept could not be read from CMP: out of memory";
const char *const out_of_memory_for_trace = "out of memory holding the trace";

// The size is in bytes, not characters: in UTF-8 an accented letter counts as two. The limit is
// taken from the record's layout, so the text follows a change of the field's size.
std::string concept_too_long_message(std::string_view concept_code, std::size_t bytes)
{
    return "the parameter text of concept \"" + std::string(concept_code) + "\" is " + std::to_string(bytes) +
           " bytes long, and CMP:CPTO_I holds at most " + std::to_string(VR_CMP_CPTO_I_SIZE);
}

// `what` must be a verb phrase, as it follows the quoted code directly: "has a zero byte" gives:
// the parameter text of concept "P01" has a zero byte, and the module would not read it whole.
std::string concept_not_text_message(std::string_view concept_code, std::string_view what)
{
    return "the parameter text of concept \"" + std::string(concept_code) + "\" " + std::string(what) +
           ", and the module would not read it whole";
}

// The quotes make the difference visible: "P01" and "P01 " would look the same without them.
std::string concept_ambiguous_message(std::string_view concept_code, std::string_view one, std::string_view other)
{
    return "the codes \"" + std::string(one) + "\" and \"" + std::string(other) +
           "\" of CMP differ only in trailing blanks: either could be the concept \"" + std::string(concept_code) +
           "\"";
}

std::string concept_unread_message(std::string_view concept_code, std::string_view why)
{
    return "the concept \"" + std::string(concept_code) + "\" could not be read from CMP: " + std::string(why);
}

// `missing` is a ready list of names such as "VALOR, MARCA", the form lib_missing_columns gives.
std::string table_lacks_columns_message(std::string_view table, std::string_view missing)
{
    return "the table " + std::string(table) + " lacks the column(s) " + std::string(missing) +
           " that the module reads";
}

std::string server_silent_message(int ms)
{
    return "the server gave no answer within " + std::to_string(ms) +
           " ms (VELTRO_PG_STATEMENT_TIMEOUT_MS), so the connection was given up";
}

// Only `target` is redacted; `why` is added exactly as given, so whatever a caller puts in it will
// be shown.
std::string cannot_open_message(std::string_view target, std::string_view why)
{
    return "cannot open database \"" + redact_target(target) + "\": " + std::string(why);
}

std::string cannot_create_message(std::string_view target, std::string_view why)
{
    return "cannot create the tables in \"" + redact_target(target) + "\": " + std::string(why);
}

// The wording holds only when both tables are absent; a table that exists but is incomplete is
// table_lacks_columns_message's case.
std::string schema_missing_message(std::string_view target)
{
    return "the database \"" + redact_target(target) +
           "\" is not a payroll database: it has neither of the tables CMP and LIB";
}

namespace {

// A path as a command line may take it unquoted in a hint.
bool plain_path(std::string_view path)
{
    // An empty path would leave the command without its argument, and one that starts with '-'
    // would be taken for an option.
    if (path.empty() || path[0] == '-') return false;
    // One character outside the list is enough to refuse the path: "data/pay.db" passes, "my
    // pay.db" does not because of its blank. Backslashes, quotes, '$' and bytes beyond ASCII are
    // refused too.
    for (char c : path)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              std::string_view("._/-+,@%").find(c) != std::string_view::npos))
            return false;
    return true;
}

}  // namespace

std::string database_missing_message(std::string_view path)
{
    // For "pay.db" the hint is a command to copy, 'veltro init pay.db'. For "my pay.db" it is only
    // 'veltro init' on it, and the path is read from the message's beginning.
    const std::string init = plain_path(path) ? "'veltro init " + std::string(path) + "'" : "'veltro init' on it";
    return cannot_open_message(path, "there is no such file; " + init + " makes a new payroll database");
}

std::string database_folder_missing_message(std::string_view path, std::string_view folder)
{
    return cannot_open_message(path, "there is no folder \"" + std::string(folder) + "\" to make it in");
}

std::string database_folder_unwritable_message(std::string_view path, std::string_view folder,
                                               std::string_view system_words)
{
    return cannot_open_message(path, "the folder \"" + std::string(folder) +
                                         "\" cannot be written to make it in: " + std::string(system_words));
}

// SQLite names the rollback journal after the database file with "-journal" added. It holds the
// pages as they were before the write, so without it a half-done write can no longer be undone.
std::string hot_journal_message(std::string_view path)
{
    return cannot_open_message(
        path, "a writer that did not finish left its journal \"" + std::string(path) +
                  "-journal\", and the database cannot be read until that write is rolled back: open it once with "
                  "write access to the file and its folder (as 'veltro init' does), which rolls it back; deleting "
                  "the journal instead would leave the database damaged");
}

// In WAL mode even a reader normally uses the shared index in "-shm", which is why reading can
// need a writable folder. Changing the journal mode writes to the database, so it must be done
// where that is possible.
std::string wal_folder_read_only_message(std::string_view path, std::string_view folder)
{
    return cannot_open_message(
        path, "the database is in WAL mode, and a reader needs its files \"" + std::string(path) + "-wal\" and \"" +
                  std::string(path) + "-shm\", which cannot be made or written in the folder \"" +
                  std::string(folder) +
                  "\": let this process write the folder, or have the database set to another journal mode where it "
                  "can be written (PRAGMA journal_mode = DELETE)");
}

std::string mistyped_target_message(std::string_view shown, std::string_view meant, bool creating)
{
    std::string out = "cannot open database \"" + std::string(shown) + "\": ";
    // When creating, nothing has failed yet: the name would simply become a file, so the text
    // warns of that. Otherwise a missing file is the reason.
    out += creating ? "it would be made as a file of that name, but a PostgreSQL target begins with \"postgresql://\""
                    : "there is no such file, and a PostgreSQL target begins with \"postgresql://\"";
    out += ": did you mean \"" + std::string(meant) + "\"?";
    // Where the name is a file's in the folder, "./" keeps it one.
    if (creating && shown.find('/') == std::string_view::npos) out += " (a file of that name is made when it is given as \"./" + std::string(shown) + "\")";
    return out;
}

// `path` and `schemas` are put in as given, `schemas` right after the word "schema". A search path
// set with ALTER ROLE takes effect only in sessions started afterwards.
std::string tables_off_search_path_message(std::string_view target, std::string_view path, std::string_view schemas)
{
    return "the tables CMP and LIB of the database \"" + redact_target(target) +
           "\" were not found on its search path (" + std::string(path) + "); schema " + std::string(schemas) +
           " holds tables of their names: put it on the user's search path (ALTER ROLE ... SET search_path)";
}

std::string cannot_open_trace_message(std::string_view path)
{
    return "cannot open trace file \"" + redact_target(path) + "\" for appending";
}

}  // namespace dalvora
