/*
 * Makes text from the data fit to stand within one line of output, either whole or by its first
 * character. Both functions write a byte they cannot show through hex_escape.
 */
#include "shown_text.h"

#include <cstdio>

#include "unicode_text.h"

namespace veltro::cli {

namespace {

void hex_escape(std::string &out, const char *form, unsigned value)
{
    char buf[8];
    std::snprintf(buf, sizeof buf, form, value);
    out += buf;
}

// Bytes of the UTF-8 sequence that `lead` begins, or 0 where it begins none.
std::size_t sequence_length(unsigned char lead)
{
    if (lead < 0x80) return 1;
    // C0 and C1 could begin only overlong forms, and leads above F4 would pass U+10FFFF. The lead
    // alone is judged here; is_utf8 checks the bytes after it.
    if (lead >= 0xC2 && lead <= 0xDF) return 2;
    if (lead >= 0xE0 && lead <= 0xEF) return 3;
    if (lead >= 0xF0 && lead <= 0xF4) return 4;
    return 0;
}

}  // namespace

std::string shown(std::string_view text, bool quoted)
{
    std::string out;
    out.reserve(text.size() + 2);
    if (quoted) out += '"';
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto b = static_cast<unsigned char>(text[i]);
        switch (b) {
        case '\n': out += "\\n"; continue;
        case '\r': out += "\\r"; continue;
        case '\t': out += "\\t"; continue;
        // Doubled so that a backslash and an n in the data do not read as an escaped line end.
        case '\\': out += "\\\\"; continue;
        case '"':
            out += quoted ? "\\\"" : "\"";
            continue;
        default: break;
        }
        if (b < 0x20 || b == 0x7F) {
            hex_escape(out, "\\x%02X", b);
        } else if (b == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                   static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
            hex_escape(out, "\\u%04X", static_cast<unsigned char>(text[++i]));
        } else {
            out += text[i];
        }
    }
    if (quoted) out += '"';
    return out;
}

std::string first_character(std::string_view text)
{
    if (text.empty()) return "";
    const std::size_t n = sequence_length(static_cast<unsigned char>(text[0]));
    if (n != 0 && n <= text.size() && is_utf8(text.substr(0, n))) return std::string(text.substr(0, n));
    std::string out;
    hex_escape(out, "\\x%02X", static_cast<unsigned char>(text[0]));
    return out;
}

}  // namespace veltro::cli
