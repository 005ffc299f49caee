#include "number_text.h"

#include <charconv>
#include <cmath>
#include <limits>

#include <veltro/runtime.h>

#include "../runtime/text_rules.h"

namespace veltro::cli {

namespace {

bool digit(char c) { return c >= '0' && c <= '9'; }

// Splits a plain decimal into sign, whole digits and fraction digits; false
// when the text is not one.
bool plain_decimal(std::string_view s, bool &negative, std::string_view &whole, std::string_view &fraction)
{
    negative = false;
    if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
        negative = s.front() == '-';
        s.remove_prefix(1);
    }
    std::size_t i = 0;
    while (i < s.size() && digit(s[i])) ++i;
    whole = s.substr(0, i);
    fraction = {};
    if (i < s.size() && s[i] == '.') {
        std::size_t j = i + 1;
        while (j < s.size() && digit(s[j])) ++j;
        fraction = s.substr(i + 1, j - i - 1);
        i = j;
    }
    return i == s.size() && (!whole.empty() || !fraction.empty());
}

const char *const number_hint = "is not a number (write digits with an optional sign and decimal point, "
                                "like 1500000 or -12.5)";

}  // namespace

std::string read_real(std::string_view text, double &value)
{
    std::string_view s = vrt::trimmed(text);
    if (s.empty()) return "is empty, and a number is needed";
    bool negative;
    std::string_view whole, fraction;
    if (!plain_decimal(s, negative, whole, fraction)) return number_hint;
    const char *first = s.data() + (s.front() == '+' ? 1 : 0);
    double v = 0;
    auto r = std::from_chars(first, s.data() + s.size(), v, std::chars_format::fixed);
    if (r.ec == std::errc::result_out_of_range) {
        // Too small to tell from zero is zero; too large does not fit a REAL.
        std::size_t significant = whole.find_first_not_of('0');
        if (significant != std::string_view::npos && whole.size() - significant > 300)
            return "is too large a number for this field";
        v = negative ? -0.0 : 0.0;
    } else if (r.ec != std::errc() || r.ptr != s.data() + s.size()) {
        return number_hint;
    }
    if (!std::isfinite(v)) return "is too large a number for this field";
    value = v;
    return {};
}

std::string read_long(std::string_view text, int32_t &value)
{
    std::string_view s = vrt::trimmed(text);
    if (s.empty()) return "is empty, and a whole number is needed";
    bool negative;
    std::string_view whole, fraction;
    if (!plain_decimal(s, negative, whole, fraction)) return number_hint;
    // "30.0" is a whole number too.
    if (fraction.find_first_not_of('0') != std::string_view::npos) return "is not a whole number";
    if (whole.empty()) whole = "0";
    int64_t v = 0;
    for (char c : whole) {
        v = v * 10 + (c - '0');
        if (v > int64_t{1} << 32) break;
    }
    if (negative) v = -v;
    if (v > std::numeric_limits<int32_t>::max()) return "is too large for this field (at most 2147483647)";
    if (v < std::numeric_limits<int32_t>::min()) return "is too small for this field (at least -2147483648)";
    value = static_cast<int32_t>(v);
    return {};
}

std::string read_date(std::string_view text, int32_t &day_number)
{
    std::string_view s = vrt::trimmed(text);
    if (s.empty()) return "is empty, and a date is needed (YYYY-MM-DD, like 2024-03-01)";
    bool shape = s.size() == 10 && s[4] == '-' && s[7] == '-';
    for (std::size_t i = 0; shape && i < s.size(); ++i)
        if (i != 4 && i != 7 && !digit(s[i])) shape = false;
    if (!shape) return "is not a date (write it as YYYY-MM-DD, like 2024-03-01)";
    auto part = [&](std::size_t at, std::size_t n) {
        int v = 0;
        for (std::size_t i = at; i < at + n; ++i) v = v * 10 + (s[i] - '0');
        return v;
    };
    int32_t d = vrt_date_from_ymd(part(0, 4), part(5, 2), part(8, 2));
    if (d == 0) return "is not a date that exists";
    day_number = d;
    return {};
}

std::string real_text(double value)
{
    char buf[400];
    auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
    if (r.ec != std::errc()) return "0";
    return std::string(buf, r.ptr);
}

std::string whole_text(double value)
{
    if (value == 0) return "0";  // also -0
    // The shortest plain text of a whole number has no decimal point.
    return real_text(value);
}

}  // namespace veltro::cli
