// Reading the host's records as the command shows them: texts as held,
// dates as YYYY-MM-DD.
#ifndef VELTRO_CLI_RECORD_TEXT_H
#define VELTRO_CLI_RECORD_TEXT_H

#include <cstdint>
#include <string>
#include <string_view>

#include <veltro/records.h>

#include "record_fields.h"
#include "text_rules.h"

namespace veltro::cli {

// A text field's characters as held, up to its zero or its end: the one
// reading of every layer, by the name the command's code calls it.
inline constexpr auto &field_text = vrt::text_field;

// A text as texts compare: trailing blanks do not count.
using vrt::without_trailing_blanks;

// A day number as YYYY-MM-DD (years 1 to 9999; "" for no date).
std::string iso_date(int32_t day);

}  // namespace veltro::cli

#endif
