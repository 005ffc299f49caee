// Database targets as they may be shown: without their password.
//
// A PostgreSQL URI may carry a password, in its user part
// ("postgresql://user:secret@host/db") or as a parameter ("?password=secret"),
// and so may the keyword form ("host=db password=secret").
// Nothing this library says about a target may repeat it, so every message
// that names a target names its redacted form.
#ifndef VELTRO_DALVORA_TARGET_REDACT_H
#define VELTRO_DALVORA_TARGET_REDACT_H

#include <string>
#include <string_view>

namespace dalvora {

// The target with any password removed: "postgresql://user@host/db",
// "host=db". A target that is not a PostgreSQL one is returned as it is.
std::string redact_target(std::string_view target);

// A message about the target (the client library's own words, which may
// quote the URI or pieces of it) with each copy of the whole target replaced
// by its redacted form, and the pieces of its password that the client
// library quotes when it reads the URI otherwise than its writer meant
// replaced by "***". Every other character of the message stays as it is.
std::string scrub_message(std::string_view message, std::string_view target);

}  // namespace dalvora

#endif
