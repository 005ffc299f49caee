/*
 * veltro/dalvora_host.h - the data library as a host uses it: binding a
 * thread's database and trace file, batches of calls, and what a host reads
 * back about the calls it made.
 *
 * Nothing here is called by the module: these are the calls of the program
 * that loads it. The module's own face, the records and files it reads and
 * writes during a call, is veltro/dalvora_module.h; veltro/dalvora.h brings
 * both, and is what a host includes.
 *
 * Everything here acts on the calling thread's instances. A thread binds its
 * own database (the files CMP and LIB) and its own trace file (RRU); threads
 * share nothing, so each worker thread of a host binds its files once and then
 * calls VELTRO as often as it likes.
 *
 * Paths are UTF-8 on every platform, whatever the ANSI code page on
 * Windows, where they are turned into UTF-16 for the system's wide file
 * functions (SQLite's too); a text that is not UTF-8 there is refused with
 * DALVORA_E_OPEN. Elsewhere a path's bytes are the file name as given.
 *
 * Calls that can fail return a dalvora_status and leave a message for the
 * calling thread in dalvora_message(); the library owns the message, which
 * stays valid until the thread's next call into this library.
 *
 *   if (dalvora_open_database("payroll.db") != DALVORA_OK)
 *       fprintf(stderr, "%s\n", dalvora_message());
 */
#ifndef VELTRO_DALVORA_HOST_H
#define VELTRO_DALVORA_HOST_H

#include <stddef.h>

#include "export.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef enum dalvora_status {
    DALVORA_OK = 0,
    DALVORA_E_ARGUMENT = 1, /* a null or malformed argument */
    DALVORA_E_OPEN = 2,     /* the database or file could not be opened */
    DALVORA_E_SQL = 3,      /* the database refused a statement */
    DALVORA_E_MEMORY = 4,   /* no memory for the thread's instances */
    DALVORA_E_IO = 5,       /* reading or writing a file failed */
    DALVORA_E_SCHEMA = 6    /* the database is not a payroll database: it has
                               neither CMP nor LIB (dalvora_create_database
                               makes them) */
} dalvora_status;

/* ---- Binding a thread's files ---- */

/* Opens the database behind CMP and LIB for the calling thread, replacing any
   it had. target is a SQLite file path (UTF-8, see above), or a URI
   "postgresql://..." where that back-end is built in. The file must exist: see dalvora_create_database.
   A database with neither of the tables CMP and LIB is refused with
   DALVORA_E_SCHEMA. */
DALVORA_API dalvora_status dalvora_open_database(const char *target);

/* Creates (or completes) the tables CMP and LIB and the index on LIB in the
   target, a path (UTF-8) or URI as for dalvora_open_database; existing
   tables and rows are left as they are. A CMP or LIB there that lacks a
   column the module reads fails it with DALVORA_E_SQL, the message naming
   the columns, and nothing is changed. Binds nothing. */
DALVORA_API dalvora_status dalvora_create_database(const char *target);

/* The file a SQLite target names, found as SQLite finds it when it opens the target: a path names itself; a URI
   ("file:p.db", "file:p.db?mode=ro", "file:///abs/p.db") names its path, percent-decoded. NULL for a PostgreSQL
   target, a database in memory ("file::memory:", "file:x?mode=memory"), and a URI that SQLite refuses. The text is
   the calling thread's and stays valid until its next call of this function. */
DALVORA_API const char *dalvora_database_file(const char *target);

/* The text as it may be shown to anyone: a PostgreSQL target (a URI or the keyword form) without its password, and
   any other text as it is. The text is the calling thread's and stays valid until its next call of this function;
   "***" stands for the whole text when memory runs out. */
DALVORA_API const char *dalvora_shown_target(const char *text);

/* Opens the trace file RRU at path (UTF-8, see above) for the calling
   thread, creating it if needed; it is only ever appended to. NULL closes
   it: the trace is then discarded. */
DALVORA_API dalvora_status dalvora_open_trace(const char *path);

/* Closes the calling thread's database and trace file. */
DALVORA_API void dalvora_close(void);

/* The calling thread's message for its last failed call. */
DALVORA_API const char *dalvora_message(void);

/* ---- Batches of calls ---- */

/* A batch of calls on the calling thread. Between dalvora_begin_batch() and
   dalvora_end_batch() the calls read one state of the database: its read
   lock is taken once for the batch instead of once per call, which on SQLite
   costs as much as a call's own query. Writers to the database wait until
   the batch ends, so keep a batch to a few milliseconds of calls (a few
   hundred). A batch that is not ended ends with dalvora_close(); a second
   begin without an end does nothing; both do nothing with no database open.

     dalvora_begin_batch();
     for (each of up to 256 requests) { fill MSP; VELTRO(); read MSP; }
     dalvora_end_batch(); */
