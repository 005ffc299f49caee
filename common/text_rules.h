// Blanks and letter case as the platform treats them in texts, written once
// for every layer above it: the runtime, the host's libraries, the module
// and the command. Only inline functions, so that a library that does not
// link the runtime (quenstil) follows the same rules.
#ifndef VELTRO_COMMON_TEXT_RULES_H
#define VELTRO_COMMON_TEXT_RULES_H

#include <cstddef>
#include <string_view>

namespace vrt {

// A text as texts compare: trailing blanks (spaces, not tabs) do not count.
constexpr std::string_view without_trailing_blanks(std::string_view s)
{
    while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
    return s;
}

// A value or a name as it is read from a text: the spaces and tabs around
// it dropped.
constexpr std::string_view trimmed(std::string_view s)
{
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// An ASCII letter in upper case; any other byte as it is, whatever the
// locale.
constexpr char ascii_upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

// Whether two texts are the same but for the case of their ASCII letters.
constexpr bool same_ignoring_case(std::string_view a, std::string_view b)
{
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (ascii_upper(a[i]) != ascii_upper(b[i])) return false;
    return true;
}

}  // namespace vrt

#endif
