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
// under calendar "J", otherwise days_30_360_unadjusted. In 32-bit
// arithmetic, as the host computes it.
int32_t day_count(bool actual, int32_t start, int32_t payment);

// Days from `start` to `payment` by the 30/360 rule with no end-of-month
// adjustment: (years apart) x 360 + (months apart) x 30 + (days of the month
// apart), each date's day of the month taken as it is. A 31st stays 31 and
// is not made the 30th, and the last day of February is not moved to the
// 30th, as the adjusted 30/360 rules do: 31 January to 1 March 2023 is 30
// days, 28 February to 1 March 3. The start day itself is not counted. In
// 32-bit arithmetic that wraps.
int32_t days_30_360_unadjusted(int32_t start, int32_t payment);

}  // namespace veltro

#endif
