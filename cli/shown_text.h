// Texts from the data as a report or a note shows them, so that no text can
// pass for a line of the report or leave half a character behind.
#ifndef VELTRO_CLI_SHOWN_TEXT_H
#define VELTRO_CLI_SHOWN_TEXT_H

#include <string>
#include <string_view>

namespace veltro::cli {

// `text` with its control characters written as escapes: \n, \r, \t, \\,
// other C0 controls and DEL as \xHH, C1 controls (U+0080 to U+009F, which
// some terminals obey) as \u0080 to \u009F. With `quoted`, between double
// quotes, a quote inside written \". Bytes that are not UTF-8 stay as they
// are: the report shows what the data holds.
std::string shown(std::string_view text, bool quoted = true);

// The first character of `text`: its whole UTF-8 sequence, or its first
// byte written \xHH where that byte begins none; "" for an empty text.
std::string first_character(std::string_view text);

}  // namespace veltro::cli

#endif
