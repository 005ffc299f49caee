// A host data library made of fuzzer bytes: the records the module reads
// come straight from the input, so that every byte pattern reaches it.
#ifndef VELTRO_FUZZ_FAKE_DALVORA_H
#define VELTRO_FUZZ_FAKE_DALVORA_H

#include <cstddef>
#include <string>
#include <vector>

namespace fake {

struct Host {
    std::vector<unsigned char> cpto_i;               // raw bytes for CMP:CPTO_I
    bool get_fails = false;
    bool query_fails = false;
    std::vector<std::vector<unsigned char>> rows;    // raw LIB:RECORD bytes
    size_t next_row = 0;
    std::vector<std::string> appended;               // trace lines as appended
};

// The host the fake library serves; reset before each call.
Host &host();
void reset();

}  // namespace fake

#endif
