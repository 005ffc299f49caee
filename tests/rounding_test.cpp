// The fast way of rounding against the exact way: on every double of the
// table both give the same, and the fast way decides the common case itself.
#include <cstdio>
#include <limits>

#include <gtest/gtest.h>

#include "runtime/real_text.h"
#include "runtime/rounding_detail.h"
#include "support/rounding_table.h"

namespace {

using vrt::detail::round_to_places_exact;
using vrt::detail::round_to_places_fast;

using rtable::Comparison;

TEST(FastRounding, AgreesWithTheExactWayOnEveryDoubleOfTheTable)
{
    Comparison c{{0, 8}};
    rtable::Table{}.each(c);
    std::printf("%ld doubles at 0 and 8 places, %ld of the %ld roundings decided by the fast way\n", c.cases,
                c.decided, 2 * c.cases);
    EXPECT_EQ(c.differ, 0) << c.first;
}

// The runtime rounds to 0 and 8 places; the fast way holds at every count
// of places it takes.
TEST(FastRounding, AgreesAtEveryNumberOfPlaces)
{
    Comparison c;
    for (int p = 0; p <= 15; ++p) c.places.push_back(p);
    rtable::Table table;
    table.random_cases = 200000;
    table.per_length = 40;
    table.spread = 2;
    table.each(c);
    EXPECT_EQ(c.differ, 0) << c.first;
}

struct Decision {
    const char *name;
    double in;
    int places;
    bool decided;   // by the fast way alone
    int64_t count;  // what both ways give
    bool too_big;
};

TEST(FastRounding, DecidesTheCommonCaseAndLeavesTheDoubtfulToTheExactWay)
{
    const double inf = std::numeric_limits<double>::infinity();
    const Decision cases[] = {
        {"an installment", 88848.79, 0, true, 88849, false},
        {"a half", -2.5, 0, true, -3, false},
        {"0.5 at 15 digits", 0.49999999999999994, 0, true, 1, false},
        {"on the threshold of 0", rtable::nearest("0.4999999999999995"), 0, false, 1, false},
        {"a whole part of 14 digits", 99999999999999.4, 0, true, 99999999999999, false},
        {"15 digits to the unit", 123456789012345.5, 0, false, 123456789012346, false},
        {"too big a whole", -1e20, 0, true, -999999999999999, true},
        {"a rate", 0.0888487887, 8, true, 8884879, false},
        {"a 15-digit half", 0.123456785, 8, true, 12345679, false},
        {"on the threshold of a rate", rtable::nearest("0.1234567849999995"), 8, false, 12345678, false},
        {"just past the threshold of a rate", 0.1234567849999996, 8, true, 12345679, false},
        {"below the threshold of a factor", 1.0201000049999, 8, true, 102010000, false},
        {"a negative zero", -0.0, 8, true, 0, false},
        {"the largest decimal", 9999999.99999999, 8, false, 999999999999999, false},
        {"saturated", 1e7, 8, true, 999999999999999, true},
        {"an infinity", -inf, 8, true, -999999999999999, true},
        {"NaN", std::numeric_limits<double>::quiet_NaN(), 8, false, 0, false},
    };
    for (const auto &c : cases) {
        int64_t count = -1;
        bool too_big = false;
        EXPECT_EQ(round_to_places_fast(c.in, c.places, &count, &too_big), c.decided) << c.name;
        if (c.decided) {
            EXPECT_EQ(count, c.count) << c.name;
            EXPECT_EQ(too_big, c.too_big) << c.name;
        }
        EXPECT_EQ(round_to_places_exact(c.in, c.places, &too_big), c.count) << c.name;
        EXPECT_EQ(too_big, c.too_big) << c.name;
    }
}

// ---- The 15-digit text of a REAL ----

// The fast way of writing a REAL at 15 digits against the library's text,
// byte for byte, on one double; the first few differences kept.
struct TextComparison {
    long cases = 0, decided = 0, differ = 0;
    std::string first = {};

