// REAL powers of the module.
#ifndef VELTRO_CALC_POWER_H
#define VELTRO_CALC_POWER_H

#include <cmath>

namespace veltro {

// base raised to exponent. A base that is not positive (a rate of -100% or
// less per period) has no real power for a general exponent; it is taken as
// losing everything, a power of 0, so that every value stays finite.
inline double real_power(double base, double exponent)
{
    if (!(base > 0)) return 0.0;
    return std::pow(base, exponent);
}

}  // namespace veltro

#endif
