// The trace file and a thread's trace.
//
// HOW IT WORKS. Every thread opens the trace file on its own, and several
// processes may append to the same file. Each write happens under an
// advisory lock of the whole file (flock; LockFileEx on a byte far past any
// data on Windows), which every writer of this library takes, threads of one
// process included, as each thread has an open file of its own. Under the
// lock nobody else appends, so the bytes at the end of the file are this
// writer's: when a write comes up short (a full disk), the part of it that
// did get written is cut off again, and only that part. Whatever a writer
// reports as written is therefore in the file, whole, and no line is ever
// left cut.
//
// The unit of a write is a piece: one record outside a hold, or all the
// records a thread held between hold and release. A piece reaches the file
// in one stretch or not at all, so a host that releases between calls keeps
// each call's records together and loses whole calls on a full disk. Holding
// is also what makes a traced call fast: one lock and one write for hundreds
// of lines instead of one each.
//
// A record is 1,500 bytes, mostly the blanks that fill it; its end is found
// a word at a time, not a byte at a time.
#include "trace_file.h"

#include "native_path.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <new>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace dalvora {

namespace {

constexpr std::uint64_t ones = 0x0101010101010101u;

std::uint64_t word_at(const unsigned char *p)
{
    std::uint64_t w;
    std::memcpy(&w, p, sizeof w);
    return w;
}

// Blanks and zeros are the bytes b with (b & 0xDF) == 0.
constexpr std::uint64_t not_trailing = ~(ones * 0x20);

// Whether the 128 bytes before p are all blanks or zeros.
bool all_trailing_128(const unsigned char *p)
{
#if defined(__SSE2__)
    const unsigned char *from = p - 128;
    __m128i w = _mm_loadu_si128(reinterpret_cast<const __m128i *>(from));
    for (int k = 16; k < 128; k += 16) w = _mm_or_si128(w, _mm_loadu_si128(reinterpret_cast<const __m128i *>(from + k)));
    w = _mm_and_si128(w, _mm_set1_epi8(static_cast<char>(0xDF)));
    return _mm_movemask_epi8(_mm_cmpeq_epi8(w, _mm_setzero_si128())) == 0xFFFF;
#else
    std::uint64_t w = 0;
    for (std::size_t k = 8; k <= 128; k += 8) w |= word_at(p - k);
    return (w & not_trailing) == 0;
#endif
}

std::size_t content_length(const unsigned char *r, std::size_t n)
{
    // A line whose length was given mostly ends in a figure.
    if (n > 0 && (r[n - 1] & 0xDF) != 0) return n;
    // A trace line fills a few dozen bytes of a record of 1,500: the blanks
    // after it are passed 128 bytes at a time, then 64.
    while (n >= 128 && all_trailing_128(r + n)) n -= 128;
    while (n >= 64) {
        std::uint64_t w = 0;
        for (std::size_t k = 8; k <= 64; k += 8) w |= word_at(r + n - k);
        if ((w & not_trailing) != 0) break;
        n -= 64;
    }
    while (n >= 32 &&
           ((word_at(r + n - 32) | word_at(r + n - 24) | word_at(r + n - 16) | word_at(r + n - 8)) & not_trailing) == 0)
        n -= 32;
    while (n >= 8 && (word_at(r + n - 8) & not_trailing) == 0) n -= 8;
    while (n > 0 && (r[n - 1] & 0xDF) == 0) --n;
    return n;
}

bool is_line_end(unsigned char c) { return c == '\n' || c == '\r' || c == '\0'; }

// Whether the n bytes at p hold a line end or a zero; only a word holding a
// byte below 0x0E can hold one.
bool has_line_end(const unsigned char *p, std::size_t n)
{
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        std::uint64_t w = word_at(p + i);
        if (((w - ones * 0x0E) & ~w & ones * 0x80) == 0) continue;
        for (std::size_t k = i; k < i + 8; ++k)
            if (is_line_end(p[k])) return true;
    }
    for (; i < n; ++i)
        if (is_line_end(p[i])) return true;
    return false;
}

