/*
 * Rewrites one status line on standard error from running totals that the caller passes in. The
 * constructor decides once whether to show anything and whether escape codes are allowed. update()
 * throttles by the clock before it hands over to print(), and finish() prints past that throttle,
 * so the last totals appear.
 */
#include "progress.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <unistd.h>

namespace veltro::cli {

namespace {
constexpr auto moment = std::chrono::milliseconds(1000);
constexpr auto interval = std::chrono::milliseconds(250);

bool terminal_is_dumb()
{
    const char *term = std::getenv("TERM");
    return !term || !*term || std::strcmp(term, "dumb") == 0;
}
}  // namespace

Progress::Progress(bool quiet, uint64_t total)
    : shown_enabled_(!quiet && isatty(STDERR_FILENO) == 1), plain_(terminal_is_dumb()), total_(total),
      start_(Clock::now()), last_(start_)
{
}

void Progress::print(uint64_t rows, uint64_t failed, uint64_t done)
{
    const double seconds = std::chrono::duration<double>(Clock::now() - start_).count();
    const double rate = seconds > 0 ? static_cast<double>(rows) / seconds : 0;
    std::string line = std::to_string(rows) + " rows";
    char part[64];
    // With no known size, or with more bytes done than the size taken at the start, share and time
    // left are dropped.
    if (total_ > 0 && done <= total_) {
        const double share = static_cast<double>(done) / static_cast<double>(total_);
        std::snprintf(part, sizeof part, ", %.0f%%", share * 100);
        line += part;
        // Time left assumes a steady pace: 30 seconds at a share of 0.25 gives 30 * 0.75 / 0.25 =
        // 90, shown as 1:30. A zero share would divide by zero.
        if (share > 0 && share < 1) {
            const long left = static_cast<long>(seconds * (1 - share) / share + 0.5);
            std::snprintf(part, sizeof part, ", %ld:%02ld left", left / 60, left % 60);
            line += part;
        }
    }
    std::snprintf(part, sizeof part, ", %.0f rows/s, %llu failed", rate, static_cast<unsigned long long>(failed));
    line += part;
    if (plain_) {
        const std::size_t length = line.size();
        // After 40 characters, a line of 35 gets 5 spaces, or the old tail would stay visible.
        if (length < last_length_) line += std::string(last_length_ - length, ' ');
        last_length_ = length;
        std::fprintf(stderr, "\r%s", line.c_str());
    } else {
        std::fprintf(stderr, "\r\033[K%s", line.c_str());
    }
    std::fflush(stderr);
    shown_ = true;
}

void Progress::update(uint64_t rows, uint64_t failed, uint64_t done)
{
    if (!shown_enabled_) return;
    const auto now = Clock::now();
    if (now - start_ < moment || now - last_ < interval) return;
    last_ = now;
    print(rows, failed, done);
}

void Progress::finish(uint64_t rows, uint64_t failed, uint64_t done)
{
    if (!shown_) return;
    print(rows, failed, done);
    std::fputc('\n', stderr);
}

}  // namespace veltro::cli