    void operator()(double x)
    {
        ++cases;
        char exact[VRT_REAL_TEXT15_SIZE], fast[VRT_REAL_TEXT15_SIZE], text[VRT_REAL_TEXT15_SIZE];
        const std::string want(exact, vrt::detail::real_text15_exact(x, exact));
        size_t n = 0;
        std::string got = want;
        if (vrt::detail::real_text15_fast(x, fast, &n)) {
            ++decided;
            got.assign(fast, n);
        }
        const std::string written(text, vrt_real_text15(x, text));
        if (got == want && written == want) return;
        if (++differ > 8) return;
        char buf[200];
        std::snprintf(buf, sizeof buf, "%.17g (%a): fast %s, written %s, library %s\n", x, x, got.c_str(),
                      written.c_str(), want.c_str());
        first += buf;
    }
};

// Where the text's own form turns: the powers of ten at which %g changes
// between plain digits and an exponent and the exponent gains a digit, the
// 15-digit numbers that round up to such a power, exact halves of the 16th
// digit among whole numbers (which go to the even digit), and whole numbers
// of every length up to 2^63 that the fast way divides rather than shifts.
void text_boundaries(TextComparison &check)
{
    rtable::Table table;
    for (int e = -8; e <= 20; ++e) {
        const std::string p = std::to_string(e);
        table.around(rtable::nearest("1e" + p), check);
        table.around(rtable::nearest("9.99999999999999e" + p), check);
        table.around(rtable::nearest("9.999999999999995e" + p), check);
        table.around(rtable::nearest("9.9999999999999949e" + p), check);
        table.around(rtable::nearest("1.00000000000000049e" + p), check);
    }
    rtable::Random r{4};
    for (int i = 0; i < 200000; ++i) {
        // Whole numbers of 16 and 17 digits that are exact halves of the
        // 15th digit's unit: (10q + 5)·10^(L−16), exact while its odd part
        // 5^(L−16)·(10q + 5) is below 2^53.
        const uint64_t q = UINT64_C(100000000000000) + r.below(UINT64_C(800000000000000));
        table.around(static_cast<double>(q * 10 + 5), check);
        const uint64_t q17 = UINT64_C(100000000000000) + r.below(UINT64_C(80000000000000));
        table.around(static_cast<double>((q17 * 10 + 5) * 10), check);
        // Any whole number below 2^63, and any bit pattern of the fast way's
        // range of magnitudes (2^-17 to 2^63).
        check(static_cast<double>(r.next() >> r.below(64)));
        const uint64_t exponent = 1023 - 18 + r.below(82);
        check(rtable::bits_double((r.next() & ((UINT64_C(1) << 52) - 1)) | (exponent << 52) | (r.next() & (UINT64_C(1) << 63))));
    }
}

TEST(RealText, FastWayWritesTheLibrarysTextOnEveryDoubleOfTheTable)
{
    TextComparison c;
    rtable::Table{}.each(c);
    text_boundaries(c);
    std::printf("%ld doubles written at 15 digits, %ld of them by the fast way\n", c.cases, c.decided);
    EXPECT_EQ(c.differ, 0) << c.first;
    EXPECT_GT(c.decided, c.cases / 2);
}

TEST(RealText, WritesThePrintfForm)
{
    const double inf = std::numeric_limits<double>::infinity();
    const struct {
        const char *name;
        double in;
        const char *text;
        bool fast;  // written by the fast way
    } cases[] = {
        {"zero", 0.0, "0", true},
        {"a negative zero", -0.0, "-0", true},
        {"an installment", 88849.0, "88849", true},
        {"a decimal", 0.00098630, "0.0009863", true},
        {"a third", 1.0 / 3, "0.333333333333333", true},
        {"a period of 31 days in 30", 31.0 / 30, "1.03333333333333", true},
        {"a rate near a half", 2.675, "2.675", true},
        {"a tenth of a thousandth", 0.0001, "0.0001", true},
        {"below a tenth of a thousandth", 0.00001, "1e-05", false},
        {"from 2^-16 on", 0.0000152587890625, "1.52587890625e-05", true},
        {"just below 10^-5", 0.0000099999, "9.9999e-06", false},
        {"15 nines", 999999999999999.0, "999999999999999", true},
        {"rounding up to 10^15", 999999999999999.5, "1e+15", true},
        {"10^15", 1e15, "1e+15", true},
        {"a half of the 16th digit, to the even digit", 1000000000000005.0, "1e+15", true},
        {"a half of the 16th digit, up to the even digit", 1000000000000015.0, "1.00000000000002e+15", true},
        {"2^63", 9223372036854775808.0, "9.22337203685478e+18", false},
        {"a negative amount", -1234567.891, "-1234567.891", true},
        {"the largest", 1.7976931348623157e308, "1.79769313486232e+308", false},
        {"an infinity", -inf, "-inf", false},
        {"NaN", std::numeric_limits<double>::quiet_NaN(), "nan", false},
    };
    for (const auto &c : cases) {
        char buf[VRT_REAL_TEXT15_SIZE];
        EXPECT_EQ(std::string(buf, vrt_real_text15(c.in, buf)), c.text) << c.name;
        size_t n = 0;
        EXPECT_EQ(vrt::detail::real_text15_fast(c.in, buf, &n), c.fast) << c.name;
    }
}

}  // namespace
