// HOW IT WORKS. The bytes are decoded one character at a time with ICU's
// UTF-8 macros, which take a stray, overlong or surrogate sequence as
// ill-formed, the same sequences a JSON writer refuses. A character shows
// nothing when Unicode calls it a control, a format character, a blank
// (space, line or paragraph separator, any White_Space) or ignorable by
// default: the ASCII controls and blanks, the no-break spaces, the
// zero-width characters, U+FEFF, the soft hyphen, the U+2000-U+200F,
// U+2028-U+202F and U+205F-U+206F ranges (unassigned ones included, being
// ignorable), U+3000, the variation selectors. The rule is Unicode's, so
// that it needs no list of our own to keep up.
#include "unicode_text.h"

#include <algorithm>
#include <cstdint>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "text_rules.h"

namespace veltro::cli {

namespace {

bool shows_nothing(UChar32 c)
{
    switch (u_charType(c)) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_SPACE_SEPARATOR:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
        return true;
    default:
        return u_isUWhiteSpace(c) || u_hasBinaryProperty(c, UCHAR_DEFAULT_IGNORABLE_CODE_POINT);
    }
}

// One character from `at` on: its code point, negative when ill-formed, and
// its length. Decoded from at most four bytes, the longest a character
// takes, so that a text longer than ICU's 32-bit lengths is read as well.
UChar32 next_char(std::string_view text, std::size_t at, std::size_t &length)
{
    const auto *s = reinterpret_cast<const uint8_t *>(text.data() + at);
    const auto n = static_cast<int32_t>(std::min<std::size_t>(4, text.size() - at));
    int32_t i = 0;
    UChar32 c;
    U8_NEXT(s, i, n, c);
    length = static_cast<std::size_t>(i);
    return c;
}

}  // namespace

bool is_utf8(std::string_view text)
{
    std::size_t length = 0;
    for (std::size_t at = 0; at < text.size(); at += length)
        if (static_cast<unsigned char>(text[at]) < 0x80)
            length = 1;
        else if (next_char(text, at, length) < 0)
            return false;
    return true;
}

std::string as_seen(std::string_view text)
{
    std::string seen;
    seen.reserve(text.size());
    std::size_t length = 0;
    for (std::size_t at = 0; at < text.size(); at += length) {
        const UChar32 c = next_char(text, at, length);
        if (c >= 0 && shows_nothing(c)) continue;
        for (std::size_t k = at; k < at + length; ++k) seen += vrt::ascii_upper(text[k]);
    }
    return seen;
}

}  // namespace veltro::cli
