// A REAL written with 15 significant digits, as "%.15g" writes it in the C
// locale: the form of the trace's figures. Part of veltrort_numbers, never
// exported (see decimal.h).
#ifndef VELTRO_RUNTIME_REAL_TEXT_H
#define VELTRO_RUNTIME_REAL_TEXT_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The room vrt_real_text15 needs: the longest text it writes
   ("-1.23456789012345e-308") is 22 bytes, and it may write past the text's
   end. */
enum { VRT_REAL_TEXT15_SIZE = 48 };

/* Writes x to out (which holds VRT_REAL_TEXT15_SIZE bytes, any of which it
   may change) in the "%.15g"
   form: 15 significant digits, the exact value rounded (an exact half to
   the even digit), trailing zeros dropped, an exponent where the value is
   below 10^-4 or from 10^15 on. Returns the length; out is not terminated. */
size_t vrt_real_text15(double x, char *out);

#ifdef __cplusplus
}

namespace vrt::detail {

// The two ways vrt_real_text15 writes, reachable apart so that tests and
// benchmarks can hold one against the other. The exact way is the C++
// library's conversion at precision 15, the reference; the fast way returns
// false, and writes nothing, wherever it cannot be sure of giving the same.
size_t real_text15_exact(double x, char *out);
bool real_text15_fast(double x, char *out, size_t *length);

}  // namespace vrt::detail
#endif

#endif
