// The SQLite back-end's own knobs, for its tests and benchmarks, and its
// connections, for the schema that init makes.
#ifndef VELTRO_DALVORA_BACKEND_SQLITE_H
#define VELTRO_DALVORA_BACKEND_SQLITE_H

#include <cstddef>
#include <memory>
#include <string>

#include "backend.h"

struct sqlite3;

namespace dalvora {

// Opens a connection to a SQLite file with sqlite3_open_v2's flags, waiting
// for a writer's lock as VELTRO_BUSY_TIMEOUT_MS says. Null and the reason,
// naming the file, when it is not a database that can be opened.
sqlite3 *connect_sqlite(const std::string &path, int flags, std::string &message);

// open_sqlite, keeping at most `templates` statement templates prepared
// (statement_template.h); 0 runs every statement text as it stands.
std::unique_ptr<Backend> open_sqlite_keeping(const std::string &path, std::string &message, std::size_t templates);

// The KiB of page cache a connection takes when `connections` are open in
// the process, of a file of `file_kib` whose b-trees of CMP, LIB and their
// indexes hold `read_kib` (0: not counted): the whole file, or those
// b-trees, where the connection's share of the budget holds them, else
// SQLite's default.
long long sqlite_page_cache_kib(int connections, long long file_kib, long long read_kib);

// The KiB of the b-trees of CMP, LIB and their indexes in `db`, by SQLite's
// count of their pages; 0 where it cannot count them.
long long sqlite_read_set_kib(sqlite3 *db);

}  // namespace dalvora

#endif
