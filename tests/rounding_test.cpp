// The fast way of rounding against the exact way: on every double of the
// table both give the same, and the fast way decides the common case itself.
#include <cstdio>
#include <limits>

#include <gtest/gtest.h>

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

}  // namespace
