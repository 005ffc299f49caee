// Which file a name leads to, told by the file's identity and not by its
// spelling, for the checks that keep the command from writing over a file
// it must not touch: the database and the files SQLite keeps beside it, the
// requests, the results and the trace.
//
// A file that exists is its device and inode, links followed. A file that
// does not exist yet is the folder it would be made in (its device and
// inode) and its name there; a dangling link leads to the name it points to.
#ifndef VELTRO_CLI_FILE_IDENTITY_H
#define VELTRO_CLI_FILE_IDENTITY_H

#include <string>

#include <sys/types.h>

namespace veltro::cli {

struct FileIdentity {
    bool known = false;   // false: not even the folder can be found
    bool exists = false;  // dev and ino are the file's; else the folder's, with name
    dev_t dev = 0;
    ino_t ino = 0;
    std::string name;
};

FileIdentity identity_of(const std::string &path);
bool same_file(const FileIdentity &a, const FileIdentity &b);

// What of the database the file `path` is, "" when none: the database
// "DB", or its journal, write-ahead log or shared-memory index (the files
// SQLite makes beside it, which it takes for part of the database). `db` is
// the target as given (a SQLite URI names its file as SQLite reads it; a
// PostgreSQL target names no file).
std::string part_of_database(const std::string &path, const std::string &db);

// Why a file the run writes (`what` names it: "the results", "the trace
// file") may not be written through the symbolic link `path`, or "" when it
// may: a link that another user owns, in a folder that others can write, is
// not followed, as the kernel's rule for such links has it; whoever could
// plant it there could point it at any file the command may write.
std::string planted_link(const std::string &path);

}  // namespace veltro::cli

#endif
