// The SQLite back-end's own knobs, for its tests and benchmarks.
#ifndef VELTRO_DALVORA_BACKEND_SQLITE_H
#define VELTRO_DALVORA_BACKEND_SQLITE_H

#include <cstddef>
#include <memory>
#include <string>

#include "backend.h"

namespace dalvora {

// open_sqlite, keeping at most `templates` statement templates prepared
// (statement_template.h); 0 runs every statement text as it stands.
std::unique_ptr<Backend> open_sqlite_keeping(const std::string &path, std::string &message, std::size_t templates);

}  // namespace dalvora

#endif
