// How the password is found follows the client library's own reading of a
// URI: the user part runs from the scheme to the first '@' that comes before
// any '/', the password is what follows the first ':' in it, and parameters
// follow the first '?' after it, separated by '&', their names and values
// percent-encoded.
#include "target_redact.h"

#include <vector>

namespace dalvora {

namespace {

// The same test as the one that picks the back-end, kept here so that this
// file stands alone.
bool is_uri(std::string_view target)
{
    return target.substr(0, 13) == "postgresql://" || target.substr(0, 11) == "postgres://";
}

struct UriParts {
    std::string_view scheme;     // "postgresql://"
    std::string_view user;       // without ':' and password
    std::string_view password;   // as written, still encoded
    bool has_userinfo = false;   // an '@' was there
    std::string_view rest;       // host, path and parameters
};

UriParts split(std::string_view uri)
{
    UriParts p;
    size_t start = uri.find("://") + 3;
    p.scheme = uri.substr(0, start);
    std::string_view after = uri.substr(start);
    size_t stop = after.find_first_of("@/");
    if (stop != std::string_view::npos && after[stop] == '@') {
        std::string_view info = after.substr(0, stop);
        size_t colon = info.find(':');
        p.user = info.substr(0, colon);
        if (colon != std::string_view::npos) p.password = info.substr(colon + 1);
        p.has_userinfo = true;
        p.rest = after.substr(stop + 1);
    } else {
        p.rest = after;
    }
    return p;
}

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

// The parameters of the rest without any password; the passwords found, as
// written, go to `found`.
std::string drop_password_params(std::string_view rest, std::vector<std::string_view> &found)
{
    size_t q = rest.find('?');
    if (q == std::string_view::npos) return std::string(rest);
    std::string out(rest.substr(0, q));
    std::string_view params = rest.substr(q + 1);
    bool first = true;
    while (true) {
        size_t amp = params.find('&');
        std::string_view param = params.substr(0, amp);
        size_t eq = param.find('=');
        if (decode(param.substr(0, eq)) == "password") {
            if (eq != std::string_view::npos) found.push_back(param.substr(eq + 1));
        } else {
            out += first ? '?' : '&';
            out += param;
            first = false;
        }
        if (amp == std::string_view::npos) break;
        params = params.substr(amp + 1);
    }
    return out;
}

void replace_all(std::string &text, std::string_view what, std::string_view with)
{
    if (what.empty()) return;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size()))
        text.replace(at, what.size(), with);
}

}  // namespace

std::string redact_target(std::string_view target)
{
    if (!is_uri(target)) return std::string(target);
    UriParts p = split(target);
    std::vector<std::string_view> passwords;
    std::string out(p.scheme);
    if (p.has_userinfo) {
        out += p.user;
        out += '@';
    }
    out += drop_password_params(p.rest, passwords);
    return out;
}

std::string scrub_message(std::string_view message, std::string_view target)
{
    std::string out(message);
    if (!is_uri(target)) return out;
    replace_all(out, target, redact_target(target));
    UriParts p = split(target);
    std::vector<std::string_view> passwords;
    if (!p.password.empty()) passwords.push_back(p.password);
    drop_password_params(p.rest, passwords);
    for (std::string_view pw : passwords) {
        if (pw.empty()) continue;
        replace_all(out, pw, "***");
        replace_all(out, decode(pw), "***");
    }
    return out;
}

}  // namespace dalvora
