#include "body_file.h"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

namespace veltro::cli::serve {

namespace {

std::string cannot_hold() { return std::string("cannot hold the body: ") + std::strerror(errno); }

}  // namespace

BodyFile::~BodyFile() { close(); }

void BodyFile::close()
{
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    dropped_ = 0;
}

std::string BodyFile::append(const char *bytes, std::size_t n)
{
    if (fd_ < 0) {
        fd_ = memfd_create("veltro-request", MFD_CLOEXEC);
        if (fd_ < 0) return cannot_hold();
    }
    for (std::size_t at = 0; at < n;) {
        const ssize_t w = write(fd_, bytes + at, n - at);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return cannot_hold();
        at += static_cast<std::size_t>(w);
    }
    return {};
}

std::string BodyFile::rewind()
{
    // An empty body is a file too: it is read, and found without a header.
    if (fd_ < 0)
        if (std::string why = append(nullptr, 0); !why.empty()) return why;
    if (lseek(fd_, 0, SEEK_SET) != 0) return cannot_hold();
    return {};
}

void BodyFile::drop_read()
{
    const off_t at = lseek(fd_, 0, SEEK_CUR);
    if (at <= 0) return;
    const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    const std::size_t upto = static_cast<std::size_t>(at) / page * page;
    if (upto <= dropped_) return;
    // Whole pages read are let go; the size and the offset stay, so the
    // reading goes on as in any file. Where it cannot be done the body is
    // merely held to its end.
    if (fallocate(fd_, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, static_cast<off_t>(dropped_),
                  static_cast<off_t>(upto - dropped_)) == 0)
        dropped_ = upto;
}

}  // namespace veltro::cli::serve
