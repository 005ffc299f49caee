// Exact DECIMAL(15,8) numbers: 15 digits, 8 of them after the point, held as
// a count of hundred-millionths in a signed 64-bit integer.
//
// Sums and products of decimals and LONGs are formed exactly and only their
// result is taken as REAL, which gives the double nearest to the exact value.
//
// Like the rounding, the pictures and the numbers read from texts, this is
// the static library veltrort_numbers, linked into whatever uses it and
// exported by no library (runtime/CMakeLists.txt says why).
#ifndef VELTRO_RUNTIME_DECIMAL_H
#define VELTRO_RUNTIME_DECIMAL_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef int64_t vrt_decimal;

#define VRT_DECIMAL_SCALE INT64_C(100000000)
#define VRT_DECIMAL_MAX INT64_C(999999999999999) /* 9999999.99999999 */
#define VRT_DECIMAL_ONE VRT_DECIMAL_SCALE

/* The decimal taken as REAL. */
double vrt_decimal_real(vrt_decimal d);

/* a + b, formed exactly, taken as REAL. */
double vrt_decimal_sum_real(vrt_decimal a, vrt_decimal b);

/* d × n, formed exactly, taken as REAL. */
double vrt_decimal_times_long_real(vrt_decimal d, int32_t n);

/* a / b of two LONGs, taken as REAL; b must not be 0. */
double vrt_long_quotient_real(int32_t a, int32_t b);

#ifdef __cplusplus
}
#endif

#endif
