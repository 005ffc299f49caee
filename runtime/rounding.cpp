#include "rounding.h"

#include <cfloat>
#include <charconv>
#include <cmath>
#include <cstdio>

namespace {

constexpr int64_t pow10_table[] = {
    1, 10, 100, 1000, 10000, 100000, 1000000, 10000000, 100000000, 1000000000,
    INT64_C(10000000000), INT64_C(100000000000), INT64_C(1000000000000),
    INT64_C(10000000000000), INT64_C(100000000000000), INT64_C(1000000000000000),
};

// The 15 significant digits of x and the power of ten of the last one:
// |x| at 15 digits = digits × 10^scale.
struct Form {
    bool negative;
    int64_t digits;
    int scale;
};

Form decimal_form(double x)
{
    // to_chars is the "%.14e" form without any locale in it.
    char buf[40];
    auto r = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific, 14);
    Form f{false, 0, 0};
    const char *p = buf;
    if (p < r.ptr && *p == '-') {
        f.negative = true;
        ++p;
    }
    for (; p < r.ptr && *p != 'e'; ++p)
        if (*p >= '0' && *p <= '9') f.digits = f.digits * 10 + (*p - '0');
    int exponent = 0;
    if (p < r.ptr) std::from_chars(p + 1 + (p[1] == '+'), r.ptr, exponent);
    f.scale = exponent - 14;
    return f;
}

double finite_or_limit(double x)
{
    if (std::isnan(x)) return 0.0;
    if (std::isinf(x)) return x > 0 ? DBL_MAX : -DBL_MAX;
    return x;
}

}  // namespace

namespace vrt::detail {

int64_t round_to_places(double x, int places, bool *too_big)
{
    *too_big = false;
    Form f = decimal_form(finite_or_limit(x));
    int shift = f.scale + places;  // count = digits × 10^shift
    int64_t count;
    if (f.digits == 0) {
        count = 0;
    } else if (shift >= 0) {
        if (shift > 15 || f.digits > INT64_C(999999999999999) / pow10_table[shift]) {
            *too_big = true;
            count = INT64_C(999999999999999);
        } else {
            count = f.digits * pow10_table[shift];
        }
    } else if (-shift > 15) {
        count = 0;  // below a tenth of the last place kept
    } else {
        int64_t unit = pow10_table[-shift];
        count = f.digits / unit;
        if (f.digits % unit * 2 >= unit) ++count;  // an exact half goes up
    }
    return f.negative ? -count : count;
}

}  // namespace vrt::detail

extern "C" double vrt_round_whole(double x)
{
    x = finite_or_limit(x);
    bool too_big = false;
    int64_t count = vrt::detail::round_to_places(x, 0, &too_big);
    if (!too_big) return static_cast<double>(count);
    // Whole already at 15 significant digits: the value is its decimal form.
    Form f = decimal_form(x);
    char buf[48];
    int n = std::snprintf(buf, sizeof buf, "%lld", static_cast<long long>(f.digits));
    n += std::snprintf(buf + n, sizeof buf - static_cast<size_t>(n), "e%d", f.scale);
    double v = 0;
    std::from_chars(buf, buf + n, v);  // an overflow leaves v unchanged: caught below
    if (v == 0) v = DBL_MAX;
    return f.negative ? -v : v;
}

extern "C" vrt_decimal vrt_store_decimal(double x)
{
    bool too_big = false;
    return vrt::detail::round_to_places(x, 8, &too_big);
}
