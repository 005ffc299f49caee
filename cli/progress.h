// Progress on a terminal: rows done, rows per second and failures so far,
// rewritten in place on standard error. Shown only when standard error is a
// terminal and the work has gone on for more than a moment; otherwise
// nothing is ever printed.
#ifndef VELTRO_CLI_PROGRESS_H
#define VELTRO_CLI_PROGRESS_H

#include <chrono>
#include <cstdint>

namespace veltro::cli {

class Progress {
public:
    Progress();
    // Called as often as convenient; prints at most a few times a second.
    void update(uint64_t rows, uint64_t failed);
    // Leaves the last figures on their own line, if anything was shown.
    void finish(uint64_t rows, uint64_t failed);

private:
    void print(uint64_t rows, uint64_t failed);

    using Clock = std::chrono::steady_clock;
    bool terminal_;
    bool shown_ = false;
    Clock::time_point start_;
    Clock::time_point last_;
};

}  // namespace veltro::cli

#endif
