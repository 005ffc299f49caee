/*
 * Rounds a REAL to a decimal through the shared rounding, and writes a day number as date text, by
 * hand for ordinary dates and through snprintf for the rest.
 */
#include "picture.h"

#include <cstdio>

#include <veltro/runtime.h>

#include "rounding_detail.h"

extern "C" vrt_decimal vrt_picture_n15_8(double x)
{
    bool too_big = false;
    // The flag can be dropped because the count comes back already held: 1e9 gives
    // 999999999999999, with the sign kept for negatives.
    return vrt::detail::round_to_places(x, 8, &too_big);
}

extern "C" size_t vrt_picture_d6(int32_t day_number, char *out)
{
    if (day_number == 0) {
        out[0] = '\0';
        return 0;
    }
    int32_t y, m, d;
    vrt_date_ymd(day_number, &y, &m, &d);
    if (d >= 1 && d <= 31 && m >= 1 && m <= 12 && y >= 0 && y <= 9999) {
        // The common case written digit by digit: the formatter was a
        // part of every traced call's cost. The same bytes.
        const int32_t parts[3] = {d, m, y};
        char *p = out;
        for (int i = 0; i < 3; ++i) {
            const int32_t v = parts[i];
            if (i) *p++ = '.';
            // Only the year has these two leading digits: 2024 gives '2' and '0' here, then '2'
            // and '4' below.
            if (i == 2) {
                *p++ = static_cast<char>('0' + v / 1000);
                *p++ = static_cast<char>('0' + v / 100 % 10);
            }
            *p++ = static_cast<char>('0' + v / 10 % 10);
            *p++ = static_cast<char>('0' + v % 10);
        }
        *p = '\0';
        return static_cast<size_t>(p - out);
    }
    // Reached for a year outside 0 to 9999, whose sign or fifth digit the fixed layout above has
    // no room for.
    int n = std::snprintf(out, 17, "%02d.%02d.%04d", static_cast<int>(d), static_cast<int>(m), static_cast<int>(y));
    return n < 0 ? 0 : static_cast<size_t>(n);
}