void blank_line_ends(char *p, std::size_t n)
{
    for (std::size_t i = 0; i < n; ++i)
        if (is_line_end(static_cast<unsigned char>(p[i]))) p[i] = ' ';
}

}  // namespace

void append_line(std::string &to, const unsigned char *record, std::size_t size)
{
    std::size_t n = content_length(record, size);
    // Room first, so that a failure leaves no half line behind.
    if (to.capacity() - to.size() < n + 1) to.reserve(std::max(2 * to.capacity(), to.size() + n + 1));
    std::size_t at = to.size();
    to.append(reinterpret_cast<const char *>(record), n);
    to.push_back('\n');
    // Looked for in the record, not in the copy just made: reading back
    // what was only now written waits on the write.
    if (has_line_end(record, n)) blank_line_ends(&to[at], n);
}

#ifdef _WIN32

namespace {

std::string windows_error(const char *what)
{
    return std::string(what) + " (Windows error " + std::to_string(GetLastError()) + ")";
}

// The lock is one byte far beyond any data, so that readers of the file are
// never kept out of what it holds.
struct FileLock {
    HANDLE h;
    OVERLAPPED at{};
    bool held;
    explicit FileLock(HANDLE handle) : h(handle)
    {
        at.OffsetHigh = 0x40000000;
        held = LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK, 0, 1, 0, &at) != 0;
    }
    ~FileLock()
    {
        if (held) UnlockFileEx(h, 0, 1, 0, &at);
    }
    FileLock(const FileLock &) = delete;
    FileLock &operator=(const FileLock &) = delete;
};

}  // namespace

bool TraceFile::open(const std::string &path, std::string &message)
{
    close();
    std::filesystem::path name;
    if (!native_path(path, name)) {
        message = cannot_open_trace_message(path) + ": " + path_not_utf8;
        return false;
    }
    // Written at explicit offsets under the lock (append-only access could
    // not cut a short write off again).
    HANDLE h = CreateFileW(name.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        message = windows_error(cannot_open_trace_message(path).c_str());
        return false;
    }
    handle_ = h;
    disk_ = GetFileType(h) == FILE_TYPE_DISK;
    return true;
}

void TraceFile::close()
{
    if (handle_) CloseHandle(static_cast<HANDLE>(handle_));
    handle_ = nullptr;
}

bool TraceFile::write_piece(const char *data, std::size_t size, std::string &message, std::size_t &reached)
{
    reached = 0;
    HANDLE h = static_cast<HANDLE>(handle_);
    FileLock lock(h);
    LARGE_INTEGER end{};
    if (disk_ && !GetFileSizeEx(h, &end)) {
        message = windows_error(cannot_write_trace);
        return false;
    }
    const bool at_end = disk_;
    std::size_t done = 0;
    while (done < size) {
        DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(size - done, 1u << 30)), written = 0;
        OVERLAPPED at{};
        unsigned long long offset = static_cast<unsigned long long>(end.QuadPart) + done;
        at.Offset = static_cast<DWORD>(offset);
        at.OffsetHigh = static_cast<DWORD>(offset >> 32);
        if (!WriteFile(h, data + done, chunk, &written, at_end ? &at : nullptr) || written == 0) {
            message = windows_error(cannot_write_trace);
            if (done > 0 && !(lock.held && at_end && SetFilePointerEx(h, end, nullptr, FILE_BEGIN) && SetEndOfFile(h))) {
                message = windows_error(trace_holds_cut_line);
                reached = done;
            }
            return false;
        }
        done += written;
    }
    return true;
}

#else

