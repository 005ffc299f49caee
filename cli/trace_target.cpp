// HOW IT WORKS. Two names are the same file when they have the same
// identity (file_identity.h): the same device and inode, links followed, for
// files that exist; the same folder and name for a file the run would make.
// The database is checked with the files SQLite keeps beside it, through
// the file a SQLite URI names.
#include "trace_target.h"

#include <sys/stat.h>
#include <unistd.h>

#include "file_identity.h"
#include "shown_name.h"

namespace veltro::cli {

namespace {

std::string same_as(const std::string &trace, const std::string &what)
{
    return "the trace file \"" + shown_name(trace) + "\" is the same file as " + what + "; give another trace file";
}

bool same_as_descriptor(const std::string &path, int fd)
{
    struct stat a, b;
    return ::stat(path.c_str(), &a) == 0 && ::fstat(fd, &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

}  // namespace

std::string trace_is_another_file(const std::string &trace, const std::string &db, int requests_fd,
                                  const std::string &requests, const std::string &results_file,
                                  const std::string &output)
{
    if (trace.empty()) return {};
    if (results_file.empty()) {
        if (same_as_descriptor(trace, 1)) return same_as(trace, "standard output");
    } else if (same_file(identity_of(trace), identity_of(results_file))) {
        return same_as(trace, "the results \"" + shown_name(output) + "\"");
    }
    if (std::string part = part_of_database(trace, db); !part.empty()) return same_as(trace, part);
    if (same_as_descriptor(trace, requests_fd))
        return same_as(trace, requests == "-" ? std::string("the requests (standard input)")
                                              : "the requests \"" + shown_name(requests) + "\"");
    return {};
}

std::string results_are_another_file(const std::string &output, const std::string &db)
{
    if (output.empty() || output == "-") return {};
    if (std::string part = part_of_database(output, db); !part.empty())
        return "the results \"" + shown_name(output) + "\" would replace " + part + "; give another file for -o";
    return {};
}

}  // namespace veltro::cli
