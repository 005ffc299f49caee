// The trace file RRU: append-only, one record a line.
#ifndef VELTRO_DALVORA_TRACE_FILE_H
#define VELTRO_DALVORA_TRACE_FILE_H

#include <string>

namespace dalvora {

enum class Append { written, not_open, failed };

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
    bool is_open() const;

    // Appends one record, written as its line with trailing blanks removed,
    // any line end inside it turned into a blank, and a line end added. The
    // line reaches the file whole or not at all, whatever other threads
    // append to the same file meanwhile.
    Append append(const unsigned char *record, std::size_t size, std::string &message);

private:
#ifdef _WIN32
    void *handle_ = nullptr;
#else
    int fd_ = -1;
#endif
};

}  // namespace dalvora

#endif
