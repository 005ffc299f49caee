/*
 * Builds date text digit by digit from the year, month and day the runtime gives for a day number.
 */
#include "record_text.h"

#include <veltro/runtime.h>

namespace veltro::cli {

std::string iso_date(int32_t day)
{
    if (day == 0) return {};
    int32_t y, m, d;
    vrt_date_ymd(day, &y, &m, &d);
    // A year outside four digits would break the fixed layout below, so the raw day number is
    // shown.
    if (y < 1 || y > 9999) return "day " + std::to_string(day);
    // Each -1 leaves the prefilled hyphen standing: 987, 3, 5 gives 0987-03-05.
    const int digits[] = {y / 1000, y / 100 % 10, y / 10 % 10, y % 10, -1, m / 10, m % 10, -1, d / 10, d % 10};
    std::string out(10, '-');
    for (int i = 0; i < 10; ++i)
        if (digits[i] >= 0) out[static_cast<std::size_t>(i)] = static_cast<char>('0' + digits[i]);
    return out;
}

}  // namespace veltro::cli
