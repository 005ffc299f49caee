// HOW IT WORKS. The bytes are decoded one character at a time with
// utf8proc, which takes a stray, overlong or surrogate sequence as
// ill-formed, the same sequences a JSON writer refuses. A character shows
// nothing when Unicode calls it a control, a format character, a blank
// (space, line or paragraph separator; every White_Space character is one of
// these) or ignorable by default: the ASCII controls and blanks, the no-break
// spaces, the zero-width characters, U+FEFF, the soft hyphen, the
// U+2000-U+200F, U+2028-U+202F and U+205F-U+206F ranges, U+3000, the
// variation selectors. The rule is Unicode's, so that it needs no list of
// our own to keep up.
//
// utf8proc's tables mark the assigned characters that are ignorable by
// default; the code points not yet assigned in the three ranges Unicode
// reserves as ignorable by default for ever (U+2060-U+206F, U+FFF0-U+FFFB,
// U+E0000-U+E0FFF) are added here, so that a character of a later Unicode
// is hidden as the one the reader's fonts will not show either.
#include "unicode_text.h"

#include <algorithm>
#include <cstdint>

#include <utf8proc.h>

#include "text_rules.h"

namespace veltro::cli {

namespace {

bool reserved_ignorable(utf8proc_int32_t c)
{
    return (c >= 0x2060 && c <= 0x206F) || (c >= 0xFFF0 && c <= 0xFFFB) || (c >= 0xE0000 && c <= 0xE0FFF);
}

bool shows_nothing(utf8proc_int32_t c)
{
    switch (utf8proc_category(c)) {
    case UTF8PROC_CATEGORY_CC:
    case UTF8PROC_CATEGORY_CF:
    case UTF8PROC_CATEGORY_ZS:
    case UTF8PROC_CATEGORY_ZL:
    case UTF8PROC_CATEGORY_ZP:
        return true;
    case UTF8PROC_CATEGORY_CN:
        return reserved_ignorable(c);
    default:
        return utf8proc_get_property(c)->ignorable;
    }
}

// One character from `at` on: its code point and length, or a negative code
// point and a length of one byte when ill-formed. A lone byte is as far as
// an ill-formed sequence can be skipped: the bytes after its first are
// continuation bytes, which start no character. Decoded from at most four
// bytes, the longest a character takes.
utf8proc_int32_t next_char(std::string_view text, std::size_t at, std::size_t &length)
{
    const auto *s = reinterpret_cast<const utf8proc_uint8_t *>(text.data() + at);
    const auto n = static_cast<utf8proc_ssize_t>(std::min<std::size_t>(4, text.size() - at));
    utf8proc_int32_t c = -1;
    const utf8proc_ssize_t read = utf8proc_iterate(s, n, &c);
    if (read <= 0) {
        length = 1;
        return -1;
    }
    length = static_cast<std::size_t>(read);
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
        const utf8proc_int32_t c = next_char(text, at, length);
        if (c >= 0 && shows_nothing(c)) continue;
        for (std::size_t k = at; k < at + length; ++k) seen += vrt::ascii_upper(text[k]);
    }
    return seen;
}

}  // namespace veltro::cli
