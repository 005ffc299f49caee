// Every rounding of the system.
//
// A REAL is rounded on its decimal form: its value at 15 significant digits,
// as "%.15g" writes it. That form is rounded to the wanted number of places,
// and an exact half goes away from zero. So 2.675, whose double lies just
// below 2.675, still rounds to 2.68: its decimal form is 2.675 exactly.
//
// A rounding never yields a value that is not finite: NaN is taken as 0 and an
// infinity as the largest finite REAL of its sign.
#ifndef VELTRO_RUNTIME_ROUNDING_H
#define VELTRO_RUNTIME_ROUNDING_H

#include "decimal.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The nearest whole number (MSP:Cuota, CuotaMin, Cuota). */
VRT_API double vrt_round_whole(double x);

/* Stores a REAL into a DECIMAL(15,8): 8 places kept, saturating at
   ±9999999.99999999. */
VRT_API vrt_decimal vrt_store_decimal(double x);

#ifdef __cplusplus
}
#endif

#ifdef __cplusplus
namespace vrt::detail {

// The decimal form of a finite REAL, rounded to `places` decimal places
// (0 to 15), as a count of 10^-places units. Sets *too_big when the count does
// not fit below 10^15 (the result then holds the saturated count).
int64_t round_to_places(double x, int places, bool *too_big);

// The two ways round_to_places and vrt_round_whole decide, reachable apart
// so that tests and benchmarks can hold one against the other. The exact
// way writes the decimal form out and is the reference; the fast way
// returns false, and leaves *count and *too_big alone, wherever it cannot be
// sure of giving what the exact way gives.
int64_t round_to_places_exact(double x, int places, bool *too_big);
bool round_to_places_fast(double x, int places, int64_t *count, bool *too_big);
double round_whole_exact(double x);

}  // namespace vrt::detail
#endif

#endif
