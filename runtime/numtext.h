// Reading a text as a number, as the platform does for parameter values.
// Part of veltrort_numbers, never exported (see decimal.h).
#ifndef VELTRO_RUNTIME_NUMTEXT_H
#define VELTRO_RUNTIME_NUMTEXT_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The number a text holds: surrounding blanks, an optional sign, then digits
   with an optional decimal point (at least one digit). Any other text reads
   as 0. A number too large for a REAL reads as the largest REAL of its sign,
   one too small to be told from 0 as 0. */
double vrt_text_number(const char *text, size_t length);

/* A REAL made whole: the fraction dropped (toward zero), held to the LONG
   range; NaN gives 0. */
int32_t vrt_whole_long(double x);

#ifdef __cplusplus
}
#endif

#endif
