#include "trace_file.h"

#include <cerrno>
#include <cstring>
#include <mutex>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace dalvora {

namespace {

// Appends are serialised across the process, so that a short write can be
// taken back before anybody else writes behind it.
std::mutex append_lock;

std::size_t compose_line(const unsigned char *record, std::size_t size, char *line)
{
    std::size_t n = size;
    while (n > 0 && (record[n - 1] == ' ' || record[n - 1] == '\0')) --n;
    for (std::size_t i = 0; i < n; ++i) {
        char c = static_cast<char>(record[i]);
        line[i] = (c == '\n' || c == '\r' || c == '\0') ? ' ' : c;
    }
    line[n++] = '\n';
    return n;
}

}  // namespace

#ifdef _WIN32

bool TraceFile::open(const std::string &path, std::string &message)
{
    close();
    HANDLE h = CreateFileA(path.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        message = "cannot open trace file \"" + path + "\" for appending (Windows error " +
                  std::to_string(GetLastError()) + ")";
        return false;
    }
    handle_ = h;
    return true;
}

void TraceFile::close()
{
    if (handle_) CloseHandle(static_cast<HANDLE>(handle_));
    handle_ = nullptr;
}

bool TraceFile::is_open() const { return handle_ != nullptr; }

Append TraceFile::append(const unsigned char *record, std::size_t size, std::string &message)
{
    if (!handle_) return Append::not_open;
    char line[4096 + 2];
    if (size > 4096) size = 4096;
    std::size_t n = compose_line(record, size, line);
    std::lock_guard<std::mutex> g(append_lock);
    DWORD written = 0;
    if (!WriteFile(static_cast<HANDLE>(handle_), line, static_cast<DWORD>(n), &written, nullptr) || written != n) {
        message = "cannot write to the trace file (Windows error " + std::to_string(GetLastError()) + ")";
        return Append::failed;
    }
    return Append::written;
}

#else

bool TraceFile::open(const std::string &path, std::string &message)
{
    close();
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
        message = "cannot open trace file \"" + path + "\" for appending: " + std::strerror(errno);
        return false;
    }
    fd_ = fd;
    return true;
}

void TraceFile::close()
{
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

bool TraceFile::is_open() const { return fd_ >= 0; }

Append TraceFile::append(const unsigned char *record, std::size_t size, std::string &message)
{
    if (fd_ < 0) return Append::not_open;
    char line[4096 + 2];
    if (size > 4096) size = 4096;
    std::size_t n = compose_line(record, size, line);

    std::lock_guard<std::mutex> g(append_lock);
    struct stat st;
    bool regular = fstat(fd_, &st) == 0 && S_ISREG(st.st_mode);
    off_t before = regular ? st.st_size : 0;
    std::size_t done = 0;
    while (done < n) {
        ssize_t w = ::write(fd_, line + done, n - done);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) {
            int err = w < 0 ? errno : ENOSPC;
            // Take back the part of the line that did get written.
            if (done > 0 && regular && ftruncate(fd_, before) != 0) {
                message = std::string("the trace file holds a cut line: ") + std::strerror(errno);
                return Append::failed;
            }
            message = std::string("cannot write to the trace file: ") + std::strerror(err);
            return Append::failed;
        }
        done += static_cast<std::size_t>(w);
    }
    return Append::written;
}

#endif

}  // namespace dalvora
