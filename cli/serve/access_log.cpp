/*
 * Builds a log line with method and path escaped, and hands it to standard error in a single
 * write.
 */
#include "access_log.h"

#include <cstdio>
#include <ctime>

#include <unistd.h>

namespace veltro::cli::serve {

namespace {

std::string printable(const std::string &s)
{
    std::string out;
    for (const char ch : s) {
        // Without the cast, a signed char holding 0xC3 would widen to FFFFFFC3 and be cut to \xFF
        // by the buffer.
        const auto c = static_cast<unsigned char>(ch);
        // The backslash is escaped too: a literal \x20 in a path becomes \x5Cx20 and cannot pass
        // for an escaped space.
        if (c > ' ' && c < 0x7f && c != '\\') {
            out += ch;
        } else {
            char hex[5];
            std::snprintf(hex, sizeof hex, "\\x%02X", c);
            out += hex;
        }
    }
    return out;
}

}  // namespace

std::string access_line(std::chrono::system_clock::time_point when, const std::string &method,
                        const std::string &path, unsigned status, uint64_t rows, double ms)
{
    const std::time_t t = std::chrono::system_clock::to_time_t(when);
    // strftime has no milliseconds, so they are taken apart: 1234 ms since the epoch leaves 234,
    // written .234Z.
    const auto millis =
        std::chrono::duration_cast<std::chrono::milliseconds>(when.time_since_epoch()).count() % 1000;
    std::tm tm{};
    gmtime_r(&t, &tm);
    char stamp[40];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", &tm);
    char tail[96];
    std::snprintf(tail, sizeof tail, " %u rows=%llu ms=%.1f\n", status, static_cast<unsigned long long>(rows), ms);
    char frac[8];
    std::snprintf(frac, sizeof frac, ".%03dZ ", static_cast<int>(millis));
    return std::string(stamp) + frac + printable(method) + " " + printable(path) + tail;
}

void log_access(const std::string &line)
{
    // A log that cannot be written loses its line; the request was answered.
    const ssize_t n = write(2, line.data(), line.size());
    (void)n;
}

}  // namespace veltro::cli::serve
