// HOW IT WORKS
//
// The exact way writes x with 15 significant digits (to_chars, "%.14e"),
// takes those digits as an integer and rounds it to the places kept, an exact
// half away from zero. It is the reference. Writing the digits out is most
// of the cost of a rounding, so a fast way decides the common case first
// with a few double operations, and leaves to the exact way what it cannot
// be sure of.
//
// Let X = |x|·10^p be the exact count (p places kept), Q its whole part and
// F = X − Q. While Q < 10^14, the numbers Q·10^-p, (Q + ½)·10^-p and
// (Q + 1)·10^-p have at most 15 significant digits: the 15-digit form of x
// lies between the first and the last, and the count is Q + 1 exactly when
// that form reaches the half (Q + ½)·10^-p. The form does so when x is past
// the midpoint between the half and the 15-digit number just below it, which
// with nd the digits of Q (0 for Q = 0) lies at F = ½ − ½·10^(nd−15), the
// count's threshold. X is a finite binary fraction and the threshold is not,
// so x never lies on it: the ties of the 15-digit step never come into it.
//
// In doubles, y = |x|·10^p is X itself for 0 places and within 2^-53·X of it
// otherwise (a hair more where the 387 unit of 32-bit x86 first rounds to its
// own precision); f = y − trunc(y) is exact. When f is farther from the
// threshold than twice that error and the threshold's own rounding, the
// answer is sure; when y rounded up to a whole number, f is 0 and trunc(y) is
// still the count. Only within that doubt (at 8 places a share of about
// 2^-51·y: fewer than one value in twenty million below 1, one in fifteen
// hundred at 10^4; at 0 places next to none), from 10^14 units on, or for NaN
// does the exact way decide. From 10^(15−p) on the count saturates, as the
// 15-digit form there does too.
#include "rounding.h"
#include "rounding_detail.h"

#include <bit>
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

constexpr double pow10_real[] = {1e0, 1e1, 1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                 1e8, 1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15};

// The count's threshold by the digits of its whole part: ½ − ½·10^(nd−15).
// The last, for nd = 15, is met only where the 387 unit compared y with 10^14
// at more precision than the double it then cut: that count lies in the doubt.
constexpr double threshold[] = {
    0.4999999999999995, 0.499999999999995, 0.49999999999995, 0.4999999999995, 0.499999999995,
    0.49999999995,      0.4999999995,      0.499999995,      0.49999995,      0.4999995,
    0.499995,           0.49995,           0.4995,           0.495,           0.45,
    0.0,
};

constexpr int64_t max_count = INT64_C(999999999999999);

// The number of decimal digits of q (0 for 0), for q below 10^15.
int digit_count(uint64_t q)
{
    const int bits = 64 - std::countl_zero(q | 1);
    const int guess = bits * 1233 >> 12;  // 1233 / 4096 is just below log10(2)
    return guess + (q >= static_cast<uint64_t>(pow10_table[guess]));
}

// The fast way (see HOW IT WORKS): false where it cannot be sure.
inline bool count_fast(double x, int places, int64_t *count, bool *too_big)
{
    const double a = std::fabs(x);
    const double y = a * pow10_real[places];
    if (y < 1e14) {
        const int64_t q = static_cast<int64_t>(y);
        const double d = (y - static_cast<double>(q)) - threshold[digit_count(static_cast<uint64_t>(q))];
        const double doubt = (places > 0 ? y * 0x1p-52 : 0.0) + 0x1p-54;
        if (std::fabs(d) <= doubt) return false;
        const int64_t c = q + (d > 0);
        *count = std::signbit(x) ? -c : c;
        *too_big = false;
        return true;
    }
    if (a >= pow10_real[15 - places]) {  // NaN goes on to the exact way
        *count = std::signbit(x) ? -max_count : max_count;
        *too_big = true;
        return true;
    }
    return false;
}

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

int64_t round_to_places_exact(double x, int places, bool *too_big)
{
    *too_big = false;
    Form f = decimal_form(finite_or_limit(x));
    int shift = f.scale + places;  // count = digits × 10^shift
    int64_t count;
    if (f.digits == 0) {
        count = 0;
    } else if (shift >= 0) {
        if (shift > 15 || f.digits > max_count / pow10_table[shift]) {
            *too_big = true;
            count = max_count;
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

bool round_to_places_fast(double x, int places, int64_t *count, bool *too_big)
{
    return count_fast(x, places, count, too_big);
}

int64_t round_to_places(double x, int places, bool *too_big)
{
    int64_t count;
    if (count_fast(x, places, &count, too_big)) return count;
    return round_to_places_exact(x, places, too_big);
}

double round_whole_exact(double x)
{
    x = finite_or_limit(x);
    bool too_big = false;
    int64_t count = round_to_places_exact(x, 0, &too_big);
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

}  // namespace vrt::detail

extern "C" double vrt_round_whole(double x)
{
    int64_t count;
    bool too_big;
    if (count_fast(x, 0, &count, &too_big) && !too_big) return static_cast<double>(count);
    return vrt::detail::round_whole_exact(x);
}

extern "C" vrt_decimal vrt_store_decimal(double x)
{
    bool too_big = false;
    return vrt::detail::round_to_places(x, 8, &too_big);
}
