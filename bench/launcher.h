// Runs the benchmarks' commands from a small process of its own.
//
// HOW IT WORKS. The peak resident size the system reports for a command
// counts the memory of the process it was started from, as the command's
// first image shares that process's until it loads its own. A benchmark
// that holds a large results file would lend its size to every command it
// runs. So a Launcher, made first thing in main while the program is still
// small, forks a process that does nothing but start the commands it
// is sent over a pipe, wait for them and send back their exit status, time
// and peak.
#ifndef VELTRO_BENCH_LAUNCHER_H
#define VELTRO_BENCH_LAUNCHER_H

#include <string>
#include <vector>

namespace vbench {

struct Launched {
    int status = -1;  // the exit status, or 128 + the signal that ended it
    double seconds = 0;
    double peak_mib = 0;  // the command's own high-water resident size
};

// The launcher, from its start to its end: made first thing in main, while
// the program is still small; when it goes, the launcher leaves and is
// waited for. Throws std::runtime_error when it cannot be started.
struct Launcher {
    Launcher();
    ~Launcher();
    Launcher(const Launcher &) = delete;
    Launcher &operator=(const Launcher &) = delete;
};

// Runs `args` (searched on PATH) with standard input from `in` and standard
// output to `out`; its standard error is the program's. Throws
// std::runtime_error when the command cannot be started.
Launched launch(const std::vector<std::string> &args, const std::string &in, const std::string &out);

}  // namespace vbench

#endif
