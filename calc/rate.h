// Periodic rate derivation: wInt from the yearly rate MSP:I.
#ifndef VELTRO_CALC_RATE_H
#define VELTRO_CALC_RATE_H

#include "call.h"

namespace veltro {

// Sets c.wInt by the rule of the interest type; types "A" and "E" replace
// an NPer of 0 or less (by 2 and 24), type "E" then tracing it.
void derive_rate(Call &c, const unsigned char *msp);

}  // namespace veltro

#endif
