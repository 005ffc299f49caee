// The module's steps on the figures a payroll clerk checks by hand.
#include <cstring>

#include <gtest/gtest.h>

#include <veltro/records.h>
#include <veltro/runtime.h>

#include "calc/call.h"
#include "calc/interest_floor.h"
#include "calc/present_value.h"
#include "calc/rate.h"

namespace {

using veltro::Call;

struct RateCase {
    char tip;
    int32_t nper;
    double divisor;
    vrt_decimal wint;
    int32_t nper_after;
};

TEST(Rate, EachRuleOnTwelvePercentOverThirtyDays)
{
    const RateCase cases[] = {
        {'A', 12, 360, 948879, 12},  {'a', 12, 360, 948879, 12},  {'A', 0, 360, 5830052, 2},
        {'A', -3, 360, 5830052, 2},  {'E', 12, 360, 948879, 12},  {'e', 12, 360, 948879, 12},
        {'N', 0, 360, 1000000, 0},   {' ', -5, 360, 1000000, -5}, {'X', 12, 360, 1000000, 12},
        {'N', 12, 365, 986301, 12},
    };
    for (const auto &rc : cases) {
        unsigned char msp[VR_MSP_SIZE] = {};
        vr_store_real(msp, VR_MSP_I, 12);
        vr_store_long(msp, VR_MSP_PER_I, 30);
        Call c;
        c.TipInt = rc.tip;
        c.NPer = rc.nper;
        c.Divisor_i = rc.divisor;
        veltro::derive_rate(c, msp);
        EXPECT_EQ(c.wInt, rc.wint) << "type '" << rc.tip << "' NPer " << rc.nper;
        EXPECT_EQ(c.NPer, rc.nper_after) << "type '" << rc.tip << "' NPer " << rc.nper;
    }
}

TEST(Rate, NoInterestUnderEveryRule)
{
    for (char tip : {'A', 'E', 'N'}) {
        unsigned char msp[VR_MSP_SIZE] = {};
        vr_store_long(msp, VR_MSP_PER_I, 30);
        Call c;
        c.TipInt = tip;
        c.Divisor_i = 360;
        veltro::derive_rate(c, msp);
        EXPECT_EQ(c.wInt, 0) << tip;
    }
}

TEST(Rate, ARateOfMinusAHundredPercentOrLessStaysFinite)
{
    for (double i : {-100.0, -250.0}) {
        unsigned char msp[VR_MSP_SIZE] = {};
        vr_store_real(msp, VR_MSP_I, i);
        vr_store_long(msp, VR_MSP_PER_I, 30);
        Call c;
        c.TipInt = 'A';
        c.Divisor_i = 360;
        veltro::derive_rate(c, msp);
        EXPECT_EQ(c.wInt, -VRT_DECIMAL_ONE) << i;  // everything lost each period
    }
}

struct DayCase {
    int sy, sm, sd, py, pm, pd;
    int32_t days_360, actual;
};

TEST(DayCount, ThreeHundredSixtyDaysAndActualDays)
{
    const DayCase cases[] = {
        {2024, 3, 1, 2024, 4, 30, 60, 61},   {2024, 3, 1, 2024, 3, 1, 1, 1},     {2024, 3, 1, 2024, 3, 30, 30, 30},
        {2024, 1, 31, 2024, 2, 1, 1, 2},     {2023, 1, 31, 2023, 3, 1, 31, 30},  {2023, 2, 28, 2023, 3, 1, 4, 2},
        {2024, 2, 28, 2024, 3, 1, 4, 3},     {2024, 3, 1, 2024, 2, 29, -1, 0},   {2024, 3, 1, 2024, 1, 30, -30, -30},
        {2024, 3, 1, 2025, 3, 1, 361, 366},
    };
    for (const auto &dc : cases) {
        int32_t start = vrt_date_from_ymd(dc.sy, dc.sm, dc.sd), pay = vrt_date_from_ymd(dc.py, dc.pm, dc.pd);
        EXPECT_EQ(veltro::day_count(false, start, pay), dc.days_360) << dc.py << "-" << dc.pm << "-" << dc.pd;
        EXPECT_EQ(veltro::day_count(true, start, pay), dc.actual) << dc.py << "-" << dc.pm << "-" << dc.pd;
    }
}

TEST(DayCount, WrapsInsteadOfOverflowingOnAbsurdDates)
{
    EXPECT_EQ(veltro::day_count(true, INT32_MIN, INT32_MAX), 0);  // -1 + 1, wrapped
    // From -5879610-06-22 to 5879611-07-11 on a 360-day year: 11,759,221
    // years, 1 month and -11 days, plus 1, is 4,233,319,580 days, wrapped.
    EXPECT_EQ(veltro::day_count(false, INT32_MIN, INT32_MAX), -61647716);
}

struct FloorCase {
    double i;
    int32_t per_i;
    const char *calendar;
    double base, deduc;
    double cuota_min;
};

TEST(InterestFloor, RoundedInterestLiftedToAWholeHundred)
{
    const FloorCase cases[] = {
        {24, 30, "C", 1234567, 0, 24700}, {24, 30, "C", 1000000, 0, 20000}, {24, 30, "C", 3000, 0, 100},
        {24, 30, "C", 5000, 0, 100},      {24, 30, "C", 5050, 0, 200},      {24, 30, "C", 1000, 2000, 0},
        {24, 0, "C", 1000000, 0, 0},      {0, 30, "C", 1000000, 0, 0},      {24, 30, "J", 5000000, 0, 98600},
        {24, 30, "j", 5000000, 0, 100000}, {24, 30, "J  ", 5000000, 0, 98600},
        {24, 30, "C", 1e15, 0, 2e13},  // beyond a LONG of hundreds
    };
    for (const auto &fc : cases) {
        unsigned char msp[VR_MSP_SIZE] = {};
        vr_store_real(msp, VR_MSP_I, fc.i);
        vr_store_long(msp, VR_MSP_PER_I, fc.per_i);
        vr_store_text(msp, VR_MSP_CALENDAR, VR_MSP_CALENDAR_SIZE, fc.calendar, std::strlen(fc.calendar));
        vr_store_real(msp, VR_MSP_MONTO_BASE, fc.base);
        vr_store_real(msp, VR_MSP_MONTO_DEDUC, fc.deduc);
        Call c;
        veltro::interest_floor(c, msp);
        EXPECT_EQ(c.CuotaMin, fc.cuota_min) << "balance " << fc.base - fc.deduc << " calendar " << fc.calendar;
    }
}

}  // namespace
