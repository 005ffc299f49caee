// The PostgreSQL back-end's batch: one transaction for all its calls, and
// the locks that keep its tables as its snapshot saw them.
//
// HOW IT WORKS
//
// A batch (begin_batch/end_batch) is one read-only transaction, REPEATABLE
// READ: one snapshot of the database for all its calls. A concept read in it
// serves the batch's later calls. It begins by locking CMP and LIB against a
// rewrite until it ends (lock_tables), in the same round trip.
//
// A failure on the server ends the batch's transaction there; the next
// statement begins another, and what was read in the old one is forgotten.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include <libpq-fe.h>

#include "postgres_parts.h"

namespace dalvora {

// A batch's transaction, its tables locked before its snapshot is taken
// (lock_tables); the savepoint lets a failed lock be taken back without
// ending the transaction.
const std::vector<std::string> lock_both_statements = {
    "SAVEPOINT veltro_tables", "LOCK TABLE CMP, LIB IN ACCESS SHARE MODE", "RELEASE SAVEPOINT veltro_tables"};

namespace {

// One table at a time, when both at once could not be had (lock_tables),
// and the lock taken back.
const char *const lock_table_sql[] = {
    "SAVEPOINT veltro_tables; LOCK TABLE CMP IN ACCESS SHARE MODE; RELEASE SAVEPOINT veltro_tables",
    "SAVEPOINT veltro_tables; LOCK TABLE LIB IN ACCESS SHARE MODE; RELEASE SAVEPOINT veltro_tables",
};
const char *const unlock_sql = "ROLLBACK TO SAVEPOINT veltro_tables; RELEASE SAVEPOINT veltro_tables";

}  // namespace

void Postgres::begin_batch()
{
    if (in_batch_) return;
    drop_statement();
    in_batch_ = true;
    unlocked_batch_ = false;
    // Its transaction begins with its first statement, or with its
    // read ahead, in the same round trip.
}

void Postgres::end_batch()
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

void Postgres::forget_batch_reads()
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
void Postgres::keep_transaction()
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
bool Postgres::lock_tables(const PGresult *failed)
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

}  // namespace dalvora
