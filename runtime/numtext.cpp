// The platform's reading of a text as a number: how the module reads the
// value of a concept's parameter (MSP:NPer).
//
// It takes the same texts as the command's reading of a request
// (cli/number_text.cpp), but it never fails: the platform's conversion gives
// every text a number, 0 for one that holds none, the largest REAL of its
// sign for one too large. A concept's parameter text is the payroll's own
// setting, read as the platform always read it; a request field, read by the
// command, is refused with the reason instead.
#include "numtext.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <string_view>

#include "text_rules.h"

extern "C" double vrt_text_number(const char *text, size_t length)
{
    if (!text) return 0.0;
    const std::string_view number = vrt::trimmed(std::string_view(text, length));
    size_t b = static_cast<size_t>(number.data() - text), e = b + number.size();
    size_t i = b;
    if (i < e && (text[i] == '+' || text[i] == '-')) ++i;
    size_t digits = 0, points = 0;
    for (; i < e; ++i) {
        if (text[i] >= '0' && text[i] <= '9')
            ++digits;
        else if (text[i] == '.' && points == 0)
            ++points;
        else
            return 0.0;
    }
    if (digits == 0) return 0.0;
    // The text is now a plain decimal, which from_chars reads with correct
    // rounding and without regard to the locale; it takes no leading '+'.
    if (text[b] == '+') ++b;
    double v = 0.0;
    auto r = std::from_chars(text + b, text + e, v, std::chars_format::fixed);
    if (r.ec == std::errc::result_out_of_range && r.ptr == text + e) {
        // A numeral too large for a REAL is the largest REAL of its sign, so
        // that made whole it is the largest LONG; one too small to be told
        // from zero (it has no digit but 0 before its point) is zero.
        const bool negative = text[b] == '-';
        size_t first = negative ? b + 1 : b;
        while (first < e && text[first] == '0') ++first;
        const bool whole_part = first < e && text[first] != '.';
        if (!whole_part) return 0.0;
        return negative ? -std::numeric_limits<double>::max() : std::numeric_limits<double>::max();
    }
    if (r.ec != std::errc() || r.ptr != text + e || !std::isfinite(v)) return 0.0;
    return v;
}

extern "C" int32_t vrt_whole_long(double x)
{
    if (std::isnan(x)) return 0;
    double t = std::trunc(x);
    if (t >= 2147483647.0) return INT32_MAX;
    if (t <= -2147483648.0) return INT32_MIN;
    return static_cast<int32_t>(t);
}
