// The PostgreSQL back-end's statement on LIB through a template.
//
// HOW IT WORKS
//
// The statement on LIB goes through a template (statement_template.h), its
// literals bound as parameters, so that loans of one shape share one text.
// The first time a shape of text is seen, the server must confirm that the
// template gives what the text gives: it prepares with one parameter for
// each literal, and the text itself prepares with the same columns (a
// literal where the server refuses a parameter, or takes a parameter where
// it refuses a literal, as in ORDER BY 'x', leaves the shape to its text).
// When the template fails for any reason the text might not share, the text
// is run as it stands and decides.
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include <libpq-fe.h>

#include "postgres_parts.h"
#include "statement_template.h"

namespace dalvora {

namespace {

// Failures of a template that the text run as it stands would meet alike: a
// lost connection, a wait for a lock, a cancelled statement, a server going
// down, a conflict with recovery. Any other failure leaves it to the text
// to fail or not.
bool the_text_fails_alike(const Failure &f)
{
    return f.state.empty() || f.state.compare(0, 2, "08") == 0 || f.state.compare(0, 2, "57") == 0 ||
           f.state == "55P03" || recovery_conflict(f);
}

}  // namespace

// Runs template_ with its literals bound as parameters. rows: the statement's
// rows are taken (or it failed as the text would have, message_ set);
// as_text: the text must decide.
Postgres::Ran Postgres::run_template(std::string_view sql)
{
    std::string text;
    for (size_t i = 0, k = 0; i < template_.text.size(); ++i) {
        // Appended in two steps: GCC 12 at -O3 takes "$" + a temporary for
        // an overlapping copy (-Wrestrict).
        if (template_.text[i] == '?') {
            text += '$';
            text += std::to_string(++k);
        } else {
            text += template_.text[i];
        }
    }
    Template *t = find_template(text);
    if (!t) {
        t = add_template(std::move(text));
        if (!check_template(*t, sql)) {
            forget(*t);
            return Ran::failed;
        }
    }
    if (!t->usable) return Ran::as_text;
    values_.clear();
    for (size_t i = 0; i < template_.count; ++i) {
        values_.append(template_.value(i));
        values_ += '\0';  // values are texts, and the module's texts hold no zero byte
    }
    std::vector<const char *> params;
    for (size_t i = 0, at = 0; i < template_.count; ++i) {
        params.push_back(values_.c_str() + at);
        at += template_.value(i).size() + 1;
    }
    const int n = static_cast<int>(params.size());
    Result r = run_rows(
        [&](PGconn *c) { return PQsendQueryParams(c, t->text.c_str(), n, nullptr, params.data(), nullptr, nullptr, 0); });
    if (r) {
        t->used = ++uses_;
        return take_rows(r.get()) ? Ran::rows : Ran::failed;
    }
    if (the_text_fails_alike(failure_)) return Ran::failed;
    forget(*t);
    return Ran::as_text;
}

Postgres::Template *Postgres::find_template(const std::string &text)
{
    for (Template &t : templates_)
        if (t.used != 0 && t.text == text) return &t;
    return nullptr;
}

Postgres::Template *Postgres::add_template(std::string text)
{
    Template *slot = &template_slot(templates_, limit_, [&](Template &t) { forget(t); });
    slot->text = std::move(text);
    slot->used = ++uses_;
    return slot;
}

// Whether the template gives what its text gives: it must prepare with
// one parameter for each literal, and the text itself must prepare with
// the same columns (the server takes a literal in some places where it
// refuses a parameter, and the other way round: ORDER BY 'x'). False
// only when the server could not say, with message_ set.
bool Postgres::check_template(Template &t, std::string_view sql)
{
    t.usable = false;
    const int n = static_cast<int>(template_.count);
    // Each described as soon as it is prepared, in one transaction: the
    // unnamed statement lives only until the next one, and a pooler may
    // hand the next transaction another server session.
    const auto described = [&](const char *text, int params) {
        return run([&](PGconn *c) {
            Result prepared(await(PQsendPrepare(c, "", text, params, nullptr)));
            if (PQresultStatus(prepared.get()) != PGRES_COMMAND_OK) return prepared.release();
            return await(PQsendDescribePrepared(c, ""));
        });
    };
    Result own_columns = described(t.text.c_str(), n);
    if (!own_columns) return !the_text_fails_alike(failure_);
    const std::string text(sql);
    Result their_columns = described(text.c_str(), 0);
    if (!their_columns) return !the_text_fails_alike(failure_);
    const PGresult *a = own_columns.get(), *b = their_columns.get();
    bool same = PQnparams(a) == n && PQnparams(b) == 0 && PQnfields(a) == PQnfields(b);
    for (int i = 0; same && i < PQnfields(a); ++i)
        same = PQftype(a, i) == PQftype(b, i) && std::strcmp(PQfname(a, i), PQfname(b, i)) == 0;
    t.usable = same;
    return true;
}

void Postgres::forget(Template &t) { t = Template(); }

}  // namespace dalvora
