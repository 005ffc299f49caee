// Progress on a terminal: rows done, rows per second and failures so far,
// and, when the input is a file of known size, the share done and the time
// left; rewritten in place on standard error. Shown only when standard
// error is a terminal, the run is not quiet and the work has gone on for
// more than a moment; otherwise nothing is ever printed. A terminal that
// knows no escape codes (TERM dumb or unset) gets none: the line is
// rewritten after a carriage return and padded with spaces over the last.
#ifndef VELTRO_CLI_PROGRESS_H
#define VELTRO_CLI_PROGRESS_H

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace veltro::cli {

class Progress {
public:
    // `total` is the size of the input in bytes, 0 when not known.
    Progress(bool quiet, uint64_t total);
    // Called as often as convenient; prints at most a few times a second.
    // `done` is the bytes of input whose rows are written.
    void update(uint64_t rows, uint64_t failed, uint64_t done);
    // Leaves the last figures on their own line, if anything was shown.
    void finish(uint64_t rows, uint64_t failed, uint64_t done);

private:
    void print(uint64_t rows, uint64_t failed, uint64_t done);

    using Clock = std::chrono::steady_clock;
    bool shown_enabled_;
    bool plain_;  // no escape codes
    std::size_t last_length_ = 0;
    uint64_t total_;
    bool shown_ = false;
    Clock::time_point start_;
    Clock::time_point last_;
};

}  // namespace veltro::cli

#endif
