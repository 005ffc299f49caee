// The platform runtime: rounding, decimals, numbers read from text, dates.
#include <cfloat>
#include <cstring>
#include <cmath>
#include <cstdio>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include <veltro/runtime.h>

#include "runtime/decimal.h"
#include "runtime/numtext.h"
#include "runtime/picture.h"
#include "runtime/rounding.h"

namespace {

// Checks the runtime's number and date functions against tables of inputs and expected results:
// rounding, decimals kept as whole counts of 0.00000001, numbers read from text, and day numbers
// with their written form. Doubles are compared for equality with no tolerance, so a result one
// bit off fails, though 0 and -0 count as equal. The table of known dates also backs the last
// test, which takes year, month and day from vrt_date_ymd to build the text it expects of
// vrt_picture_d6.
struct WholeCase {
    double in, out;
};

TEST(Rounding, WholeNumberOnTheDecimalFormHalfAwayFromZero)
{
    const double inf = std::numeric_limits<double>::infinity();
    // The value is read at 15 significant digits before it is rounded: 0.49999999999999994 becomes
    // 0.500000000000000 and goes up to 1, while 1.4999999 keeps its digits and goes to 1. NaN
    // gives 0 and an infinity the largest double of its sign.
    const WholeCase cases[] = {
        {88848.79, 88849},   {0.5, 1},          {-0.5, -1},        {2.5, 3},        {-2.5, -3},
        {1.4999999, 1},      {24691.34, 24691}, {98029.605, 98030}, {0.49999999999999994, 1},  // 0.5 at 15 digits
        {1e20, 1e20},        {-0.3, 0},         {0, 0},            {1e-300, 0},     {123456789012345.5, 123456789012346},
        {NAN, 0},            {inf, DBL_MAX},    {-inf, -DBL_MAX},  {DBL_MAX, DBL_MAX},
    };
    for (const auto &c : cases) EXPECT_EQ(vrt_round_whole(c.in), c.out) << "rounding " << c.in;
}

struct DecimalCase {
    double in;
    vrt_decimal out;
};

TEST(Rounding, StoringIntoADecimalKeepsEightPlacesAndSaturates)
{
    // The results count units of 0.00000001: 0.000000004 is 0.4 of a unit and gives 0, 0.000000005
    // is half a unit and gives 1. The largest decimal is 9999999.99999999, so 1e8 saturates.
    const DecimalCase cases[] = {
        {0.0888487887, 8884879},
        {0.123456785, 12345679},   // an exact half at 15 digits goes up
        {-0.123456785, -12345679},
        {1.0201, 102010000},
        {0.000000004, 0},
        {0.000000005, 1},
        {9999999.99999999, VRT_DECIMAL_MAX},
        {1e8, VRT_DECIMAL_MAX},
        {-1e300, -VRT_DECIMAL_MAX},
        {NAN, 0},
        {std::numeric_limits<double>::infinity(), VRT_DECIMAL_MAX},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(vrt_store_decimal(c.in), c.out) << "storing " << c.in;
        // The picture has to give the same count as the store on every row, NaN and the saturated
        // ones included.
        EXPECT_EQ(vrt_picture_n15_8(c.in), c.out) << "picture of " << c.in;
    }
}

TEST(Decimal, ArithmeticIsExactAndOnlyTheResultIsReal)
{
    EXPECT_EQ(vrt_decimal_real(948879), 0.00948879);
    // One is 100000000 units, and 1000000 units are 0.01. The sum is made in units and turned into
    // a double once.
    EXPECT_EQ(vrt_decimal_sum_real(VRT_DECIMAL_ONE, 1000000), 1.01);
    // A decimal times a LONG is the exact product read as the nearest
    // double, on either side of 2^53 (where a 64-bit product read as a
    // double would be rounded twice) and far beyond 64 bits.
    const struct {
        vrt_decimal d;
        int32_t n;
        double product;
    } products[] = {
        {11386550, 30, 3.415965},  // 0.1138655 x 30, exactly
        {VRT_DECIMAL_MAX, 9, 89999999.99999991},     // 8999999999999991 units: below 2^53
        {VRT_DECIMAL_MAX, 10, 99999999.9999999},     // just above
        {VRT_DECIMAL_MAX, 11, 109999999.99999989},   // 10999999999999989 units, within 64 bits
        {-VRT_DECIMAL_MAX, 11, -109999999.99999989},
        {VRT_DECIMAL_MAX, -11, -109999999.99999989},
        {VRT_DECIMAL_MAX, INT32_MAX, 21474836469999978.52516353},
        {-VRT_DECIMAL_MAX, INT32_MIN, 21474836479999978.52516352},
    };
    // In the first row 11386550 x 30 is 341596500 units, which is 3.415965. The last two rows pass
    // 64 bits, and INT32_MIN has no positive counterpart in 32 bits, so its sign cannot be dropped
    // in that type.
    for (const auto &c : products)
        EXPECT_EQ(vrt_decimal_times_long_real(c.d, c.n), c.product) << c.d << " x " << c.n;
    // The nearest doubles to 365 / 30 and -1 / 3.
    EXPECT_EQ(vrt_long_quotient_real(365, 30), 12.166666666666666);
    EXPECT_EQ(vrt_long_quotient_real(-1, 3), -0.3333333333333333);
}

TEST(NumberText, OnlyPlainDecimalsReadAsNumbers)
{
    // Blanks may stand around the number but not between sign and digits, and at least one digit
    // is needed. strtod would accept 1e3, 0x10, inf and nan; here they give 0, as any other text
    // that is no number, so the result does not tell "No" from "0".
    const struct {
        const char *text;
        double value;
    } cases[] = {
        {"1", 1},   {"  12 ", 12}, {"-3.7", -3.7}, {"+5", 5}, {".5", 0.5}, {"5.", 5}, {"007", 7},
        {"No", 0},  {"", 0},       {"   ", 0},     {".", 0},  {"-", 0},    {"1e3", 0}, {"1.2.3", 0},
        {" - 3", 0}, {"0x10", 0},  {"1,5", 0},     {"12abc", 0}, {"inf", 0}, {"nan", 0},
    };
    for (const auto &c : cases) EXPECT_EQ(vrt_text_number(c.text, std::strlen(c.text)), c.value) << c.text;
}

TEST(NumberText, NumeralsBeyondARealReadAsTheLargestOrAsZero)
{
    // A 1 with 400 zeros after it lies beyond the largest double, about 1.8e308, and a 1 after 400
    // zeros behind the point lies below the smallest one above zero. Leading zeros do not make a
    // number large, as the fourth row checks by putting a 9 after them.
    const std::string zeros(400, '0');
    const double largest = std::numeric_limits<double>::max();
    const struct {
        std::string text;
        double value;
    } cases[] = {
        {"1" + zeros, largest},
        {" +1" + zeros + ".5 ", largest},
        {"-1" + zeros, -largest},
        {"000" + zeros + "9" + zeros, largest},
        {"0." + zeros + "1", 0},
        {"-." + zeros + "1", 0},
        {"1" + zeros + "x", 0},  // not a number at all
    };
    for (const auto &c : cases) EXPECT_EQ(vrt_text_number(c.text.data(), c.text.size()), c.value) << c.text;
    EXPECT_EQ(vrt_whole_long(largest), INT32_MAX);
    EXPECT_EQ(vrt_whole_long(-largest), INT32_MIN);
}

TEST(NumberText, MadeWholeDropsTheFractionWithinLongRange)
{
    // The fraction is cut towards zero, not rounded or floored: -3.9 gives -3. Values out of range
    // and NaN need their own answers, because converting them to an integer directly is undefined
    // in C++.
    EXPECT_EQ(vrt_whole_long(3.9), 3);
    EXPECT_EQ(vrt_whole_long(-3.9), -3);
    EXPECT_EQ(vrt_whole_long(1e12), INT32_MAX);
    EXPECT_EQ(vrt_whole_long(-1e12), INT32_MIN);
    EXPECT_EQ(vrt_whole_long(NAN), 0);
}

TEST(Dates, DayNumbersCountFromTheFirstOfJanuaryOfYearOne)
{
    EXPECT_EQ(vrt_date_from_ymd(1, 1, 1), 1);
    EXPECT_EQ(vrt_date_from_ymd(2024, 3, 1), 738946);
    EXPECT_EQ(vrt_date_from_ymd(2024, 3, 1) - vrt_date_from_ymd(2024, 2, 28), 2);  // leap year
    // A date that does not exist gives 0. That is also the day number of 31 December of year 0, so
    // 0 cannot stand for that day here.
    EXPECT_EQ(vrt_date_from_ymd(2023, 2, 29), 0);
    EXPECT_EQ(vrt_date_from_ymd(2023, 13, 1), 0);
    // Day numbers before year 1 and past 9999 count on in the same calendar,
    // year 0 before year 1 (worked out by whole 400-year cycles of 146,097
    // days from dates of years 1 to 400).
    const struct {
        // Year 1 is no leap year: 31 + 28 makes its 28 February day 59, and 1 March follows as day
        // 60.
        int32_t d, y, m, dd;
    } dates[] = {
        {1, 1, 1, 1},           {59, 1, 2, 28},
        {60, 1, 3, 1},          {738946, 2024, 3, 1},
        {3652059, 9999, 12, 31}, {0, 0, 12, 31},
        {-400, -1, 11, 27},     {INT32_MAX, 5879611, 7, 11},
        {INT32_MIN, -5879610, 6, 22},
    };
    for (const auto &c : dates) {
        int32_t y, m, dd;
        vrt_date_ymd(c.d, &y, &m, &dd);
        EXPECT_EQ(y, c.y) << c.d;
        EXPECT_EQ(m, c.m) << c.d;
        EXPECT_EQ(dd, c.dd) << c.d;
        // The way back is checked for years 1 to 9999 only; 3652059 is 31 December 9999.
        if (c.d >= 1 && c.d <= 3652059) {
            EXPECT_EQ(vrt_date_from_ymd(y, m, dd), c.d);
        }
    }
}

TEST(Dates, IsoTextAndTheD6Picture)
{
    EXPECT_EQ(vrt_date_parse_iso("2024-03-01", 10), 738946);
    // A time after a blank is passed over, but a character right behind the day, as in the x
    // below, makes the text no date.
    EXPECT_EQ(vrt_date_parse_iso("2024-03-01 10:00:00", 19), 738946);
    EXPECT_EQ(vrt_date_parse_iso("2024-3-01", 9), 0);
    EXPECT_EQ(vrt_date_parse_iso("2024-02-30", 10), 0);
    EXPECT_EQ(vrt_date_parse_iso("2024-03-01x", 11), 0);
    char buf[17];
    EXPECT_EQ(std::string(buf, vrt_picture_d6(738946, buf)), "01.03.2024");
    EXPECT_EQ(std::string(buf, vrt_picture_d6(0, buf)), "");
}

// The picture writes the common years digit by digit: every day of years 0
// to 10000, and days far outside them, as the formatter writes them.
TEST(Dates, TheD6PictureIsTheFormattersOnEveryDay)
{
    // The longest text here, 22.06.-5879610, takes 14 characters and the terminator.
    char buf[17], want[17];
    long differ = 0;
    auto check = [&](int32_t day) {
        int32_t y, m, d;
        vrt_date_ymd(day, &y, &m, &d);
        const int n = std::snprintf(want, sizeof want, "%02d.%02d.%04d", static_cast<int>(d), static_cast<int>(m),
                                    static_cast<int>(y));
        const size_t got = vrt_picture_d6(day, buf);
        // The length returned and the terminator are both checked, since the comparison by length
        // alone would not notice a missing NUL.
        if (std::string(buf, got) != std::string(want, static_cast<size_t>(n)) || buf[got] != '\0') {
            // Only the first four differences are printed; the count checked at the end covers
            // them all.
            if (++differ < 5) ADD_FAILURE() << "day " << day << ": " << std::string(buf, got) << ", wanted " << want;
        }
    };
    // Starts before year 0, as day -400 falls in year -1. Day 0 is left out because the picture
    // writes it as an empty text, where the formatter would write 31.12.0000.
    for (int32_t day = -400; day <= vrt_date_from_ymd(10000, 12, 31) + 400; ++day)
        if (day != 0) check(day);
    // Here the year has a minus sign or more than four digits, so %04d writes more than four
    // characters.
    for (int32_t day : {INT32_MIN, INT32_MIN + 1, -1000000, 100000000, INT32_MAX - 1, INT32_MAX}) check(day);
    EXPECT_EQ(differ, 0);
}

}  // namespace
