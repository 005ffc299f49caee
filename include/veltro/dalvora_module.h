/*
 * veltro/dalvora_module.h - the data library as the module uses it: the
 * calling thread's records, its files, key and access object, and the
 * operations a call runs on them (a keyed get, a statement and its rows, an
 * append to the trace).
 *
 * These are what VELTRO calls while it computes; a host binds the files they
 * act on first (veltro/dalvora_host.h) and reaches the records here too, to
 * fill MSP:RECORD before a call and read it after. The records' layouts are
 * veltro/records.h. Everything acts on the calling thread's instances.
 */
#ifndef VELTRO_DALVORA_MODULE_H
#define VELTRO_DALVORA_MODULE_H

#include "export.h"
#include "records.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef enum dalvora_record_id {
    DALVORA_MSP = 0,
    DALVORA_CMP = 1,
    DALVORA_LIB = 2,
    DALVORA_RRU = 3
} dalvora_record_id;

/* The calling thread's record buffer; NULL only when memory for the thread's
   instances cannot be had. */
DALVORA_API unsigned char *dalvora_record(dalvora_record_id record);

/* Opaque handles of the calling thread's files, key and access object. */
typedef struct dalvora_file dalvora_file;
typedef struct dalvora_key dalvora_key;
typedef struct dalvora_access dalvora_access;

typedef enum dalvora_file_id { DALVORA_FILE_CMP = 1, DALVORA_FILE_LIB = 2, DALVORA_FILE_RRU = 3 } dalvora_file_id;
typedef enum dalvora_key_id { DALVORA_KEY_CMPLLAVE = 1 } dalvora_key_id;
typedef enum dalvora_access_id { DALVORA_ACCESS_LIB = 1 } dalvora_access_id;

DALVORA_API dalvora_file *dalvora_file_instance(dalvora_file_id file);
DALVORA_API dalvora_key *dalvora_key_instance(dalvora_key_id key);
DALVORA_API dalvora_access *dalvora_access_instance(dalvora_access_id access);

/* Clears a record: texts empty, numbers 0, dates "no date". */
DALVORA_API void dalvora_clear(dalvora_record_id record);

/* Loads into CMP:RECORD the row whose key equals the key field in the buffer. */
DALVORA_API void dalvora_get(dalvora_file *file, dalvora_key *key);

/* File property that runs an SQL statement on the file when assigned. */
#define DALVORA_PROP_SQL 0x7200

/* Assigns a text property of a file; DALVORA_PROP_SQL runs the statement,
   whose rows are then fetched through the file's access object. The rows are
   read whole when it runs: a value the module cannot read (a FECHA that is
   no date, a VALOR that is no number, a MARCA that is NULL or longer than
   LIB:Marca but for trailing blanks), or more than 100,000 rows, fails the
   statement, and none of its rows is fetched. */
DALVORA_API void dalvora_set_property(dalvora_file *file, unsigned property, const char *text);

/* Table of operations of an access object. next loads the next row into the
   file's record and returns 0, or returns non-zero when no row was loaded. */
typedef struct dalvora_access_ops {
    unsigned char (*next)(dalvora_access *self);
} dalvora_access_ops;

/* The access object's table of operations. */
DALVORA_API const dalvora_access_ops *dalvora_access_ops_of(dalvora_access *access);

/* Appends the file's record (RRU:RECORD) to RRU. */
DALVORA_API void dalvora_append(dalvora_file *file);

/* Appends the file's record as dalvora_append does, for a record whose bytes
   from `length` on the caller has just filled with blanks: only the first
   `length` are looked at, as a line of a few dozen bytes in a record of
   1,500 is the common case. */
DALVORA_API void dalvora_append_first(dalvora_file *file, size_t length);

/* Error texts of the calling thread's last file operation: "" after success.
   The back-end text is the database's own message. */
DALVORA_API const char *dalvora_error(void);
DALVORA_API const char *dalvora_backend_error(void);

/* The observer a host set for the calling thread's calls
   (dalvora_set_call_observer), or NULL: read by the module at the start of
   each call. */
DALVORA_API const void *dalvora_call_observer(void);

#ifdef __cplusplus
}
#endif

#endif
