// Interest floor: the installment is never below one interest period's
// simple interest, rounded up to a whole hundred.
#ifndef VELTRO_CALC_INTEREST_FLOOR_H
#define VELTRO_CALC_INTEREST_FLOOR_H

#include "call.h"

namespace veltro {

// Sets c.CuotaMin (and its step values) from MSP.
void interest_floor(Call &c, const unsigned char *msp);

}  // namespace veltro

#endif
