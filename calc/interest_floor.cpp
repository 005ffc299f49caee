#include "interest_floor.h"

#include <cmath>

#include "rounding.h"
#include "text_field.h"

namespace veltro {

namespace {

// Interest whose whole hundreds still fit a LONG, and one hundred more.
constexpr double long_hundreds_limit = 2147483600.0;

}  // namespace

void interest_floor(Call &c, const unsigned char *msp)
{
    c.PerI = static_cast<double>(vr_load_long(msp, VR_MSP_PER_I));
    c.DiasAno = actual_days(msp) ? 365.25 : 360.0;
    c.TasaPer = vr_load_real(msp, VR_MSP_I) / 100.0 / c.DiasAno * c.PerI;
    c.balance = vr_load_real(msp, VR_MSP_MONTO_BASE) - vr_load_real(msp, VR_MSP_MONTO_DEDUC);
    c.interest = vrt_round_whole(c.balance * c.TasaPer);
    c.CuotaMin = c.interest;

    if (std::fabs(c.CuotaMin) <= long_hundreds_limit) {
        c.Centenas = static_cast<int32_t>(std::trunc(c.CuotaMin / 100.0)) * 100;
        if (c.CuotaMin - c.Centenas > 0) c.CuotaMin = c.Centenas + 100.0;
    } else {
        // Beyond a LONG the same rule is followed in REAL: up to the next
        // whole hundred. Centenas keeps the nearest value a LONG can hold.
        const double hundreds = std::trunc(c.CuotaMin / 100.0) * 100.0;
        c.Centenas = c.CuotaMin > 0 ? INT32_MAX : INT32_MIN;
        if (c.CuotaMin - hundreds > 0) c.CuotaMin = hundreds + 100.0;
    }
    if (c.CuotaMin <= 0) c.CuotaMin = 0;
}

}  // namespace veltro
