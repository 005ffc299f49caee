// HOW IT WORKS
//
// The client library reads a URI's user part from the scheme to the first '@'
// that comes before any '/', the password as what follows the first ':' in
// it, and parameters after the first '?' that follows, separated by '&',
// their names and values percent-encoded ("pass%77ord" is "password").
//
// A password may hold an unencoded '@', '/', '?' or '&' ("pay:p@ss@db",
// "pay:pa/ss?x@db"). The library then takes part of it for the host, the
// path or a parameter, but its writer meant all of it. So the user part shown
// ends at the last '@' that can end one: not one inside a named parameter's
// value ("?application_name=me@work"), and past the first '/' only when a
// ':' before that '/' starts no port ("db:5432/a@b" names a database).
// Everything between the first ':' and that '@' counts as the password: more
// is hidden, never less. Likewise a password parameter's value runs to the
// next parameter that has a name ("password=a&b" hides "a&b"). Where the
// client library can read the URI, it confirms that what is shown holds no
// password.
//
// A message is changed only where it repeats the target: each copy of the
// whole target becomes the redacted form. The client library repeats pieces
// of a URI, quoted, in two cases: when it cannot read the URI ("invalid
// percent-encoded token: "s3%zz"") and when a password's own '@', '/', '?' or
// '&' made part of it a host or a parameter ("could not translate host name
// "ss@db""). Only then, a quoted
// piece that is a piece of the target overlapping its password has that
// overlap replaced by "***". Nothing else is searched for or replaced, so
// that a short password such as "o" leaves "connection to server" whole.
#include "target_redact.h"

#include <vector>

#include "backend.h"
#include "text_rules.h"

#ifdef VELTRO_WITH_POSTGRES
#include <libpq-fe.h>
#endif

