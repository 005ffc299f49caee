// Texts as Unicode: whether bytes are UTF-8, and a name as a reader sees it.
#ifndef VELTRO_CLI_UNICODE_TEXT_H
#define VELTRO_CLI_UNICODE_TEXT_H

#include <string>
#include <string_view>

namespace veltro::cli {

// Whether `text` is well-formed UTF-8 (no stray, overlong or surrogate
// sequence): the texts a JSON text can hold as they are.
bool is_utf8(std::string_view text);

// `text` as a reader sees it: without the characters that show nothing,
// wherever they stand (see unicode_text.cpp), its ASCII letters in upper
// case. Bytes that are not UTF-8 are kept, since a reader shows them.
std::string as_seen(std::string_view text);

}  // namespace veltro::cli

#endif
