#include "result_output.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "file_identity.h"
#include "shown_name.h"
#include "table_text.h"

namespace veltro::cli {

namespace {

std::string folder_of(const std::string &path)
{
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

std::string cannot_write_to(const std::string &path, const char *why)
{
    return "cannot write the results to \"" + shown_name(path) + "\": " + why;
}

// Where the bytes this write managed to put down end, once a write of it
// failed: the descriptor's offset. It is asked after the writes, not before,
// because on a descriptor opened for appending (`>> FILE`) the offset is 0
// until the first write moves it to the end of what the file already held.
// Only where the file ends there too are those bytes the last ones of the
// file, and so ours to take back; otherwise (another writer appended after
// them, or the descriptor writes over the middle of a file) -1.
off_t end_of_own_bytes(int fd)
{
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return -1;
    const off_t at = ::lseek(fd, 0, SEEK_CUR);
    return at >= 0 && at == st.st_size ? at : -1;
}

}  // namespace

ResultOutput::~ResultOutput() { abandon(); }

bool ResultOutput::open(const std::string &path)
{
    if (path.empty() || path == "-") return true;
    path_ = path;
    fd_ = -1;
    if (std::string why = planted_link(path); !why.empty()) {
        error_ = cannot_write_to(path, why.c_str());
        return false;
    }
    struct stat st;
    mode_t mode;
    if (::stat(path.c_str(), &st) == 0) {
        if (!S_ISREG(st.st_mode)) {
            error_ = cannot_write_to(path, "it is not a regular file");
            return false;
        }
        // The file's permissions, never its set-id or sticky bits: results
        // are no program, and they are the running user's file.
        mode = st.st_mode & 0777;
    } else {
        const mode_t mask = ::umask(0);
        ::umask(mask);
        mode = 0666 & ~mask;
    }
    replaced_ = path;
    struct stat link;
    if (::lstat(path.c_str(), &link) == 0 && S_ISLNK(link.st_mode)) {
        // A link to a regular file, as stat found: the file is what a run
        // replaces, as writing to the link's name would.
        char *target = ::realpath(path.c_str(), nullptr);
        if (!target) {
            error_ = cannot_write_to(path, std::strerror(errno));
            return false;
        }
        replaced_ = target;
        std::free(target);
    }
    folder_ = folder_of(replaced_);
    // A file without a name, until it is complete: a run killed before it
    // leaves nothing behind. Where the file system has no such files, a
    // hidden temporary name is taken at once instead.
    int fd = ::open(folder_.empty() ? "." : folder_.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, mode);
    if (fd >= 0) {
        unnamed_ = true;
    } else {
        std::string pattern = temp_name();
        fd = ::mkstemp(pattern.data());
        if (fd < 0) {
            error_ = cannot_write_to(path, std::strerror(errno));
            return false;
        }
        temp_ = pattern;
    }
    // Held until the file has its name, so that no other run takes it for
    // a leftover of a killed one.
    ::flock(fd, LOCK_EX | LOCK_NB);
    ::fchmod(fd, mode);
    fd_ = fd;
    if (!unnamed_) remove_leftovers();
    return true;
}

std::string ResultOutput::temp_name() const
{
    const std::size_t slash = replaced_.rfind('/');
    const std::string name = slash == std::string::npos ? replaced_ : replaced_.substr(slash + 1);
    return folder_ + "." + name + ".veltro-XXXXXX";
}

ResultOutput::Wrote ResultOutput::write(const std::string &text, const std::vector<std::size_t> &row_ends,
                                        std::size_t &rows)
{
    rows = 0;
    if (table_) {
        held_ += text;
        held_rows_ += row_ends.size();
        rows = row_ends.size();
        return Wrote::ok;
    }
    std::size_t done = 0;
    while (done < text.size()) {
        ssize_t w = ::write(fd_, text.data() + done, text.size() - done);
        if (w < 0 && errno == EINTR) continue;
        if (w == 0) {
            w = -1;
            errno = ENOSPC;
        }
        if (w < 0) {
            const int err = errno;
            while (rows < row_ends.size() && row_ends[rows] <= done) ++rows;
            if (err == EPIPE) return Wrote::closed;
            // Take back the row cut short, where the output allows it: only
            // the bytes of that row, never what the file held before.
            const std::size_t whole = rows ? row_ends[rows - 1] : 0;
            const off_t end = whole < done ? end_of_own_bytes(fd_) : -1;
            const off_t cut = end - static_cast<off_t>(done - whole);
            if (end >= 0 && cut >= 0 && ::ftruncate(fd_, cut) == 0) ::lseek(fd_, cut, SEEK_SET);
            error_ = std::string("cannot write the results: ") + std::strerror(err);
            return Wrote::failed;
        }
        done += static_cast<std::size_t>(w);
    }
    rows = row_ends.size();
    return Wrote::ok;
}

// Gives the unnamed file the temporary name `temp_`: a name of its own
// first, since a link cannot replace a file that is there.
bool ResultOutput::name_unnamed()
{
    const std::string self = "/proc/self/fd/" + std::to_string(fd_);
    for (int tries = 0; tries < 100; ++tries) {
        std::string pattern = temp_name();
        // mkstemp's way of making a name, without its file.
        const int probe = ::mkstemp(pattern.data());
        if (probe < 0) return false;
        ::close(probe);
        ::unlink(pattern.c_str());
        if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, pattern.c_str(), AT_SYMLINK_FOLLOW) == 0) {
            temp_ = pattern;
            return true;
        }
        if (errno != EEXIST) return false;
    }
    errno = EEXIST;
    return false;
}

