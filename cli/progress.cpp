#include "progress.h"

#include <cstdio>

#include <unistd.h>

namespace veltro::cli {

namespace {
constexpr auto moment = std::chrono::milliseconds(1000);
constexpr auto interval = std::chrono::milliseconds(250);
}  // namespace

Progress::Progress() : terminal_(isatty(STDERR_FILENO) == 1), start_(Clock::now()), last_(start_) {}

void Progress::print(uint64_t rows, uint64_t failed)
{
    const double seconds = std::chrono::duration<double>(Clock::now() - start_).count();
    const double rate = seconds > 0 ? static_cast<double>(rows) / seconds : 0;
    std::fprintf(stderr, "\r\033[K%llu rows, %.0f rows/s, %llu failed", static_cast<unsigned long long>(rows), rate,
                 static_cast<unsigned long long>(failed));
    std::fflush(stderr);
    shown_ = true;
}

void Progress::update(uint64_t rows, uint64_t failed)
{
    if (!terminal_) return;
    const auto now = Clock::now();
    if (now - start_ < moment || now - last_ < interval) return;
    last_ = now;
    print(rows, failed);
}

void Progress::finish(uint64_t rows, uint64_t failed)
{
    if (!shown_) return;
    print(rows, failed);
    std::fputc('\n', stderr);
}

}  // namespace veltro::cli
