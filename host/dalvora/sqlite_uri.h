// The file a SQLite target names, found the way SQLite itself finds it, so
// that checks on the file (is it a regular file, is it the file a run
// writes) look at the file SQLite will open and not at the spelling.
#ifndef VELTRO_DALVORA_SQLITE_URI_H
#define VELTRO_DALVORA_SQLITE_URI_H

#include <string>
#include <string_view>

namespace dalvora {

enum class SqliteFile {
    file,     // `path` holds the file's path
    none,     // a database in memory or a temporary one: no file of its own
    invalid,  // a URI SQLite refuses (it says why when it is opened)
};

// A plain path names itself. A URI ("file:p.db", "file:p.db?mode=ro",
// "file:///abs/p.db", "file://localhost/abs/p.db") names its path, up to the
// first '?' or '#', with %HH decoded; "mode=memory", ":memory:" and an empty
// path name no file. Targets are opened with URIs on, whatever SQLite was
// built with, so this reading is the one that holds.
SqliteFile sqlite_file(std::string_view target, std::string &path);

}  // namespace dalvora

#endif
