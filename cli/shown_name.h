// Names as messages may show them. A database target typed where something
// else belongs (as the requests, the trace, an extra argument) may carry a
// password: whatever reads as a target is shown without it.
#ifndef VELTRO_CLI_SHOWN_NAME_H
#define VELTRO_CLI_SHOWN_NAME_H

#include <string>

#include <veltro/dalvora.h>

namespace veltro::cli {

inline std::string shown_name(const std::string &name) { return dalvora_shown_target(name.c_str()); }

}  // namespace veltro::cli

#endif
