#include "picture.h"

#include <cstdio>

#include <veltro/runtime.h>

#include "rounding_detail.h"

extern "C" vrt_decimal vrt_picture_n15_8(double x)
{
    bool too_big = false;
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
    int n = std::snprintf(out, 17, "%02d.%02d.%04d", static_cast<int>(d), static_cast<int>(m), static_cast<int>(y));
    return n < 0 ? 0 : static_cast<size_t>(n);
}
