// HOW IT WORKS. Two names are the same file when they lead to the same
// device and inode, links followed, which is asked of every file that
// exists. The results file alone may not exist yet (the run makes it): then
// the trace, which would be made too, is the same file when both names
// resolve to the same path once their folders are followed.
#include "trace_target.h"

#include <cstdlib>

#include <sys/stat.h>
#include <unistd.h>

namespace veltro::cli {

namespace {

bool same_file(const struct stat &a, const struct stat &b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// The path `path` resolves to: the file's own when it exists, else its
// folder's followed by its name; "" when not even the folder resolves.
std::string resolved(const std::string &path)
{
    if (char *p = ::realpath(path.c_str(), nullptr)) {
        std::string r = p;
        std::free(p);
        return r;
    }
    const std::size_t slash = path.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    char *p = ::realpath(folder.c_str(), nullptr);
    if (!p) return {};
    std::string r = std::string(p) + "/" + path.substr(slash == std::string::npos ? 0 : slash + 1);
    std::free(p);
    return r;
}

std::string same_as(const std::string &trace, const std::string &what)
{
    return "the trace file \"" + trace + "\" is the same file as " + what + "; give another trace file";
}

}  // namespace

std::string trace_is_another_file(const std::string &trace, const std::string &db, int requests_fd,
                                  const std::string &requests, const std::string &results_file,
                                  const std::string &output)
{
    if (trace.empty()) return {};
    struct stat t, other;
    const bool trace_exists = ::stat(trace.c_str(), &t) == 0;
    if (results_file.empty()) {
        if (trace_exists && ::fstat(1, &other) == 0 && same_file(t, other)) return same_as(trace, "standard output");
    } else if (::stat(results_file.c_str(), &other) == 0) {
        if (trace_exists && same_file(t, other)) return same_as(trace, "the results \"" + output + "\"");
    } else if (!trace_exists) {
        const std::string r = resolved(results_file);
        if (!r.empty() && r == resolved(trace)) return same_as(trace, "the results \"" + output + "\"");
    }
    if (!trace_exists) return {};
    if (::stat(db.c_str(), &other) == 0 && same_file(t, other)) return same_as(trace, "the database \"" + db + "\"");
    if (::fstat(requests_fd, &other) == 0 && same_file(t, other))
        return same_as(trace, requests == "-" ? std::string("the requests (standard input)")
                                              : "the requests \"" + requests + "\"");
    return {};
}

}  // namespace veltro::cli
