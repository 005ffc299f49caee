// The PostgreSQL back-end's results as the module's records.
//
// HOW IT WORKS
//
// A statement's rows are fetched whole before the call returns: a loan has
// few rows, and a failure anywhere in them, a lost connection among others,
// is then the statement's failure, which the module reports, and never a
// short list of rows that would quietly change the installment. A result
// without one of the columns the module reads fails too, naming it.
//
// The rows come one result a row (the client library's single-row mode) and
// are made records as they come, so that a loan of more rows than
// lib_rows_limit takes no more memory than the limit allows: its records
// stop there, and the rest of its rows are taken from the connection and
// dropped, until its statement ends and fails naming the loan. One row at a
// time costs no more than a result of all of them, which the client library
// would grow as the rows come.
#include <charconv>
#include <cmath>
#include <cstring>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <libpq-fe.h>

#include <veltro/records.h>

#include "lib_row.h"
#include "postgres_parts.h"

namespace dalvora {

namespace {

// The type numbers of the server's built-in types (pg_type.oid), which
// never change.
constexpr Oid int8_oid = 20, int2_oid = 21, int4_oid = 23, float4_oid = 700, float8_oid = 701,
              numeric_oid = 1700, bytea_oid = 17;

// A result column's value. The server sends every value as text; only
// the columns of its number types hold numbers, so that a text or a
// money column is never read as some amount it only resembles.
StoredValue stored_value(const PGresult *r, int row, int c)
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
bool unescape(std::string_view text, std::string &out)
{
    std::string z(text);
    size_t n = 0;
    unsigned char *bytes = PQunescapeBytea(reinterpret_cast<const unsigned char *>(z.c_str()), &n);
    if (!bytes) return false;
    out.assign(reinterpret_cast<const char *>(bytes), n);
    PQfreemem(bytes);
    return true;
}

}  // namespace

// What a get's rows say of the concept.
void Postgres::concept_of(const PGresult *r, std::string_view key, Concept &c)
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

// Fills `record` from row `row` of `r`, whose LIB columns start at `skip`
// and fill columns_.
bool Postgres::fill_record(const PGresult *r, int row, int skip, unsigned char *record, std::string &problem)
{
    auto value_of = [&](std::size_t i, LibColumn) {
        StoredValue v = stored_value(r, row, skip + static_cast<int>(i));
        // The server sends a bytea as hex text: its bytes are what count.
        if (v.kind == StoredValue::blob_value && unescape(v.text, blob_)) v.text = blob_;
        return v;
    };
    return lib_fill_row(record, columns_, value_of, problem);
}

void Postgres::read_columns(const PGresult *r, Stream &s)
{
    if (s.columns_read) return;
    s.columns_read = true;
    columns_.clear();
    for (int i = s.skip; i < PQnfields(r); ++i) columns_.push_back(lib_column(PQfname(r, i)));
    s.missing = lib_missing_columns(columns_);
}

void Postgres::start_loan(Stream &s)
{
    s.first = s.out->size();
    s.rows = 0;
    s.why.clear();
}

// One row of the loan being read, the only row of `r`. A result without a
// column the module reads makes no record; nor does a row after one that
// cannot be read. The row past the limit names the loan in the loan's
// failure, which then wins over any other of its rows: a loan that big
// fails for its size, as when its rows were judged all at once.
void Postgres::read_row(const PGresult *r, Stream &s)
{
    read_columns(r, s);
    if (!s.missing.empty()) return;
    const std::size_t index = s.rows++;
    if (index > lib_rows_limit) return;
    if (index == lib_rows_limit) {
        Record past;
        std::string unread;
        fill_record(r, 0, s.skip, past.data(), unread);
        s.why = lib_too_many_rows_error(past.data());
        return;
    }
    if (s.why.empty() && !fill_record(r, 0, s.skip, s.out->emplace_back().data(), s.why)) s.out->pop_back();
}

// Ends the loan being read: false, with `why` set and its records taken
// back, when its rows cannot be read.
bool Postgres::end_loan(Stream &s, std::string &why)
{
    if (!s.missing.empty()) why = lib_columns_error(s.missing);
    else if (!s.why.empty()) why = s.why;
    else return true;
    s.out->resize(s.first);
    return false;
}

Result Postgres::run_rows(const std::function<int(PGconn *)> &send)
{
    const RowSink row = [&](const PGresult *one) { read_row(one, statement_); };
    return run([&](PGconn *c) {
        // Tried again, the statement starts over.
        records_.clear();
        statement_ = Stream();
        statement_.out = &records_;
        return await(send(c), &row);
    });
}

// Takes the rows run_rows() read, `r` being the statement's last result: a
// row that cannot be read fails the statement instead of ending the list of
// payments early.
bool Postgres::take_rows(const PGresult *r)
{
    // A blank statement gives no rows; one that gives no columns at all
    // (a SET, a BEGIN) lacks every LIB column, as on SQLite.
    if (PQresultStatus(r) == PGRES_EMPTY_QUERY) return true;
    if (PQresultStatus(r) != PGRES_TUPLES_OK) {
        message_ = lib_columns_error(lib_missing_columns({}));
        return false;
    }
    // The last result holds the columns, also when no row came.
    read_columns(r, statement_);
    if (!end_loan(statement_, message_)) return false;
    source_ = &records_;
    row_ = 0;
    end_ = records_.size();
    return true;
}

}  // namespace dalvora
