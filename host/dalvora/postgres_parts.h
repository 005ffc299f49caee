// The pieces of the PostgreSQL back-end and what they share. The back-end
// is one object, Postgres, whose work lies in one file per concern:
//   backend_postgres.cpp     what the module asks of it: the keyed get on CMP,
//                            the statement on LIB, and opening it
//   postgres_session.cpp     the connection, the settings of its transactions,
//                            and the round trips themselves
//   postgres_templates.cpp   the statement on LIB through a template
//   postgres_rows.cpp        a result's rows as CMP and LIB records
//   postgres_batch.cpp       a batch's transaction and its locks
//   postgres_read_ahead.cpp  the loans a batch announces, read at once
//   schema_postgres.cpp      the tables and the index that init makes
// Each file's opening essay says why it works as it does. Private to the
// data library.
#ifndef VELTRO_DALVORA_POSTGRES_PARTS_H
#define VELTRO_DALVORA_POSTGRES_PARTS_H

#include <array>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <libpq-fe.h>

#include <veltro/records.h>

#include "backend.h"
#include "lib_row.h"
#include "statement_template.h"

namespace dalvora {

struct ConnDeleter {
    void operator()(PGconn *c) const { PQfinish(c); }
};
struct ResultDeleter {
    void operator()(PGresult *r) const { PQclear(r); }
};
using Conn = std::unique_ptr<PGconn, ConnDeleter>;
using Result = std::unique_ptr<PGresult, ResultDeleter>;

// ---- The session (postgres_session.cpp) ----

// The client library's message as one line.
std::string one_line(const char *text);

// The statements that begin a transaction with the settings the results
// rely on: one snapshot for all its statements (a batch's), or read
// committed. As a list, for the pipeline; as one text, for the simple
// protocol.
std::vector<std::string> begin_statements(bool one_snapshot);
std::string joined(const std::vector<std::string> &statements);
std::string begin_sql(bool one_snapshot);

// Connects to the URI and checks the session; null and a message naming
// the target without its password when it cannot.
Conn connect_postgres(const std::string &uri, std::string &message);

// The fields of a failed result that decide what is done about it.
struct Failure {
    std::string state;          // SQLSTATE; empty when no result came back
    bool has_position = false;  // the server points at a place in the text
};

// A conflict with the primary's changes on a standby: the statement is
// cancelled and would give its answer on a new snapshot.
inline bool recovery_conflict(const Failure &f) { return f.state == "40001"; }

// ---- The batch (postgres_batch.cpp) ----

// The statements that lock both tables for a batch's transaction before
// its snapshot is taken.
extern const std::vector<std::string> lock_both_statements;

using Record = std::array<unsigned char, VR_LIB_SIZE>;

// Takes one row of a statement's answer, a result of its own (single-row
// mode), which is freed after.
using RowSink = std::function<void(const PGresult *)>;

class Postgres final : public Backend {
public:
    Postgres(Conn c, std::string uri, std::size_t templates);

    Get get_concept(std::string_view key, unsigned char *cmp) override;
    bool query(std::string_view sql) override;
    int next(unsigned char *lib) override;
    bool tables(Tables &found) override;
    void drop_statement() override;
    const std::string &message() const override;
    void begin_batch() override;
    void end_batch() override;
    void prefetch(const LoanKey *keys, std::size_t count) override;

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

    // The face (backend_postgres.cpp).
    const Concept *remembered(std::string_view key) const;
    Get answer(const Concept &c, unsigned char *cmp);
    bool read_concept(std::string_view key, Concept &c);

    // The rows (postgres_rows.cpp).
    //
    // LIB rows read as they come, one result a row: `out` gets the records
    // of one loan after another, its rows from `first`.
    struct Stream {
        std::vector<Record> *out = nullptr;
        int skip = 0;               // leading columns that are not LIB's
        bool columns_read = false;  // columns_ and `missing` are the result's
        std::string missing;        // the LIB columns the result lacks
        // The loan being read: its records from `first`; its rows so far,
        // past the limit too; why they cannot be read.
        std::size_t first = 0, rows = 0;
        std::string why;
    };
    static void concept_of(const PGresult *r, std::string_view key, Concept &c);
    bool fill_record(const PGresult *r, int row, int skip, unsigned char *record, std::string &problem);
    void read_columns(const PGresult *r, Stream &s);
    void start_loan(Stream &s);
    void read_row(const PGresult *r, Stream &s);
    bool end_loan(Stream &s, std::string &why);
    // Runs a statement on LIB that `send` sends, as run() does, its rows
    // read into records_ as they come; its last result, or null.
    Result run_rows(const std::function<int(PGconn *)> &send);
    bool take_rows(const PGresult *r);

    // The templates (postgres_templates.cpp).
    Ran run_template(std::string_view sql);
    Template *find_template(const std::string &text);
    Template *add_template(std::string text);
    bool check_template(Template &t, std::string_view sql);
    void forget(Template &t);

    // The batch (postgres_batch.cpp).
    void forget_batch_reads();
    void keep_transaction();
    bool lock_tables(const PGresult *failed);

    // The read ahead (postgres_read_ahead.cpp).
    static std::string loan_key(std::string_view empleado, std::string_view n_prestamo);
    void read_ahead(const Ahead &ahead);

    // The session (postgres_session.cpp).
    Result run(const std::function<PGresult *(PGconn *)> &call);
    bool usable() const;
    bool answered(PGconn *c);
    [[nodiscard]] PGresult *await(int sent, const RowSink *row = nullptr);
    [[nodiscard]] PGresult *exec(const std::string &sql);
    void settle();
    bool renew();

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
    // The LIB field each column fills of the result being read, and a
    // bytea's bytes: working space of the rows' reading (read_columns,
    // fill_record).
    std::vector<LibColumn> columns_;
    std::string blob_;
    // What run_rows() read of the statement on LIB it ran last, for
    // take_rows().
    Stream statement_;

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

}  // namespace dalvora

#endif
