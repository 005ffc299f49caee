// The command's reading of the numbers of a request.
//
// It takes the same texts as the module's reading of a parameter value
// (vrt_text_number, runtime/numtext.cpp): blanks around, an optional sign,
// digits with at most one decimal point. Its rules differ where a request
// differs from a parameter: that reader never fails and reads any other text
// as 0, and a number too large for a REAL as the largest REAL, as the
// platform's conversion does; here a field that is not a number, or is too
// large for its field, fails its row with the reason, since a mistyped
// amount quoted as 0 or as another amount would be a wrong installment
// reported as right. A whole number may end in a fraction of zeros ("30.0").
#include "number_text.h"

#include <charconv>
#include <cmath>
#include <limits>

#include <veltro/runtime.h>

#include "text_rules.h"

namespace veltro::cli {

namespace {

bool digit(char c) { return c >= '0' && c <= '9'; }

const char *const number_hint = "is not a number (write digits with an optional sign and decimal point, "
                                "like 1500000 or -12.5)";

// A number field as a plain decimal: the text without its blanks, its sign,
// and its whole and fraction digits.
struct PlainDecimal {
    std::string_view text, whole, fraction;
    bool negative = false;
};

// Splits a number field into `d`. Empty when it is a plain decimal;
// otherwise why not: `if_empty` for a blank field.
std::string plain_decimal(std::string_view field, const char *if_empty, PlainDecimal &d)
{
    d.text = vrt::trimmed(field);
    if (d.text.empty()) return if_empty;
    std::string_view s = d.text;
    if (s.front() == '+' || s.front() == '-') {
        d.negative = s.front() == '-';
        s.remove_prefix(1);
    }
    std::size_t i = 0;
    while (i < s.size() && digit(s[i])) ++i;
    d.whole = s.substr(0, i);
    if (i < s.size() && s[i] == '.') {
        std::size_t j = i + 1;
        while (j < s.size() && digit(s[j])) ++j;
        d.fraction = s.substr(i + 1, j - i - 1);
        i = j;
    }
    if (i != s.size() || (d.whole.empty() && d.fraction.empty())) return number_hint;
    return {};
}

// Powers of ten that a double holds exactly.
constexpr double exact_tens[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                 1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

// The value of a decimal of at most 15 digits, as one division of two
// doubles that hold their values exactly, which IEEE arithmetic rounds once,
// to the double nearest the decimal: what the correctly rounded conversion
// gives. False for a longer decimal, left to that conversion.
bool short_decimal(const PlainDecimal &d, double &value)
{
    if (d.whole.size() + d.fraction.size() > 15) return false;
    int64_t digits = 0;
    for (char c : d.whole) digits = digits * 10 + (c - '0');
    for (char c : d.fraction) digits = digits * 10 + (c - '0');
    const double v = static_cast<double>(digits) / exact_tens[d.fraction.size()];
    value = d.negative ? -v : v;
    return true;
}

}  // namespace

std::string read_real(std::string_view text, double &value)
{
    PlainDecimal d;
    if (std::string why = plain_decimal(text, "is empty, and a number is needed", d); !why.empty()) return why;
    if (short_decimal(d, value)) return {};
    const char *first = d.text.data() + (d.text.front() == '+' ? 1 : 0), *end = d.text.data() + d.text.size();
    double v = 0;
    auto r = std::from_chars(first, end, v, std::chars_format::fixed);
    if (r.ec == std::errc::result_out_of_range) {
        // Too small to tell from zero is zero; too large does not fit a REAL.
        std::size_t significant = d.whole.find_first_not_of('0');
        if (significant != std::string_view::npos && d.whole.size() - significant > 300)
            return "is too large a number for this field";
        v = d.negative ? -0.0 : 0.0;
    } else if (r.ec != std::errc() || r.ptr != end) {
        return number_hint;
    }
    if (!std::isfinite(v)) return "is too large a number for this field";
    value = v;
    return {};
}

std::string read_long(std::string_view text, int32_t &value)
{
    PlainDecimal d;
    if (std::string why = plain_decimal(text, "is empty, and a whole number is needed", d); !why.empty()) return why;
    // "30.0" is a whole number too.
    if (d.fraction.find_first_not_of('0') != std::string_view::npos) return "is not a whole number";
    int64_t v = 0;
    for (char c : d.whole) {
        v = v * 10 + (c - '0');
        if (v > int64_t{1} << 32) break;
    }
    if (d.negative) v = -v;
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
    // Below 2^53 a whole number's shortest text is its own digits, which
    // need no general conversion.
    if (std::fabs(value) < 9007199254740992.0 && value == std::trunc(value)) {
        char buf[24];
        auto r = std::to_chars(buf, buf + sizeof buf, static_cast<int64_t>(value));
        return std::string(buf, r.ptr);
    }
    // The shortest plain text of a whole number has no decimal point.
    return real_text(value);
}

}  // namespace veltro::cli
