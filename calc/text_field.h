// Reading the module's text fields: as held, and compared as the host
// compares texts (trailing blanks do not count).
#ifndef VELTRO_CALC_TEXT_FIELD_H
#define VELTRO_CALC_TEXT_FIELD_H

#include <string_view>

#include <veltro/records.h>

#include "record_fields.h"
#include "text_rules.h"

namespace veltro {

using vrt::text_field;
using vrt::without_trailing_blanks;

// MSP:CALENDAR equals "J": actual days. Case counts, trailing blanks do not.
inline bool actual_days(const unsigned char *msp)
{
    return without_trailing_blanks(text_field(msp, VR_MSP_CALENDAR, VR_MSP_CALENDAR_SIZE)) == "J";
}

}  // namespace veltro

#endif