namespace {

struct FileLock {
    int fd;
    bool held;
    explicit FileLock(int f) : fd(f)
    {
        int r;
        do r = flock(fd, LOCK_EX);
        while (r != 0 && errno == EINTR);
        held = r == 0;
    }
    ~FileLock()
    {
        if (held) flock(fd, LOCK_UN);
    }
    FileLock(const FileLock &) = delete;
    FileLock &operator=(const FileLock &) = delete;
};

// Cuts the last `size` bytes off the file: under the lock they are the
// writer's own.
bool take_back(int fd, std::size_t size)
{
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < static_cast<off_t>(size)) return false;
    return ftruncate(fd, st.st_size - static_cast<off_t>(size)) == 0;
}

}  // namespace

bool TraceFile::open(const std::string &path, std::string &message)
{
    close();
    // Opening a FIFO for writing waits for a reader, for good if none ever
    // comes: without waiting, there being none is an error (ENXIO). Writes
    // then wait for the reader again, as on any FIFO.
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NONBLOCK, 0644);
    if (fd < 0) {
        message = cannot_open_trace_message(path) + ": " + (errno == ENXIO ? trace_fifo_unread : std::strerror(errno));
        return false;
    }
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
        message = cannot_open_trace_message(path) + ": " + std::strerror(errno);
        ::close(fd);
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

bool TraceFile::write_piece(const char *data, std::size_t size, std::string &message, std::size_t &reached)
{
    reached = 0;
    FileLock lock(fd_);
    std::size_t done = 0;
    while (done < size) {
        ssize_t w = ::write(fd_, data + done, size - done);
        if (w > 0) {
            done += static_cast<std::size_t>(w);
            continue;
        }
        if (w < 0 && errno == EINTR) continue;
        int err = w < 0 ? errno : ENOSPC;
        message = std::string(cannot_write_trace) + ": " + std::strerror(err);
        // Without the lock the end of the file may be somebody else's. What
        // cannot be taken back (a FIFO: its reader has it) stays written.
        if (done > 0 && !(lock.held && take_back(fd_, done))) {
            reached = done;
            if (data[done - 1] != '\n') message = std::string(trace_holds_cut_line) + ": " + std::strerror(err);
        }
        return false;
    }
    return true;
}

#endif

bool Trace::open(const std::string &path, std::string &message)
{
    close();
    return file.open(path, message);
}

void Trace::close()
{
    // What is held belongs to the file it was held for.
    bool was_holding = holding;
    release();
    holding = was_holding;
    file.close();
}

Append Trace::append(const unsigned char *record, std::size_t size) noexcept
{
    ++records;
    try {
        if (capturing) {
            append_line(captured, record, size);
            return Append::captured;
        }
        if (!file.is_open()) {
            ++discarded;
            return Append::not_open;
        }
        if (holding) {
            append_line(held, record, size);
            ++held_records;
            return Append::held;
        }
        line.clear();
        append_line(line, record, size);
        std::string message;
        std::size_t reached = 0;
        if (file.write_piece(line.data(), line.size(), message, reached)) return Append::written;
        ++failed;
        error.say(std::move(message));
        return Append::failed;
    } catch (...) {
        ++failed;
        error.say(out_of_memory_for_trace);
        return Append::failed;
    }
}

unsigned long Trace::release() noexcept
{
    holding = false;
    unsigned long n = held_records;
    held_records = 0;
    if (n == 0) return 0;
    std::string message;
    bool ok = false, said = true;
    std::size_t reached = 0;
    try {
        ok = file.is_open() && file.write_piece(held.data(), held.size(), message, reached);
    } catch (...) {
        said = false;
    }
    if (ok) {
        held.clear();
        return 0;
    }
    // The whole lines that reached the file before a failure are written.
    const auto written = static_cast<unsigned long>(std::count(held.data(), held.data() + reached, '\n'));
    held.clear();
    n -= written;
    failed += n;
    if (said)
        error.say(std::move(message));
    else
        error.say(out_of_memory_for_trace);
    return n;
}

unsigned long Trace::drop() noexcept
{
    holding = false;
    const unsigned long n = held_records;
    held_records = 0;
    std::string().swap(held);
    return n;
}

void Trace::capture(bool on)
{
    capturing = on;
    if (on) captured.clear();
}

}  // namespace dalvora