DALVORA_API void dalvora_begin_batch(void);
DALVORA_API void dalvora_end_batch(void);

typedef struct dalvora_loan_key {
    const char *empleado;    /* MSP:EMPLEADO as the coming call will hold it */
    const char *n_prestamo;  /* MSP:N_PRESTAMO */
    const char *concepto;    /* MSP:CONCEPTO */
} dalvora_loan_key;
/* Inside a batch: the loans that the batch's coming calls will ask for, so that a back-end whose every statement
   costs a round trip can read their concepts and rows at once. A call for a loan not announced is read as usual;
   announcing changes no result. Does nothing outside a batch or where there is nothing to gain. */
DALVORA_API void dalvora_prefetch(const dalvora_loan_key *keys, size_t count);

/* ---- The trace a thread's calls append ---- */

/* How many trace records the calling thread appended while no trace file was
   open (they were discarded), and how many failed to be written. */
DALVORA_API unsigned long dalvora_trace_discarded(void);
DALVORA_API unsigned long dalvora_trace_failed(void);

/* Why the calling thread's last trace record failed to be written ("" when
   none has failed). */
DALVORA_API const char *dalvora_trace_error(void);

/* Holding the trace: between dalvora_hold_trace() and dalvora_release_trace() the calling thread's trace records
   are kept in memory, in order, instead of being appended one by one. Release appends all of them at once, as one
   piece that no other writer's lines can come between (other threads and processes appending to the same file
   included), and returns how many of them could not be written (0 when all were; dalvora_trace_error() says why).
   A host that releases only between calls keeps every call's records together. dalvora_close() releases.

   A piece that cannot be written whole (a full disk) is taken back whole: the file never holds part of it, and
   dalvora_trace_failed() counts all of its records. What cannot be taken back (a FIFO whose reader left halfway)
   counts as written as far as its whole records reached the FIFO: only the records after those fail, and the count
   returned is of the last records held. Records appended while no trace file is open are discarded at
   once, held or not. Opening another trace file, or closing it with dalvora_open_trace(NULL), first writes what is
   held to the file it was held for, and the hold goes on; a second hold without a release does nothing; a thread
   that ends holding writes what it held.

     dalvora_hold_trace();
     for (each of up to 256 requests) { fill MSP; VELTRO(); read MSP; }
     lost = dalvora_release_trace(); */
DALVORA_API void dalvora_hold_trace(void);
DALVORA_API unsigned long dalvora_release_trace(void);
/* Ends the hold without writing what it held, for a host that will not report the calls it made (it ran out of
   memory halfway): returns how many records were dropped. They count as neither discarded nor failed. */
DALVORA_API unsigned long dalvora_drop_trace(void);
/* Bytes of trace held by the calling thread, so that a host can release between calls before they grow large. */
DALVORA_API size_t dalvora_trace_held_bytes(void);
/* Records the calling thread's calls have appended so far, counting every one: written, held, discarded (no trace
   file open) or failed. A host takes the difference around a call to know how many records the call made.
   Captured records count too. */
DALVORA_API unsigned long dalvora_trace_records(void);
/* Capturing the trace: while on, the calling thread's records are neither written nor held nor counted as
   discarded; they are kept as lines (each as the file would hold it, ending in a line end) for the host to read with
   dalvora_captured_trace(), which stays valid until the thread's next capture call. dalvora_capture_trace(1) empties
   the capture; dalvora_capture_trace(0) ends it. A capture needs no trace file; what a hold already held stays
   held. The text is also zero-terminated; length may be NULL. */
DALVORA_API void dalvora_capture_trace(int on);
DALVORA_API const char *dalvora_captured_trace(size_t *length);

/* ---- Looking into a call ---- */

/* Watching what a call reads. The watcher is called on the calling thread
   with LIB:RECORD each time a fetch has loaded a row, before the module
   looks at it; NULL stops watching. */
typedef void (*dalvora_row_watcher)(const unsigned char *lib_record, void *context);
DALVORA_API void dalvora_watch_rows(dalvora_row_watcher watcher, void *context);

/* What the calling thread's last keyed get on CMP found: 1 its concept, 0 no
   such concept, -1 the get failed. */
DALVORA_API int dalvora_concept_found(void);

/* Observing a call's working values, for a host built with the module's own
   sources, which define the observer's form. The data library only keeps
   the pointer, one per thread, and never follows it: the module reads it
   (dalvora_call_observer() of veltro/dalvora_module.h) once at the start of
   each call and, when it is not NULL, tells the observer it points to about
   each step. NULL, the default, stops observing. */
DALVORA_API void dalvora_set_call_observer(const void *observer);

#ifdef __cplusplus
}
#endif

#endif
