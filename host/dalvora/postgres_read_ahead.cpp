// The PostgreSQL back-end's read ahead: the loans a batch announces, read in
// one round trip.
//
// HOW IT WORKS
//
// The loans a host announces for its batch (prefetch) are read at once:
// their concepts' gets and one statement for all their rows are sent one
// after the other without waiting for the answers (the client library's
// pipeline), in the batch's transaction: one round trip for the batch. A
// later statement whose text is exactly the module's for an announced loan
// (module_statement.h) is answered from those rows; any other text runs as
// usual. The rows are selected by comparing texts, which selects what the
// module's literals select only when EMPLEADO and N_PRESTAMO are texts; the
// same round trip asks the server, and where they are not (CHAR(n), whose
// trailing blanks do not count, or any other type), what was read is
// dropped. A loan whose rows cannot be read fails its own call with the
// words its statement would have; when the reading itself fails, nothing of
// it is kept and each call reads its own. A loan's rows come in FECHA order;
// payments of one date come in the order the server gives, which the
// statement leaves open too. What was read belongs to the batch's
// transaction, and goes with it (postgres_batch.cpp).
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include <libpq-fe.h>

#include "lib_row.h"
#include "postgres_parts.h"

namespace dalvora {

namespace {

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

// Whether the values of LIB compare as texts do: only then does comparing
// them with texts select what the module's literals select.
const char *const loans_compare_as_texts =
    "SELECT count(*) = 2 FROM pg_attribute WHERE attrelid = to_regclass('lib') "
    "AND attname IN ('empleado', 'n_prestamo') AND NOT attisdropped AND atttypid IN ('text'::regtype, 'varchar'::regtype)";

}  // namespace

void Postgres::prefetch(const LoanKey *keys, std::size_t count)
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

std::string Postgres::loan_key(std::string_view empleado, std::string_view n_prestamo)
{
    std::string k(empleado);
    k += '\0';  // never part of a text the module sends
    k += n_prestamo;
    return k;
}

// Reads the concepts and loans of `ahead` in one round trip: the gets and
// the loans' statement are sent one after the other without waiting, in
// the batch's transaction. What fails is not remembered, and its calls
// read as usual.
void Postgres::read_ahead(const Ahead &ahead)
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
    // The loans' rows come one result a row, each filed as it comes under
    // its loan (`read`, in the order of ahead.loans), its records appended
    // to loan_rows_; what was there before (`kept`) is all that stays when
    // the reading fails.
    const int loans_at = ahead.loans.empty() ? -1 : expected - 2;
    const std::size_t kept = loan_rows_.size();
    std::vector<Loan> read(ahead.loans.size());
    Stream s;
    s.out = &loan_rows_;
    s.skip = 1;
    std::size_t current = 0;  // the loan being read, by its place in the arrays (from 1)
    bool as_asked = true;
    const auto end_current = [&] {
        if (current == 0) return;
        Loan &loan = read[current - 1];
        if (end_loan(s, loan.error)) {
            loan.first = s.first;
            loan.count = loan_rows_.size() - s.first;
        }
    };
    const auto take_row = [&](const PGresult *r) {
        // The rows of one loan follow each other.
        const long i = std::strtol(PQgetvalue(r, 0, 0), nullptr, 10);
        if (i < 1 || static_cast<size_t>(i) > read.size() || static_cast<size_t>(i) < current) {
            as_asked = false;  // not the answer asked for
            return;
        }
        if (static_cast<size_t>(i) != current) {
            end_current();
            current = static_cast<size_t>(i);
            start_loan(s);
        }
        read_row(r, s);
    };
    // Every other result, in the order sent; each is followed by a null.
    std::vector<Result> results;
    bool ok = sent;
    int finished = 0;  // statements whose results have all come
    if (sent && loans_at == 0 && !PQsetSingleRowMode(c)) ok = false;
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
            // The loans' statement is next: single rows are asked for before
            // its answer is read, as the client library wants.
            if (++finished == loans_at && !PQsetSingleRowMode(c)) ok = false;
            continue;
        }
        const ExecStatusType st = PQresultStatus(r.get());
        if (st == PGRES_PIPELINE_SYNC) break;
        if (st == PGRES_SINGLE_TUPLE) {
            if (as_asked) take_row(r.get());
            continue;
        }
        ok = ok && (st == PGRES_TUPLES_OK || st == PGRES_COMMAND_OK);
        results.push_back(std::move(r));
    }
    end_current();
    const auto give_up = [&] { loan_rows_.resize(kept); };
    if (silent_) {
        give_up();
        return;
    }
    if (!PQexitPipelineMode(c)) {
        // Left in an unknown state: the next statement makes the
        // connection anew.
        silent_ = true;
        give_up();
        return;
    }
    if (!ok || static_cast<int>(results.size()) != expected) {
        give_up();
        return;
    }
    size_t at = beginning.size();
    for (const std::string &code : ahead.codes) {
        Concept concept_read;
        concept_of(results[at++].get(), code, concept_read);
        concepts_.push_back(std::move(concept_read));
    }
    if (ahead.loans.empty()) return;
    const PGresult *rows = results[at].get(), *texts = results[at + 1].get();
    if (!as_asked || PQntuples(texts) != 1 || std::strcmp(PQgetvalue(texts, 0, 0), "t") != 0) {
        give_up();
        return;
    }
    // A loan without rows still needs the columns its statement would have;
    // the loans' last result holds them.
    read_columns(rows, s);
    for (Loan &loan : read)
        if (loan.error.empty() && !s.missing.empty()) loan.error = lib_columns_error(s.missing);
    for (size_t k = 0; k < read.size(); ++k) loans_.emplace(ahead.loans[k], std::move(read[k]));
}

}  // namespace dalvora
