#include "progress.h"

#include <cstdio>

#include <unistd.h>

namespace veltro::cli {

namespace {
constexpr auto moment = std::chrono::milliseconds(1000);
constexpr auto interval = std::chrono::milliseconds(250);
}  // namespace

Progress::Progress(bool quiet, uint64_t total)
    : shown_enabled_(!quiet && isatty(STDERR_FILENO) == 1), total_(total), start_(Clock::now()), last_(start_)
{
}

void Progress::print(uint64_t rows, uint64_t failed, uint64_t done)
{
    const double seconds = std::chrono::duration<double>(Clock::now() - start_).count();
    const double rate = seconds > 0 ? static_cast<double>(rows) / seconds : 0;
    std::fprintf(stderr, "\r\033[K%llu rows", static_cast<unsigned long long>(rows));
    if (total_ > 0 && done <= total_) {
        const double share = static_cast<double>(done) / static_cast<double>(total_);
        std::fprintf(stderr, ", %.0f%%", share * 100);
        if (share > 0 && share < 1) {
            const long left = static_cast<long>(seconds * (1 - share) / share + 0.5);
            std::fprintf(stderr, ", %ld:%02ld left", left / 60, left % 60);
        }
    }
    std::fprintf(stderr, ", %.0f rows/s, %llu failed", rate, static_cast<unsigned long long>(failed));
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
