// Trace records made up by the trace file tests: call C of thread T of
// process P has a few lines of lengths that vary from call to call, each
// naming its call and its place in it.
#ifndef VELTRO_TESTS_TRACE_LINES_H
#define VELTRO_TESTS_TRACE_LINES_H

#include <algorithm>
#include <cstring>
#include <string>

#include <veltro/dalvora.h>

namespace vtest {

inline int lines_of_call(int p, int t, int c) { return 1 + (c * 7 + t * 3 + p) % 9; }

// Line k (1 .. n) of the call, as the file holds it without its line end.
inline std::string trace_line(int p, int t, int c, int k, int n)
{
    return "P" + std::to_string(p) + " T" + std::to_string(t) + " C" + std::to_string(c) + " L" + std::to_string(k) +
           "/" + std::to_string(n) + " " + std::string(static_cast<std::size_t>(1 + (c * 31 + k * 17 + t) % 400), 'x');
}

// Writes the text into the calling thread's RRU:RECORD, blank-filled, and
// appends the record.
inline void append_record(const std::string &text)
{
    unsigned char *rru = dalvora_record(DALVORA_RRU);
    std::size_t n = std::min<std::size_t>(text.size(), VR_RRU_SIZE);
    std::memset(rru, ' ', VR_RRU_SIZE);
    std::memcpy(rru, text.data(), n);
    dalvora_append(dalvora_file_instance(DALVORA_FILE_RRU));
}

}  // namespace vtest

#endif