bool ResultOutput::write_table()
{
    table_ = false;
    const std::string drawn = draw_table(held_);
    std::string().swap(held_);
    std::size_t rows = 0;
    const Wrote wrote = write(drawn, {drawn.size()}, rows);
    if (wrote == Wrote::closed) {
        abandon();
        end_as_closed_pipe();
    }
    return wrote == Wrote::ok;
}

bool ResultOutput::commit()
{
    if (table_ && !write_table()) {
        abandon();
        return false;
    }
    if (fd_ < 0 || path_.empty()) return true;
    if (::fsync(fd_) != 0 || (unnamed_ && !name_unnamed())) {
        error_ = cannot_write_to(path_, std::strerror(errno));
        abandon();
        return false;
    }
    // Renamed while still open, and so still locked: another run never
    // takes the temporary name for a leftover.
    if (::rename(temp_.c_str(), replaced_.c_str()) != 0) {
        error_ = cannot_write_to(path_, std::strerror(errno));
        abandon();
        return false;
    }
    temp_.clear();
    const bool closed = ::close(fd_) == 0;
    int err = errno;
    fd_ = -1;
    // The rename is the folder's to keep: until the folder is synced, a
    // power loss may bring the old file back.
    const int folder = ::open(folder_.empty() ? "." : folder_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    const bool folder_synced = folder >= 0 && (::fsync(folder) == 0 || errno == EINVAL);
    if (closed) err = errno;
    if (folder >= 0) ::close(folder);
    if (!closed || !folder_synced) {
        error_ = "the results were written to \"" + shown_name(path_) + "\", but its folder could not be synced: " +
                 std::strerror(err);
        return false;
    }
    return true;
}

// Removes what runs killed outright left in the folder under the hidden
// names of the file's results: only files of the running user's that no run
// holds (a run holds a lock of its file until it is renamed), so that a run
// at work beside this one keeps its file.
void ResultOutput::remove_leftovers() const
{
    const std::string name = temp_name();
    const std::string start = name.substr(folder_.size(), name.size() - folder_.size() - 6);
    DIR *dir = ::opendir(folder_.empty() ? "." : folder_.c_str());
    if (!dir) return;
    while (const dirent *e = ::readdir(dir)) {
        const std::string entry = e->d_name;
        if (entry.size() != start.size() + 6 || entry.compare(0, start.size(), start) != 0) continue;
        const std::string path = folder_ + entry;
        if (path == temp_) continue;
        const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) continue;
        struct stat held, named;
        if (::fstat(fd, &held) == 0 && S_ISREG(held.st_mode) && held.st_uid == ::geteuid() &&
            ::flock(fd, LOCK_EX | LOCK_NB) == 0 && ::lstat(path.c_str(), &named) == 0 &&
            named.st_dev == held.st_dev && named.st_ino == held.st_ino)
            ::unlink(path.c_str());
        ::close(fd);
    }
    ::closedir(dir);
}

std::string ResultOutput::rows_written(unsigned long long written, unsigned long long read) const
{
    if (!path_.empty())
        return "\"" + shown_name(path_) + "\" was left as it was, and none of the " + std::to_string(read) +
               " rows read were written to it";
    return std::to_string(written) + " of the " + std::to_string(read) + " rows read were written";
}

void handle_write_signals_as_errors()
{
    std::signal(SIGPIPE, SIG_IGN);
#ifdef SIGXFSZ
    std::signal(SIGXFSZ, SIG_IGN);
#endif
}

void end_as_closed_pipe()
{
    std::fflush(stderr);
    std::signal(SIGPIPE, SIG_DFL);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGPIPE);
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    std::raise(SIGPIPE);
    std::_Exit(128 + SIGPIPE);
}

void ResultOutput::abandon()
{
    // On standard output a run that stops early still shows the whole rows
    // it computed, as CSV does; a file is left as it was.
    if (table_ && path_.empty() && held_rows_ > 1) {
        try {
            write_table();
        } catch (const std::bad_alloc &) {
        }
    }
    table_ = false;
    if (path_.empty()) return;
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    if (!temp_.empty()) ::unlink(temp_.c_str());
    temp_.clear();
}

}  // namespace veltro::cli
