#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#ifdef VELTRO_WITH_POSTGRES
#include <libpq-fe.h>
#endif

#include "backend.h"
#include "messages.h"
#include "target_redact.h"

namespace dalvora {

bool is_postgres_uri(std::string_view target)
{
    return target.substr(0, 13) == "postgresql://" || target.substr(0, 11) == "postgres://";
}

// A text that opens with one of the client library's connection keywords
// and an '=' ("host=db dbname=payroll") is its other form of a target. Taken
// as a file name, it would be opened, or made by init, under a name that may
// hold a password; a file name such as "run=3/payroll.db" names no keyword.
// Without the PostgreSQL back-end there is no such form.
bool is_postgres_keywords(std::string_view target)
{
#ifdef VELTRO_WITH_POSTGRES
    const char *const blanks = " \t\n\r\f\v";
    const size_t name = target.find_first_not_of(blanks);
    if (name == std::string_view::npos) return false;
    const size_t eq = target.find('=', name);
    if (eq == std::string_view::npos) return false;
    const size_t name_end = target.find_last_not_of(blanks, eq - 1);
    if (name_end == std::string_view::npos || name_end < name) return false;
    const std::string_view keyword = target.substr(name, name_end + 1 - name);
    static const std::vector<std::string> keywords = [] {
        std::vector<std::string> k;
        if (PQconninfoOption *options = PQconndefaults()) {
            for (PQconninfoOption *o = options; o->keyword; ++o) k.emplace_back(o->keyword);
            PQconninfoFree(options);
        }
        return k;
    }();
    return std::find(keywords.begin(), keywords.end(), keyword) != keywords.end();
#else
    (void)target;
    return false;
#endif
}

bool is_postgres_target(std::string_view target) { return is_postgres_uri(target) || is_postgres_keywords(target); }

// The mistakes of one or two characters that turn a URI into a file name:
// the colon or a slash left out ("postgres//h/db", "postgresql:/h/db",
// "postgresql:h/db"), or the scheme itself mistyped ("postgressql://h/db",
// "pgsql://h/db"). A name that only begins with the word, such as
// "postgres/payroll.db", is a path like any other.
std::string mistyped_postgres_target(std::string_view target, std::string &shown)
{
    if (is_postgres_target(target)) return "";
    auto lower = [](std::string_view t) {
        std::string out(t);
        for (char &c : out)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        return out;
    };
    const size_t word_end = target.find_first_of(":/");
    if (word_end == std::string_view::npos || word_end == 0) return "";
    const std::string word = lower(target.substr(0, word_end));
    const std::string_view after = target.substr(word_end);
    const bool postgres_word = word == "postgres" || word == "postgresql";
    const bool like_postgres = word.rfind("postg", 0) == 0 || word == "pg" || word == "pgsql" || word == "psql";
    const bool mistyped = postgres_word ? after.substr(0, 3) != "://" && (after[0] == ':' || after.substr(0, 2) == "//")
                                        : like_postgres && after.substr(0, 3) == "://";
    if (!mistyped) return "";
    const size_t rest = target.find_first_not_of(":/", word_end);
    if (rest == std::string_view::npos) return "";
    // Neither form may show a password the target holds.
    const std::string meant = redact_target("postgresql://" + std::string(target.substr(rest)));
    shown = std::string(target.substr(0, rest)) + meant.substr(13);
    return meant;
}

std::unique_ptr<Backend> open_backend(std::string_view target, std::string &message)
{
    if (std::string why = busy_timeout_problem(); !why.empty()) {
        message = cannot_open_message(target, why);
        return nullptr;
    }
    if (is_postgres_target(target)) return open_postgres(std::string(target), message);
    return open_sqlite(std::string(target), message);
}

bool create_schema(std::string_view target, std::string &message)
{
    if (std::string why = busy_timeout_problem(); !why.empty()) {
        message = cannot_create_message(target, why);
        return false;
    }
    if (is_postgres_target(target)) return create_postgres_schema(std::string(target), message);
    return create_sqlite_schema(std::string(target), message);
}

#ifndef VELTRO_WITH_POSTGRES
std::unique_ptr<Backend> open_postgres(const std::string &, std::string &message)
{
    message = no_postgres_support;
    return nullptr;
}

bool create_postgres_schema(const std::string &, std::string &message)
{
    message = no_postgres_support;
    return false;
}
#endif

}  // namespace dalvora
