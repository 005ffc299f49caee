// A CSV body as it comes in, held in an anonymous file rather than in the
// process: it is read as the command reads a file, through a descriptor, so
// that the reading, its limits and its messages are the command's; and what
// has been cut from it is given back to the system at once, so that a body
// is held once, as its text or as its pieces, never as both.
#ifndef VELTRO_CLI_SERVE_BODY_FILE_H
#define VELTRO_CLI_SERVE_BODY_FILE_H

#include <cstddef>
#include <string>

namespace veltro::cli::serve {

class BodyFile {
public:
    BodyFile() = default;
    ~BodyFile();
    BodyFile(const BodyFile &) = delete;
    BodyFile &operator=(const BodyFile &) = delete;

    // "" or why the body cannot be held; made on the first bytes.
    std::string append(const char *bytes, std::size_t n);
    // Ready to be read from its start: "" or why not.
    std::string rewind();
    // Gives back what has been read so far.
    void drop_read();

    // Lets the body go.
    void close();

    int fd() const { return fd_; }

private:
    int fd_ = -1;
    std::size_t dropped_ = 0;  // bytes from the start already given back
};

}  // namespace veltro::cli::serve

#endif
