// The trace file RRU (append-only, one record a line) and a thread's trace:
// what it holds, what it captures, and its counts.
#ifndef VELTRO_DALVORA_TRACE_FILE_H
#define VELTRO_DALVORA_TRACE_FILE_H

#include <cstddef>
#include <string>

#include "messages.h"

namespace dalvora {

// Appends one record as the file holds it: trailing blanks (and zeros)
// removed, any line end or zero inside it turned into a blank, and a line
// end added.
void append_line(std::string &to, const unsigned char *record, std::size_t size);

class TraceFile {
public:
    TraceFile() = default;
    TraceFile(const TraceFile &) = delete;
    TraceFile &operator=(const TraceFile &) = delete;
    ~TraceFile() { close(); }

    // Opens (creating if needed) the file for appending. False and a message
    // when it cannot be opened for writing.
    bool open(const std::string &path, std::string &message);
    void close();
#ifdef _WIN32
    bool is_open() const { return handle_ != nullptr; }
#else
    bool is_open() const { return fd_ >= 0; }
#endif

    // Appends whole lines as one piece, under the file's lock: no other
    // writer's lines come between them, and a piece that cannot be written
    // whole is taken back whole. False and a message when it was not
    // written; `reached` then gets how many of its first bytes stay written
    // all the same (0 unless they could not be taken back: a FIFO).
    bool write_piece(const char *data, std::size_t size, std::string &message, std::size_t &reached);

private:
#ifdef _WIN32
    void *handle_ = nullptr;
    bool disk_ = false;  // a disk file, which has a size and can be cut
#else
    int fd_ = -1;
#endif
};

enum class Append { written, held, captured, not_open, failed };

// A thread's trace. Records are written at once, held until released, or
// captured for the host; every record is counted.
struct Trace {
    TraceFile file;
    bool holding = false;
    std::string held;  // whole lines, in the order they were appended
    unsigned long held_records = 0;
    bool capturing = false;
    std::string captured;

    unsigned long records = 0;    // appended, however they ended
    unsigned long discarded = 0;  // no trace file was open
    unsigned long failed = 0;     // could not be written
    Message error;                // why the last failure failed
    std::string line;             // the record being written outside a hold

    // Not copied, as its file is not.
    ~Trace() { close(); }

    // Releases what is held into the file open so far, then opens `path`.
    bool open(const std::string &path, std::string &message);
    // Releases what is held, then closes the file.
    void close();

    Append append(const unsigned char *record, std::size_t size) noexcept;
    void hold() { holding = true; }
    // Ends the hold and writes what it held as one piece; the count of
    // records that could not be written.
    unsigned long release() noexcept;
    // Ends the hold, forgetting what it held (and the memory it took); the
    // count of records forgotten.
    unsigned long drop() noexcept;
    // On: empties the capture and keeps records there from now on.
    void capture(bool on);
};

}  // namespace dalvora

#endif
