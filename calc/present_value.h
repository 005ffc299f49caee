// Present value of the payments already scheduled for the loan.
#ifndef VELTRO_CALC_PRESENT_VALUE_H
#define VELTRO_CALC_PRESENT_VALUE_H

#include "call.h"

namespace veltro {

// Adds into c.Vlr_F the present value of every accepted row of LIB for the
// employee and loan of MSP. False when the query failed and the stop
// returned: the call must then end without a result.
bool present_value(Call &c);

// Days from the loan's start to a payment, both days counted: actual days
// under calendar "J", otherwise months of 30 days and years of 360. In
// 32-bit arithmetic, as the host computes it.
int32_t day_count(bool actual, int32_t start, int32_t payment);

}  // namespace veltro

#endif
