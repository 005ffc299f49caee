// The OpenAPI document of the service (openapi.json beside this file),
// built into the binary.
#ifndef VELTRO_CLI_SERVE_OPENAPI_H
#define VELTRO_CLI_SERVE_OPENAPI_H

#include <string_view>

namespace veltro::cli::serve {

std::string_view openapi_document();

}  // namespace veltro::cli::serve

#endif
