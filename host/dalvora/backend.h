// The file layer behind CMP and LIB: one connection to one database.
//
// A back-end serves the two operations the module needs of the tables, the
// keyed get on CMP and a statement on LIB. The statement's rows are read
// whole when it runs, so that a failure anywhere among them fails the
// statement, and are then handed out one by one. Every thread owns its
// back-end; none is ever shared.
#ifndef VELTRO_DALVORA_BACKEND_H
#define VELTRO_DALVORA_BACKEND_H

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "messages.h"

namespace dalvora {

enum class Get { found, not_found, failed };

// A loan that a coming call of the batch will ask for, as that call holds
// it: the concept's code without its trailing blanks.
struct LoanKey {
    std::string_view empleado, n_prestamo, concepto;
};

class Backend {
public:
    virtual ~Backend() = default;

    // Loads CPTO_I of the concept whose code is `key` into CMP:RECORD (the
    // record is already clear).
    virtual Get get_concept(std::string_view key, unsigned char *cmp_record) = 0;

    // Runs a statement on LIB and reads all of its rows; false when the
    // database refused it, failed while reading, or gave a row the module
    // cannot read.
    virtual bool query(std::string_view sql) = 0;

    // Loads the next row of the last statement into LIB:RECORD. 1: a row was
    // loaded; 0: no more rows; -1: reading failed (the back-ends that read
    // the rows whole at the statement never do).
    virtual int next(unsigned char *lib_record) = 0;

    // Which of the tables CMP and LIB the database has. False and a message
    // when that cannot be found out.
    struct Tables {
        bool cmp = false, lib = false;
        // A server's: the search path the names were looked up on, and the
        // schemas ("a, b") that hold a table of either name off it.
        std::string search_path, elsewhere;
    };
    virtual bool tables(Tables &found) = 0;

    // Ends the last statement's rows without running another: next()
    // then loads no row.
    virtual void drop_statement() = 0;

    // The database's own message for the last failure.
    virtual const std::string &message() const = 0;

    // A batch of calls: the reads between the two see one state of the
    // database, taken once (dalvora_begin_batch). A back-end with nothing to
    // gain ignores them.
    virtual void begin_batch() {}
    virtual void end_batch() {}

    // Inside a batch: the loans its coming calls will ask for, so that a
    // back-end whose every statement costs a round trip can read them at
    // once (dalvora_prefetch). It changes no result; a back-end with nothing
    // to gain ignores it.
    virtual void prefetch(const LoanKey *keys, std::size_t count)
    {
        (void)keys;
        (void)count;
    }
};

// Opens the database a target names: a "postgresql://" or "postgres://" URI,
// or else a SQLite file path. Null and a message when it cannot be opened.
std::unique_ptr<Backend> open_backend(std::string_view target, std::string &message);

// Creates whatever of the schema the target lacks. False and a message when
// it cannot.
bool create_schema(std::string_view target, std::string &message);

// The back-ends themselves.
std::unique_ptr<Backend> open_sqlite(const std::string &path, std::string &message);
bool create_sqlite_schema(const std::string &path, std::string &message);
std::unique_ptr<Backend> open_postgres(const std::string &uri, std::string &message);
bool create_postgres_schema(const std::string &uri, std::string &message);

// A PostgreSQL target: a postgresql:// (or postgres://) URI, or the client
// library's keyword form ("host=db dbname=payroll").
bool is_postgres_target(std::string_view target);
bool is_postgres_uri(std::string_view target);
bool is_postgres_keywords(std::string_view target);

// A target that is no PostgreSQL one, but for a slip in its scheme
// ("postgres//h/db", "postgresql:/h/db"): the URI it most likely meant,
// without its password, and in `shown` the target as typed, without it too.
// Empty for any other target.
std::string mistyped_postgres_target(std::string_view target, std::string &shown);

// How long a statement waits for a lock that a writer holds: 5000 ms, or as
// many as VELTRO_BUSY_TIMEOUT_MS says (0 to 600000).
int busy_timeout_ms();
// How long a statement on a database server may take before it fails:
// 60000 ms, or as many as VELTRO_PG_STATEMENT_TIMEOUT_MS says (1 to
// 3600000). Past it the connection is given up: the server may not be
// answering at all.
int statement_bound_ms();
// Why VELTRO_PG_STATEMENT_TIMEOUT_MS is not a wait, or "" when it is one or
// unset.
std::string statement_bound_problem();
// Why VELTRO_BUSY_TIMEOUT_MS is not a wait, or "" when it is one or unset.
std::string busy_timeout_problem();

}  // namespace dalvora

#endif
