// One line per request on standard error: when it came (UTC), method,
// path, status, rows quoted and milliseconds. Never a body, a query or a
// header: no request's data and no token reach the log. Bytes of the path
// that could forge a line or hide text are written as \xHH.
#ifndef VELTRO_CLI_SERVE_ACCESS_LOG_H
#define VELTRO_CLI_SERVE_ACCESS_LOG_H

#include <chrono>
#include <cstdint>
#include <string>

namespace veltro::cli::serve {

std::string access_line(std::chrono::system_clock::time_point when, const std::string &method,
                        const std::string &path, unsigned status, uint64_t rows, double ms);

// Writes the line whole, with one call, so that lines of requests answered
// at once never mix.
void log_access(const std::string &line);

}  // namespace veltro::cli::serve

#endif
