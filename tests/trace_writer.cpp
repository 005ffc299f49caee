// One of the processes of the shared trace file test: THREADS threads each
// make CALLS calls' worth of trace records, held and released call by call,
// into FILE, and report which calls were written.
//
//   veltro_trace_writer FILE PROCESS THREADS CALLS [FILE_SIZE_LIMIT]
//
// Prints one line per call, "P T C LINES STATUS" (STATUS is what release
// returned), then one "error TEXT" line per distinct reason a release gave.
// Exits 1 when a thread's counts do not add up.
#include <sys/resource.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <veltro/dalvora.h>
#include <veltro/runtime.h>

#include "trace_lines.h"

int main(int argc, char **argv)
{
    if (argc < 5) {
        std::fprintf(stderr, "usage: veltro_trace_writer FILE PROCESS THREADS CALLS [FILE_SIZE_LIMIT]\n");
        return 2;
    }
    const std::string file = argv[1];
    const int process = std::atoi(argv[2]), threads = std::atoi(argv[3]), calls = std::atoi(argv[4]);
    if (argc > 5) {
        // Past the limit a write fails with EFBIG instead of ending the process.
        std::signal(SIGXFSZ, SIG_IGN);
        rlimit limit{};
        limit.rlim_cur = limit.rlim_max = std::strtoull(argv[5], nullptr, 10);
        if (setrlimit(RLIMIT_FSIZE, &limit) != 0) return 2;
    }

    std::mutex m;
    std::vector<std::string> report;
    std::set<std::string> errors;
    bool counts_add_up = true;
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) {
        pool.emplace_back([&, t] {
            vrt_thread_start();
            std::vector<std::string> mine;
            std::set<std::string> why;
            bool ok = dalvora_open_trace(file.c_str()) == DALVORA_OK;
            unsigned long lost = 0;
            for (int c = 0; ok && c < calls; ++c) {
                dalvora_hold_trace();
                int n = vtest::lines_of_call(process, t, c);
                for (int k = 1; k <= n; ++k) vtest::append_record(vtest::trace_line(process, t, c, k, n));
                unsigned long r = dalvora_release_trace();
                if (r) why.insert(dalvora_trace_error());
                lost += r;
                mine.push_back(std::to_string(process) + " " + std::to_string(t) + " " + std::to_string(c) + " " +
                               std::to_string(n) + " " + std::to_string(r));
            }
            ok = ok && dalvora_trace_failed() == lost && dalvora_trace_held_bytes() == 0;
            dalvora_close();
            vrt_thread_end();
            std::lock_guard<std::mutex> g(m);
            counts_add_up = counts_add_up && ok;
            report.insert(report.end(), mine.begin(), mine.end());
            errors.insert(why.begin(), why.end());
        });
    }
    for (auto &t : pool) t.join();
    for (const auto &line : report) std::printf("%s\n", line.c_str());
    for (const auto &e : errors) std::printf("error %s\n", e.c_str());
    return counts_add_up ? 0 : 1;
}
