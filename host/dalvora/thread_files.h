// One thread's instances of every record, file, key and access object.
#ifndef VELTRO_DALVORA_THREAD_FILES_H
#define VELTRO_DALVORA_THREAD_FILES_H

#include <memory>
#include <string>

#include <veltro/dalvora.h>

#include "backend.h"
#include "messages.h"
#include "trace_file.h"

namespace dalvora {
struct ThreadFiles;
}

struct dalvora_file {
    dalvora::ThreadFiles *owner;
    dalvora_file_id id;
};

struct dalvora_key {
    dalvora::ThreadFiles *owner;
};

struct dalvora_access {
    dalvora::ThreadFiles *owner;
};

namespace dalvora {

struct ThreadFiles {
    unsigned char msp[VR_MSP_SIZE];
    unsigned char cmp[VR_CMP_SIZE];
    unsigned char lib[VR_LIB_SIZE];
    unsigned char rru[VR_RRU_SIZE];

    std::unique_ptr<Backend> db;
    // The trace file, what the thread holds or captures for it, and its
    // counts; what is held is written when the thread ends.
    Trace trace;

    dalvora_file cmp_file{this, DALVORA_FILE_CMP};
    dalvora_file lib_file{this, DALVORA_FILE_LIB};
    dalvora_file rru_file{this, DALVORA_FILE_RRU};
    dalvora_key cmpllave{this};
    dalvora_access access_lib{this};

    // Error texts of the last file operation; error is one of the error
    // names of messages.h, backend_error the database's own words.
    const char *error = "";
    Message backend_error;
    // Why the last keyed get on CMP failed, when it failed for any reason
    // but a missing concept; the next statement on LIB fails with it, so
    // that no call computes on the defaults of a concept it could not read.
    // Cleared by the next get.
    Message pending_get;
    // Of the last failed host call. Before any, it says that the thread's
    // records could not be had: a call that fails for want of them has
    // nowhere to leave its message, and the records that a later reading of
    // the message makes hold this one.
    Message message;
    dalvora_row_watcher watcher = nullptr;  // set by the host, called on every row fetched
    void *watcher_context = nullptr;
    int concept_found = 0;  // of the last get: 1 found, 0 none, -1 failed
    const void *call_observer = nullptr;  // set by the host, read by the module at each call

    ThreadFiles();
};

// The calling thread's instances; null only when memory cannot be had.
ThreadFiles *thread_files();

// Frees every thread's instances and makes the type unknown to the runtime:
// the library's unload does it, as their fini is code of this library.
void forget_thread_files();

}  // namespace dalvora

#endif