namespace dalvora {

namespace {

// Whether a host part reads as a host and port ("db:5432", "[::1]:5432"),
// in which case a ':' in it starts no password.
bool is_port(std::string_view host)
{
    if (!host.empty() && host[0] == '[') return true;
    const size_t colon = host.find(':');
    std::string_view port = host.substr(colon + 1);
    if (port.empty()) return false;
    for (char c : port)
        if (c < '0' || c > '9') return false;
    return true;
}

struct Span {
    size_t begin, end;  // in the target's text
};

struct Reading {
    std::string shown;            // the target without its passwords
    std::vector<Span> passwords;  // where the target writes a password
    bool misread = false;         // the password holds an '@' or a '/'
};

int hex_value(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::string decode(std::string_view s)
{
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%' && i + 2 < s.size()) {
            int hi = hex_value(s[i + 1]), lo = hex_value(s[i + 2]);
            if (hi >= 0 && lo >= 0) {
                out += static_cast<char>(hi * 16 + lo);
                i += 2;
                continue;
            }
        }
        out += s[i];
    }
    return out;
}

// Whether the text from the '?' or '&' before `at` up to it names a
// parameter (holds an '='): an '@' there belongs to the parameter's value.
bool in_named_parameter(std::string_view uri, size_t query, size_t at)
{
    if (query == std::string_view::npos || at < query) return false;
    const size_t from = uri.find_last_of("?&", at);
    return uri.substr(from, at - from).find('=') != std::string_view::npos;
}

// The end of the parameter value that starts at `from`: the next '&' that
// starts a parameter with a name. A segment without '=' names nothing, so it
// is taken as part of the value before it ("password=a&b" is "a&b").
size_t value_end(std::string_view uri, size_t from)
{
    for (size_t amp = uri.find('&', from); amp != std::string_view::npos; amp = uri.find('&', amp + 1)) {
        const size_t next = uri.find('&', amp + 1);
        const std::string_view segment = uri.substr(amp + 1, next == std::string_view::npos ? next : next - amp - 1);
        if (segment.find('=') != std::string_view::npos) return amp;
    }
    return uri.size();
}

Reading read(std::string_view uri)
{
    Reading r;
    const size_t start = uri.find("://") + 3;
    r.shown = uri.substr(0, start);
    const size_t slash = uri.find('/', start);
    const size_t limit = slash == std::string_view::npos ? uri.size() : slash;
    const size_t query = uri.find('?', start);
    const size_t first_colon = uri.find(':', start);
    // Past the first '/', an '@' ends the user part only when a ':' before
    // that '/' starts no port: the password then holds a '/' ("pay:pa/ss@db").
    const bool slash_in_password = first_colon < limit && !is_port(uri.substr(start, limit - start));
    size_t at = std::string_view::npos;
    for (size_t a = uri.rfind('@'); a != std::string_view::npos && a >= start; a = uri.rfind('@', a - 1)) {
        if ((a < limit || slash_in_password) && !in_named_parameter(uri, query, a)) {
            at = a;
            break;
        }
    }
    size_t rest = start;
    if (at != std::string_view::npos) {
        if (first_colon < at) {
            r.passwords.push_back({first_colon + 1, at});
            r.misread = uri.substr(first_colon + 1, at - first_colon - 1).find_first_of("@/?&") != std::string_view::npos;
            r.shown += uri.substr(start, first_colon - start);
        } else {
            r.shown += uri.substr(start, at - start);
        }
        r.shown += '@';
        rest = at + 1;
    }
    const size_t q = uri.find('?', rest);
    r.shown += uri.substr(rest, q == std::string_view::npos ? std::string_view::npos : q - rest);
    if (q == std::string_view::npos) return r;
    bool first = true;
    for (size_t p = q + 1;;) {
        size_t end = uri.find('&', p);
        if (end == std::string_view::npos) end = uri.size();
        std::string_view param = uri.substr(p, end - p);
        const size_t eq = param.find('=');
        if (decode(param.substr(0, eq)) == "password") {
            if (eq != std::string_view::npos) {
                end = value_end(uri, p + eq + 1);
                r.passwords.push_back({p + eq + 1, end});
                r.misread = r.misread || uri.substr(p, end - p).find('&') != std::string_view::npos;
            }
        } else {
            r.shown += first ? '?' : '&';
            r.shown += param;
            first = false;
        }
        if (end == uri.size()) break;
        p = end + 1;
    }
    return r;
}

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view without_blanks_after(std::string_view s)
{
    while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
    return s;
}

// The end of the word at `i` of a keyword text: a quoted value to its closing
// quote, anything else to the next blank; a backslash takes the character
// after it.
size_t word_end(std::string_view text, size_t i)
{
    const bool quoted = i < text.size() && text[i] == '\'';
    for (i += quoted ? 1 : 0; i < text.size(); ++i) {
        if (text[i] == '\\') {
            ++i;
            continue;
        }
        if (quoted ? text[i] == '\'' : is_blank(text[i])) return quoted ? i + 1 : i;
    }
    return text.size();
}

// Where the keyword text's next entry ("name = value") starts, at or after
// `i`: the start of a name followed by an '=', or the end.
size_t next_entry(std::string_view text, size_t i)
{
    while (true) {
        while (i < text.size() && is_blank(text[i])) ++i;
        if (i == text.size() || is_postgres_keywords(text.substr(i))) return i;
        i = word_end(text, i);
    }
}

// The keyword form: entries "name = value" separated by blanks. The
// password's value runs to the next entry, so that words of a password
// written with blanks but not quoted ("password=two words") are hidden with
// it; the entry is left out of what is shown.
Reading read_keywords(std::string_view text)
{
    Reading r;
    for (size_t entry = next_entry(text, 0); entry < text.size();) {
        const size_t eq = text.find('=', entry);
        size_t value = eq + 1;
        while (value < text.size() && is_blank(text[value])) ++value;
        const std::string_view name = without_blanks_after(text.substr(entry, eq - entry));
        const size_t end = next_entry(text, word_end(text, value));
        if (vrt::same_ignoring_case(name, "password")) {
            const std::string_view secret = without_blanks_after(text.substr(value, end - value));
            r.passwords.push_back({value, value + secret.size()});
            r.misread = r.misread || secret.find_first_of(" \t\n\r\f\v") != std::string_view::npos;
        } else {
            if (!r.shown.empty()) r.shown += ' ';
            r.shown += without_blanks_after(text.substr(entry, end - entry));
        }
        entry = end;
    }
    return r;
}

#ifdef VELTRO_WITH_POSTGRES
// The password the client library takes from a connection text; false when
// it cannot read the text at all.
bool library_password(const std::string &text, std::string &password)
{
    char *error = nullptr;
    PQconninfoOption *options = PQconninfoParse(text.c_str(), &error);
    PQfreemem(error);
    if (!options) return false;
    password.clear();
    for (PQconninfoOption *o = options; o->keyword; ++o)
        if (std::string_view(o->keyword) == "password" && o->val) password = o->val;
    PQconninfoFree(options);
    return true;
}
#endif

// The piece of the target at `at` with each run of its characters that lie
// in a password replaced by "***"; false when none does.
bool hide_password(std::string_view piece, size_t at, const Reading &r, std::string &hidden)
{
    hidden.clear();
    bool any = false, in_password = false;
    for (size_t i = 0; i < piece.size(); ++i) {
        bool secret = false;
        for (const Span &s : r.passwords) secret = secret || (at + i >= s.begin && at + i < s.end);
        if (secret && !in_password) hidden += "***";
        if (!secret) hidden += piece[i];
        in_password = secret;
        any = any || secret;
    }
    return any;
}

// Hides, in each quoted piece of `text` that repeats a piece of the target,
// the characters of its passwords.
void hide_quoted_pieces(std::string &text, std::string_view target, const Reading &r, const std::string &shown)
{
    std::string hidden;
    for (size_t open = text.find('"'); open != std::string::npos;) {
        const size_t close = text.find('"', open + 1);
        if (close == std::string::npos) return;
        const std::string piece = text.substr(open + 1, close - open - 1);
        bool found = false;
        if (!piece.empty() && piece != shown)
            for (size_t at = target.find(piece); at != std::string_view::npos && !found; at = target.find(piece, at + 1))
                found = hide_password(piece, at, r, hidden);
        if (!found) {
            open = text.find('"', close + 1);
            continue;
        }
        text.replace(open + 1, piece.size(), hidden);
        open = text.find('"', open + hidden.size() + 2);
    }
}

Reading read_target(std::string_view target)
{
    return is_postgres_uri(target) ? read(target) : read_keywords(target);
}

}  // namespace

std::string redact_target(std::string_view target)
{
    if (!is_postgres_target(target)) return std::string(target);
    Reading r = read_target(target);
#ifdef VELTRO_WITH_POSTGRES
    // Whatever the reading above missed, the client library would find.
    std::string left;
    if (library_password(r.shown, left) && !left.empty())
        return is_postgres_uri(target) ? std::string(target.substr(0, target.find("://") + 3)) : std::string("***");
#endif
    return r.shown;
}

std::string scrub_message(std::string_view message, std::string_view target)
{
    std::string out(message);
    if (!is_postgres_target(target)) return out;
    const Reading r = read_target(target);
    const std::string shown = redact_target(target);
    for (size_t at = out.find(target); at != std::string::npos; at = out.find(target, at + shown.size()))
        out.replace(at, target.size(), shown);
    bool library_quotes_pieces = r.misread;
#ifdef VELTRO_WITH_POSTGRES
    std::string password;
    library_quotes_pieces = library_quotes_pieces || !library_password(std::string(target), password);
#endif
    if (library_quotes_pieces && !r.passwords.empty()) hide_quoted_pieces(out, target, r, shown);
    return out;
}

}  // namespace dalvora
