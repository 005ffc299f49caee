// veltro init DB: the payroll tables and index, made where missing. A table
// there that lacks a column the module reads stops it (2), naming the
// columns, with nothing changed.
#include <cstdio>

#include <veltro/dalvora.h>

#include "commands.h"

namespace veltro::cli {

int run_init(const std::string &db)
{
    if (dalvora_create_database(db.c_str()) != DALVORA_OK) {
        std::fprintf(stderr, "veltro init: %s\n", dalvora_message());
        return exit_usage;
    }
    return exit_ok;
}

}  // namespace veltro::cli
