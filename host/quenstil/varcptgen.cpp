// VARCPTGEN: a named parameter of a concept's parameter text.
#include <cstring>
#include <string_view>

#include <veltro/quenstil.h>

namespace {

std::string_view trim(std::string_view s)
{
    size_t b = 0, e = s.size();
    while (b < e && (s[b] == ' ' || s[b] == '\t')) ++b;
    while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t')) --e;
    return s.substr(b, e - b);
}

bool same_name(std::string_view a, std::string_view b)
{
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
        if (x >= 'a' && x <= 'z') x = static_cast<unsigned char>(x - 32);
        if (y >= 'a' && y <= 'z') y = static_cast<unsigned char>(y - 32);
        if (x != y) return false;
    }
    return true;
}

// Entries end at a semicolon or a line end. Scanned by hand: the library's
// search for any of a set of characters tries each set member per character.
bool ends_entry(char c) { return c == ';' || c == '\r' || c == '\n'; }

bool only_separators(std::string_view s)
{
    for (char c : s)
        if (c != ' ' && c != '\t' && !ends_entry(c)) return false;
    return true;
}

size_t entry_end(std::string_view s)
{
    for (size_t i = 0; i < s.size(); ++i)
        if (ends_entry(s[i])) return i;
    return std::string_view::npos;
}

size_t put(std::string_view value, char *out, size_t cap)
{
    if (out && cap > 0) {
        size_t n = value.size() < cap - 1 ? value.size() : cap - 1;
        std::memcpy(out, value.data(), n);
        out[n] = '\0';
    }
    return value.size();
}

}  // namespace

extern "C" size_t VARCPTGEN(const char *name, const char *if_missing, const char *if_blank, const char *text,
                            unsigned char last, char *out, size_t cap)
{
    std::string_view wanted = trim(name ? name : "");
    std::string_view rest = text ? text : "";
    if (only_separators(rest)) return put(if_blank ? if_blank : "", out, cap);
    bool found = false;
    std::string_view value;
    while (!rest.empty()) {
        size_t end = entry_end(rest);
        std::string_view entry = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        size_t eq = entry.find('=');
        if (eq == std::string_view::npos || !same_name(trim(entry.substr(0, eq)), wanted)) continue;
        value = trim(entry.substr(eq + 1));
        found = true;
        if (!last) break;
    }
    if (!found) return put(if_missing ? if_missing : "", out, cap);
    return put(value, out, cap);
}
