/*
 * veltro/dalvora.h - the host data library: records, files and the calls a
 * host makes to bind them.
 *
 * The library has two faces, each in a header of its own:
 *
 *   veltro/dalvora_host.h    what a host calls: opening a database and a
 *                            trace file, batches and their read-ahead, the
 *                            trace's hold and capture, looking into a call
 *   veltro/dalvora_module.h  what the module calls during a call: the
 *                            records, the files and their operations
 *
 * This header brings both, as it always has; a host includes it.
 *
 *   if (dalvora_open_database("payroll.db") != DALVORA_OK)
 *       fprintf(stderr, "%s\n", dalvora_message());
 */
#ifndef VELTRO_DALVORA_H
#define VELTRO_DALVORA_H

#include "dalvora_host.h"
#include "dalvora_module.h"

#endif
