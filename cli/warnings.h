// Notes on a result that was computed but is probably not what was meant.
//
// A note never changes the result; it says what the call met that a clerk
// would want to know: defaults taken for a concept CMP does not hold, a
// calendar basis that is almost "J", an interest type with no rule of its
// own, payments dated before the loan starts, a loan's key with blanks
// around it that found no payment, a term shorter than one installment
// period, no amortization period, a negative loan amount, an installment
// raised to the interest floor or left below it, an installment of 0. The
// notes come from the request, from what the data library saw (the concept
// found) and from the call's own working values (call_values.h): no rule of
// the module is worked out here a second time, and no call is made twice.
#ifndef VELTRO_CLI_WARNINGS_H
#define VELTRO_CLI_WARNINGS_H

#include <string>

#include "call_values.h"

namespace veltro::cli {

// The notes on the call just made on the calling thread's records, whose
// values are `values`, joined by "; " into `notes` (emptied first; "" when
// there is nothing to say). `cuota` is the installment the call gave.
void call_notes(const CallValues &values, double cuota, std::string &notes);

// The separator of notes.
inline constexpr const char *note_separator = "; ";

}  // namespace veltro::cli

#endif
