// The PostgreSQL back-end: CMP and LIB as tables of a database server.
//
// HOW IT WORKS
//
// This file is what the module asks of the back-end: the keyed get, the
// statement on LIB and its rows. Its session (postgres_session.cpp) holds
// the connection and runs every statement in a transaction with the
// settings the results rely on; the other pieces are listed in
// postgres_parts.h.
//
// The keyed get on CMP binds the code as a parameter. Codes compare as texts
// that ignore trailing blanks: the get finds the code itself through the
// primary key, and a code stored with trailing blanks ('PB  ') through a
// second look at CMP, which holds few rows. Two such rows for one code, or a
// parameter text longer than CMP:CPTO_I, fail the get: neither is ever cut
// down to one of them.
//
// The statement on LIB is sent as the module built it, as one statement (the
// extended protocol takes no second one, and a text holding one is refused
// in this library's words), and its rows are fetched whole before the call
// returns (postgres_rows.cpp).
//
// Every statement costs a round trip to the server, which is most of what a
// call costs; so the back-end saves statements where that changes nothing:
// the statement on LIB goes through a template, its literals bound as
// parameters, so that loans of one shape share one text
// (postgres_templates.cpp); a batch is one transaction, and a concept read in
// it serves its later calls (postgres_batch.cpp); and the loans a host
// announces for its batch are read at once, so that a later statement that
// is exactly the module's for one of them is answered from those rows
// (postgres_read_ahead.cpp).
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include <libpq-fe.h>

#include <veltro/records.h>

#include "backend.h"
#include "backend_postgres.h"
#include "module_statement.h"
#include "postgres_parts.h"
#include "statement_template.h"

namespace dalvora {

namespace {

// A message without the place in the statement's text that the server
// points at (" at character 15").
std::string without_position(std::string message)
{
    const size_t at = message.rfind(" at character ");
    if (at == std::string::npos) return message;
    const size_t digits = at + std::strlen(" at character ");
    if (digits == message.size() || message.find_first_not_of("0123456789", digits) != std::string::npos)
        return message;
    message.resize(at);
    return message;
}

// The server refuses a second statement in an extended-protocol text with a
// syntax error that points nowhere; its words ("cannot insert multiple
// commands into a prepared statement") speak of something the host never
// did.
bool second_statement(const Failure &f, std::string_view sql)
{
    return f.state == "42601" && !f.has_position && sql.find(';') != std::string_view::npos;
}

// CMP and LIB as the module's unquoted names find them on the connection's
// search path; the path; and the schemas where tables of those names stand
// that the path does not reach, to say so when it finds neither.
const char *const tables_sql =
    "SELECT to_regclass('cmp') IS NOT NULL, to_regclass('lib') IS NOT NULL, current_setting('search_path'), "
    "coalesce((SELECT string_agg(DISTINCT n.nspname, ', ') FROM pg_class c JOIN pg_namespace n ON n.oid = "
    "c.relnamespace WHERE c.relname IN ('cmp', 'lib') AND c.relkind IN ('r', 'p', 'v', 'm', 'f') "
    "AND n.nspname NOT LIKE 'pg\\_%' AND n.nspname <> 'information_schema'), '')";

}  // namespace

Get Postgres::get_concept(std::string_view key, unsigned char *cmp)
{
    if (in_batch_) keep_transaction();
    if (const Concept *c = remembered(key)) return answer(*c, cmp);
    Concept c;
    if (!read_concept(key, c)) return Get::failed;
    if (in_batch_ && PQtransactionStatus(conn_.get()) == PQTRANS_INTRANS) concepts_.push_back(c);
    return answer(c, cmp);
}

bool Postgres::query(std::string_view sql)
{
    drop_statement();
    if (in_batch_) keep_transaction();
    if (!loans_.empty() && module_statement_loan(sql, empleado_, n_prestamo_)) {
        auto it = loans_.find(loan_key(empleado_, n_prestamo_));
        if (it != loans_.end()) {
            if (!it->second.error.empty()) {
                message_ = it->second.error;
                return false;
            }
            source_ = &loan_rows_;
            row_ = it->second.first;
            end_ = it->second.first + it->second.count;
            return true;
        }
    }
    if (limit_ > 0 && make_template(sql, template_)) {
        switch (run_template(sql)) {
        case Ran::rows: return true;
        case Ran::failed: return false;
        case Ran::as_text: break;
        }
    }
    std::string text(sql);
    Result r = run_rows(
        [&](PGconn *c) { return PQsendQueryParams(c, text.c_str(), 0, nullptr, nullptr, nullptr, nullptr, 0); });
    if (!r) {
        if (second_statement(failure_, sql)) message_ = one_statement_only;
        return false;
    }
    return take_rows(r.get());
}

int Postgres::next(unsigned char *lib)
{
    if (!source_ || row_ >= end_) {
        drop_statement();
        return 0;
    }
    std::memcpy(lib, (*source_)[row_].data(), VR_LIB_SIZE);
    ++row_;
    return 1;
}

bool Postgres::tables(Tables &found)
{
    // The names as the module's unquoted statement finds them, on the
    // connection's search path.
    Result r = run([&](PGconn *c) { return await(PQsendQuery(c, tables_sql)); });
    if (!r) return false;
    const bool one = PQntuples(r.get()) == 1 && PQnfields(r.get()) == 4;
    found.cmp = one && std::strcmp(PQgetvalue(r.get(), 0, 0), "t") == 0;
    found.lib = one && std::strcmp(PQgetvalue(r.get(), 0, 1), "t") == 0;
    if (one) found.search_path = PQgetvalue(r.get(), 0, 2);
    if (one) found.elsewhere = PQgetvalue(r.get(), 0, 3);
    return true;
}

void Postgres::drop_statement()
{
    source_ = nullptr;
    row_ = end_ = 0;
}

const std::string &Postgres::message() const { return message_; }

const Postgres::Concept *Postgres::remembered(std::string_view key) const
{
    for (const Concept &c : concepts_)
        if (c.key == key) return &c;
    return nullptr;
}

Get Postgres::answer(const Concept &c, unsigned char *cmp)
{
    if (c.result == Get::found && !c.text.empty()) std::memcpy(cmp + VR_CMP_CPTO_I, c.text.data(), c.text.size());
    if (c.result == Get::failed) message_ = c.message;
    return c.result;
}

// Reads a concept on the server; false, with message_ set, when the
// server could not say.
bool Postgres::read_concept(std::string_view key, Concept &c)
{
    std::string k(key);
    const char *params[1] = {k.c_str()};
    Result r = run([&](PGconn *conn) {
        return await(PQsendQueryParams(conn, get_sql, 1, nullptr, params, nullptr, nullptr, 0));
    });
    if (r) {
        concept_of(r.get(), key, c);
        return true;
    }
    // A place in the get's text, which is this library's own, tells
    // the host nothing.
    message_ = without_position(message_);
    return false;
}

std::unique_ptr<Backend> open_postgres_keeping(const std::string &uri, std::string &message, std::size_t templates)
{
    if (std::string why = statement_bound_problem(); !why.empty()) {
        message = cannot_open_message(uri, why);
        return nullptr;
    }
    Conn c = connect_postgres(uri, message);
    if (!c) return nullptr;
    return std::make_unique<Postgres>(std::move(c), uri, templates);
}

std::unique_ptr<Backend> open_postgres(const std::string &uri, std::string &message)
{
    // The module sends one shape of statement; a few more leave room for
    // other hosts.
    return open_postgres_keeping(uri, message, 16);
}

}  // namespace dalvora
