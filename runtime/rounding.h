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
double vrt_round_whole(double x);

/* Stores a REAL into a DECIMAL(15,8): 8 places kept, saturating at
   ±9999999.99999999. */
vrt_decimal vrt_store_decimal(double x);

#ifdef __cplusplus
}
#endif

#endif
