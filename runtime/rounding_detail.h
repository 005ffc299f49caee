// The rounding's inner ways, for C++ callers inside the project: the picture,
// and the tests and benchmarks that hold the fast way against the exact way.
// The rounding itself is declared in rounding.h, which stays plain C.
#ifndef VELTRO_RUNTIME_ROUNDING_DETAIL_H
#define VELTRO_RUNTIME_ROUNDING_DETAIL_H

#include <cstdint>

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
