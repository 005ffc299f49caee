// The PostgreSQL back-end's own knobs, for its tests and benchmarks.
#ifndef VELTRO_DALVORA_BACKEND_POSTGRES_H
#define VELTRO_DALVORA_BACKEND_POSTGRES_H

#include <cstddef>
#include <memory>
#include <string>

#include "backend.h"

namespace dalvora {

// open_postgres, keeping at most `templates` statement templates
// (statement_template.h), their literals sent as parameters; 0 runs every
// statement text as it stands.
std::unique_ptr<Backend> open_postgres_keeping(const std::string &uri, std::string &message, std::size_t templates);

}  // namespace dalvora

#endif
