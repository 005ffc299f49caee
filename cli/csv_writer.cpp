#include "csv_writer.h"

#include <cstdint>
#include <cstring>

namespace veltro::cli {

namespace {

constexpr uint64_t ones = 0x0101010101010101u, highs = 0x8080808080808080u;

// Whether any byte of w is b: w ^ b has a zero byte exactly then.
bool has_byte(uint64_t w, unsigned char b)
{
    const uint64_t x = w ^ (ones * b);
    return ((x - ones) & ~x & highs) != 0;
}

bool needs_quotes(char c, char delimiter) { return c == delimiter || c == '"' || c == '\r' || c == '\n'; }

// Whether the field holds the delimiter, a quote or a line end, looked for
// eight bytes at a time: a note of a hundred bytes is the longest field of
// most rows.
bool plain_field(std::string_view field, char delimiter)
{
    const char *p = field.data();
    std::size_t n = field.size();
    for (; n >= 8; p += 8, n -= 8) {
        uint64_t w;
        std::memcpy(&w, p, sizeof w);
        if (has_byte(w, static_cast<unsigned char>(delimiter)) || has_byte(w, '"') || has_byte(w, '\r') ||
            has_byte(w, '\n'))
            return false;
    }
    for (; n > 0; ++p, --n)
        if (needs_quotes(*p, delimiter)) return false;
    return true;
}

}  // namespace

void csv_append_field(std::string &out, std::string_view field, bool first, char delimiter)
{
    if (!first) out += delimiter;
    if (plain_field(field, delimiter)) {
        out += field;
        return;
    }
    out += '"';
    for (char c : field) {
        if (c == '"') out += '"';
        out += c;
    }
    out += '"';
}

}  // namespace veltro::cli
