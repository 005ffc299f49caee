/*
 * Works out wInt from the yearly percentage by one of three rules, picked by the interest type.
 * Divisor_i must be set beforehand, and each assignment to wInt feeds the next, so their order
 * counts.
 */
#include "rate.h"

#include <veltro/records.h>

#include "call_observer.h"
#include "picture.h"
#include "rounding.h"
#include "power.h"
#include "trace.h"

namespace veltro {

namespace {

// (1 + wInt) ^ (1 / NPer) - 1: the rate of one NPer-th of a year that
// compounds to the yearly rate in wInt.
double sub_period_rate(const Call &c)
{
    double b = vrt_decimal_sum_real(VRT_DECIMAL_ONE, c.wInt);
    double e = vrt_long_quotient_real(1, c.NPer);
    // At a yearly rate of -100% or less the power is 0 and the result -1.
    return real_power(b, e) - 1.0;
}

}  // namespace

void derive_rate(Call &c, const unsigned char *msp)
{
    const double I = vr_load_real(msp, VR_MSP_I);
    const int32_t per_i = vr_load_long(msp, VR_MSP_PER_I);

    switch (vrt::interest_type_key(c.TipInt)) {
    case vrt::compound_interest:
        if (c.NPer <= 0) {
            c.NPer = 2;
            observe(c, CallStep::nper_assumed);
        }
        c.wInt = vrt_picture_n15_8(I / 100.0);
        // With I = 21 and NPer = 2 this is 1.21 ^ 0.5 - 1 = 0.1; per_i plays no part.
        c.wInt = vrt_store_decimal(sub_period_rate(c));
        break;
    case vrt::effective_interest:
        if (c.NPer <= 0) {
            c.NPer = 24;
            if (c.Debug) trace::t3_period_count(c);
            observe(c, CallStep::nper_assumed);
        }
        c.wInt = vrt_picture_n15_8(I / 100.0);
        // The same figures give 0.1 x 2 = 0.2 here, and 90 days of 360 then make it 0.05.
        c.wInt = vrt_store_decimal(sub_period_rate(c) * c.NPer);
        c.wInt = vrt_picture_n15_8(vrt_decimal_times_long_real(c.wInt, per_i) / c.Divisor_i);
        break;
    default:
        // 12% for 30 days of 360 is 12 x 30 / 36000 = 0.01.
        c.wInt = vrt_picture_n15_8((I * static_cast<double>(per_i)) / (c.Divisor_i * 100.0));
        break;
    }
}

}  // namespace veltro
