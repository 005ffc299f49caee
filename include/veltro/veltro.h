/*
 * veltro/veltro.h - the installment module's one entry point.
 *
 * Fill the calling thread's MSP:RECORD (dalvora_record(DALVORA_MSP)), bind the
 * thread's database and, if wanted, its trace file (veltro/dalvora.h), then
 * call VELTRO(). It writes MSP:Cuota, and MSP:TASA_PERIODO for interest
 * type "E", into that same record. A failed query of the loan's scheduled
 * payments goes to the stop handler (veltro/runtime.h); when the handler
 * returns, VELTRO returns at once and MSP:Cuota is left as it was.
 *
 * VELTRO may be called on many threads at once: each thread works on its own
 * records and files only.
 */
#ifndef VELTRO_VELTRO_H
#define VELTRO_VELTRO_H

#include "export.h"

#ifdef __cplusplus
extern "C" {
#endif

VELTRO_API void VELTRO(void);

#ifdef __cplusplus
}
#endif

#endif
