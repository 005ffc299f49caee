// Display pictures: a value written through a fixed format, or read back
// through one.
#ifndef VELTRO_RUNTIME_PICTURE_H
#define VELTRO_RUNTIME_PICTURE_H

#include <stddef.h>
#include <stdint.h>

#include "decimal.h"

#ifdef __cplusplus
extern "C" {
#endif

/* A REAL formatted with the number picture "n15.8" and read back as a
   decimal: the decimal form rounded to 8 places, an exact half away from zero.
   A value too wide for the picture's 15 characters is not cut to what they
   can show; it is held to the decimal's own bounds, ±9999999.99999999. */
vrt_decimal vrt_picture_n15_8(double x);

/* A day number through the date picture "D6.": "dd.mm.yyyy", day and month
   with two digits, the year with at least four. Day 0 ("no date") gives an
   empty text. Returns the length written (at most 16); out must hold 17. */
size_t vrt_picture_d6(int32_t day_number, char *out);

#ifdef __cplusplus
}
#endif

#endif
