/*
 * Serves the module's data calls from the settings and bytes held in one shared Host. A get copies
 * concept bytes into CMP, next_row copies queued rows into LIB, and an append saves the whole RRU
 * record as a string to check afterwards. Gets, statements and appends leave their outcome in one
 * error text, empty on success. The state is global and unlocked, so calls must not overlap.
 */
#include "fake_dalvora.h"

#include <cstring>

#include <veltro/dalvora.h>

struct dalvora_file {
    dalvora_file_id id;
};
struct dalvora_key {
    int unused;
};
struct dalvora_access {
    int unused;
};

namespace {

unsigned char msp[VR_MSP_SIZE], cmp[VR_CMP_SIZE], lib[VR_LIB_SIZE], rru[VR_RRU_SIZE];
// dalvora_file_instance indexes this by id minus one, so the entries must stay in id order.
dalvora_file files[3] = {{DALVORA_FILE_CMP}, {DALVORA_FILE_LIB}, {DALVORA_FILE_RRU}};
dalvora_key key;
dalvora_access access;
const char *error = "";
fake::Host the_host;

unsigned char next_row(dalvora_access *)
{
    fake::Host &h = the_host;
    if (h.next_row >= h.rows.size()) return 1;
    // Each queued row must hold at least VR_LIB_SIZE bytes: the copy takes that many whatever the
    // row's size.
    std::memcpy(lib, h.rows[h.next_row++].data(), VR_LIB_SIZE);
    return 0;
}

const dalvora_access_ops ops = {next_row};

}  // namespace

namespace fake {
Host &host() { return the_host; }
void reset()
{
    // The record buffers keep their bytes across a reset.
    the_host = Host{};
    error = "";
}
}  // namespace fake

extern "C" {

unsigned char *dalvora_record(dalvora_record_id r)
{
    switch (r) {
    case DALVORA_MSP: return msp;
    case DALVORA_CMP: return cmp;
    case DALVORA_LIB: return lib;
    case DALVORA_RRU: return rru;
    }
    return nullptr;
}

dalvora_file *dalvora_file_instance(dalvora_file_id f) { return &files[f - 1]; }
dalvora_key *dalvora_key_instance(dalvora_key_id) { return &key; }
dalvora_access *dalvora_access_instance(dalvora_access_id) { return &access; }
const dalvora_access_ops *dalvora_access_ops_of(dalvora_access *) { return &ops; }

void dalvora_clear(dalvora_record_id r)
{
    size_t size = r == DALVORA_MSP ? sizeof msp : r == DALVORA_CMP ? sizeof cmp : r == DALVORA_LIB ? sizeof lib : sizeof rru;
    std::memset(dalvora_record(r), r == DALVORA_RRU ? ' ' : 0, size);
}

void dalvora_get(dalvora_file *, dalvora_key *)
{
    if (the_host.get_fails) {
        error = "Record not found";
        return;
    }
    // Longer input is cut to the field; shorter input leaves the rest of the field as it was.
    size_t n = the_host.cpto_i.size() < VR_CMP_CPTO_I_SIZE ? the_host.cpto_i.size() : VR_CMP_CPTO_I_SIZE;
    if (n) std::memcpy(cmp + VR_CMP_CPTO_I, the_host.cpto_i.data(), n);
    error = "";
}

void dalvora_set_property(dalvora_file *, unsigned, const char *text)
{
    // The statement must be one zero-terminated text within its buffer.
    if (std::strlen(text) >= 10040) __builtin_trap();
    error = the_host.query_fails ? "SQL statement failed" : "";
}

void dalvora_append(dalvora_file *)
{
    the_host.appended.emplace_back(reinterpret_cast<const char *>(rru), sizeof rru);
    error = "";
}

// The record as appended whole: the blanks after `length` are the caller's.
void dalvora_append_first(dalvora_file *file, size_t) { dalvora_append(file); }

const char *dalvora_error(void) { return error; }
const char *dalvora_backend_error(void) { return "fuzzed failure"; }
// No host observes the fuzzed calls.
const void *dalvora_call_observer(void) { return nullptr; }

}  // extern "C"
