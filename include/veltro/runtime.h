/*
 * veltro/runtime.h - the platform runtime services a host uses directly.
 *
 * The stop: the module ends a call it cannot complete by "stopping with a
 * message". A host installs a handler to decide what that means. With no
 * handler installed, the message is written to standard error and the process
 * ends with exit status 1. When an installed handler returns, the call that
 * stopped returns at once without writing its result. The handler is
 * process-wide and is called on the thread that stopped; the message is valid
 * only during the call.
 *
 * Thread instances: every host record and file, and a pinned parameter,
 * exists once per thread. They are created the first time a thread uses
 * them and freed when the thread
 * ends, or on every thread at once when the library that registered their
 * type is unloaded (vrt_unregister_instance_type). vrt_thread_start() and vrt_thread_end() do the same eagerly; the
 * Windows loader notifications call them, and a host may too. Both are
 * harmless to repeat. Nothing here allocates but through malloc, and every
 * allocation that fails is a returned value: vrt_thread_start() and
 * vrt_process_start() return 0 when every registered type has its instance,
 * -1 when memory for one cannot be had (the thread can then go on, and finds
 * NULL where an instance is missing); vrt_register_instance_type() returns
 * -1 when memory for the registry cannot be had (the type's instances are
 * then still made on first use).
 *
 * Dates: a DATE holds a day number, day 1 being 1 January of year 1
 * (see veltro/records.h).
 */
#ifndef VELTRO_RUNTIME_H
#define VELTRO_RUNTIME_H

#include <stddef.h>
#include <stdint.h>

#include "export.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef void (*vrt_stop_handler)(const char *message, void *context);

/* Installs the stop handler (NULL restores the default). */
VRT_API void vrt_set_stop_handler(vrt_stop_handler handler, void *context);

/* Stops with a message: returns only if an installed handler returns. */
VRT_API void vrt_stop(const char *message);

/* Process and thread notifications (see above). */
VRT_API int vrt_process_start(void);
VRT_API void vrt_process_end(void);
VRT_API int vrt_thread_start(void);
VRT_API void vrt_thread_end(void);

/* A kind of per-thread object: its size and how to build and free one. */
typedef struct vrt_instance_type {
    size_t size;
    void (*init)(void *instance);
    void (*fini)(void *instance);
} vrt_instance_type;

/* Makes a type known, so that vrt_thread_start() creates its instances too:
   0, or -1 when memory for it cannot be had. */
VRT_API int vrt_register_instance_type(const vrt_instance_type *type);

/* Makes a type unknown again and frees its instances on every thread, each
   with its fini: a library that registered a type calls this as it is
   unloaded, so that no thread's end calls into code that is gone. No
   thread may be using those instances meanwhile. */
VRT_API void vrt_unregister_instance_type(const vrt_instance_type *type);

/* The calling thread's instance of a type, created on first use; NULL only
   when memory for it cannot be had. */
VRT_API void *vrt_instance(const vrt_instance_type *type);

/* Day number of a calendar date, or 0 when the date does not exist. */
VRT_API int32_t vrt_date_from_ymd(int32_t year, int32_t month, int32_t day);

/* Year, month and day of a day number (any LONG; day 0 is 31 December of
   year 0). */
VRT_API void vrt_date_ymd(int32_t day_number, int32_t *year, int32_t *month, int32_t *day);

/* Reads a date written YYYY-MM-DD, optionally followed by a blank or "T" and a
   time of day, which is ignored. Returns 0 for anything else. */
VRT_API int32_t vrt_date_parse_iso(const char *text, size_t length);

#ifdef __cplusplus
}
#endif

#endif
