// Day numbers of the proleptic Gregorian calendar, day 1 being 1 January of
// year 1. The conversions count in 400-year eras (146,097 days each) and work
// for every LONG day number, negative ones included.
#include <cstdint>

#include <veltro/runtime.h>

namespace {

// Days from 1 January 1970 to the date (Gregorian civil calendar).
int64_t days_from_civil(int64_t y, int64_t m, int64_t d)
{
    // The year is counted from March, so January and February belong to the year before and a leap
    // day falls at its very end, where it shifts no other month.
    y -= m <= 2;
    // Division truncates toward zero; taking off 399 first makes it round down for negative years,
    // which keeps yoe within 0 to 399.
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const int64_t yoe = y - era * 400;
    // Days since 1 March: April gives (153 * 1 + 2) / 5 = 31, May (153 * 2 + 2) / 5 = 61.
    const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

constexpr int64_t day_one = -719162;  // days_from_civil(1, 1, 1)

bool leap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int days_in_month(int64_t y, int64_t m)
{
    static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // m indexes the table unchecked, so callers must have it within 1 to 12 first.
    return m == 2 && leap(y) ? 29 : days[m - 1];
}

}  // namespace

extern "C" int32_t vrt_date_from_ymd(int32_t year, int32_t month, int32_t day)
{
    // The month test must precede days_in_month, which || then skips for a bad month.
    if (year < 1 || year > 9999 || month < 1 || month > 12 || day < 1 || day > days_in_month(year, month)) return 0;
    // 1 March 2024 is 19783 days after 1 January 1970, and 19783 + 719162 + 1 = 738946.
    return static_cast<int32_t>(days_from_civil(year, month, day) - day_one + 1);
}

extern "C" void vrt_date_ymd(int32_t day_number, int32_t *year, int32_t *month, int32_t *day)
{
    // Days since 1 March of year 0, so day 1 gives 306; widening first keeps the lowest LONG from
    // overflowing.
    const int64_t z = static_cast<int64_t>(day_number) - 1 + day_one + 719468;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const int64_t doe = z - era * 146097;
    // Removes the leap days before dividing by 365; the last term holds the era's final day,
    // 146096, in year 399 instead of 400.
    const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    // Inverts the month formula above, with 0 for March: doy 31 gives 157 / 153 = 1, April.
    const int64_t mp = (5 * doy + 2) / 153;
    const int64_t d = doy - (153 * mp + 2) / 5 + 1;
    const int64_t m = mp + (mp < 10 ? 3 : -9);
    const int64_t y = yoe + era * 400 + (m <= 2);
    *year = static_cast<int32_t>(y);
    *month = static_cast<int32_t>(m);
    *day = static_cast<int32_t>(d);
}

extern "C" int32_t vrt_date_parse_iso(const char *text, size_t length)
{
    if (!text || length < 10) return 0;
    if (length > 10 && text[10] != ' ' && text[10] != 'T') return 0;
    int32_t part[3] = {0, 0, 0};
    static const int starts[] = {0, 5, 8}, widths[] = {4, 2, 2};
    for (int i = 0; i < 3; ++i) {
        for (int k = 0; k < widths[i]; ++k) {
            char c = text[starts[i] + k];
            if (c < '0' || c > '9') return 0;
            part[i] = part[i] * 10 + (c - '0');
        }
    }
    if (text[4] != '-' || text[7] != '-') return 0;
    // Well-formed text can still name no real date: 2023-02-29 gives 0 here.
    return vrt_date_from_ymd(part[0], part[1], part[2]);
}
