// Reading the host's records as the command shows them: texts as held,
// dates as YYYY-MM-DD.
#ifndef VELTRO_CLI_RECORD_TEXT_H
#define VELTRO_CLI_RECORD_TEXT_H

#include <cstdint>
#include <string>
#include <string_view>

#include <veltro/records.h>

#include "text_rules.h"

namespace veltro::cli {

// A text field's characters as held, up to its zero or its end.
inline std::string_view field_text(const unsigned char *rec, std::size_t off, std::size_t size)
{
    return std::string_view(reinterpret_cast<const char *>(rec + off), vr_text_length(rec, off, size));
}

// A text as texts compare: trailing blanks do not count.
using vrt::without_trailing_blanks;

// A day number as YYYY-MM-DD (years 1 to 9999; "" for no date).
std::string iso_date(int32_t day);

}  // namespace veltro::cli

#endif
