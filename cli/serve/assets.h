// The page's files, built into the binary: GET / and GET /<asset> are
// answered from this table. An asset's body is served as it is, with its
// content type and the service's strict Content-Security-Policy (no
// script, style or image but the service's own files).
#ifndef VELTRO_CLI_SERVE_ASSETS_H
#define VELTRO_CLI_SERVE_ASSETS_H

#include <optional>
#include <string>
#include <string_view>

namespace veltro::cli::serve {

struct Asset {
    std::string_view body;
    const char *content_type;
};

// The asset served at `path` ("/" for the page itself), or nothing.
std::optional<Asset> asset(std::string_view path);

}  // namespace veltro::cli::serve

#endif
