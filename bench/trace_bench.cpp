// The speed of a traced call, against tracing off.
//
// Every worker thread opens the payroll and one shared trace file in a
// temporary folder, as the command's workers do, and quotes its share of the
// requests in batches of 256 calls (one read transaction each). Three ways:
//   off        the concepts' own parameters: nothing is traced
//   held       MSP:Debug pinned to 1, every call traced; the thread holds its
//              records and releases them after each batch, so that every
//              call's lines stay together
//   each       MSP:Debug pinned to 1, every record written on its own
// on one thread and on all cores, round after round in turns, so that a
// machine busier for a while slows every way alike. Figures are the medians
// over the rounds, with the lowest and highest; a ratio is the median of the
// rounds' ratios.
//
// The file's own speed is measured too: threads appending pieces of the
// same size under the same lock, with nothing else to do. When a traced run
// writes nearly as many bytes a second as that, the file (the page cache)
// is what stands in the way.
//
//   veltro_trace_bench [--loans N] [--calls N] [--rounds N] [--threads N] [--only WAY] [--smoke]
//
// --only off|held|each runs that way alone (to profile it); its figures
// against the others are then not printed.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <veltro/dalvora.h>
#include <veltro/quenstil.h>
#include <veltro/runtime.h>
#include <veltro/veltro.h>

#include "arguments.h"
#include "bench_data.h"
#include "fixture.h"
#include "results.h"

namespace {

constexpr long batch_calls = 256;

struct Setup {
    long loans = 100000;
    long calls = 200000;
    int rounds = 5;
    unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    bool smoke = false;
    int only = -1;  // a Way
    std::string db, trace;
    std::vector<vbench::Request> requests;  // in the order they are quoted
};
Setup setup;

enum class Way { off, held, each };
const char *const way_names[] = {"off", "held, released every 256 calls", "each record written on its own"};

using Clock = std::chrono::steady_clock;

// Starts `threads` workers together and times them from their start to the
// last one's end: every worker is ready (its files open) before the clock
// starts, and each notes when it ends.
template <typename Prepare, typename Work, typename Finish>
double timed_threads(unsigned threads, Prepare prepare, Work work, Finish finish)
{
    std::barrier ready(static_cast<std::ptrdiff_t>(threads) + 1), go(static_cast<std::ptrdiff_t>(threads) + 1);
    std::vector<Clock::time_point> ends(threads);
    std::vector<std::thread> pool;
    for (unsigned t = 0; t < threads; ++t) {
        pool.emplace_back([&, t] {
            prepare(t);
            ready.arrive_and_wait();
            go.arrive_and_wait();
            work(t);
            ends[t] = Clock::now();
            finish(t);
        });
    }
    ready.arrive_and_wait();
    const Clock::time_point start = Clock::now();
    go.arrive_and_wait();
    for (auto &th : pool) th.join();
    return std::chrono::duration<double>(*std::max_element(ends.begin(), ends.end()) - start).count();
}

struct Run {
    double seconds = 0;
    unsigned long records = 0, failed = 0;
    std::uintmax_t bytes = 0;
    bool opened = true;
};

// One way on `threads` threads over `calls` calls; the trace file starts
// empty and is removed afterwards.
Run run(Way way, unsigned threads, long calls)
{
    std::filesystem::remove(setup.trace);
    std::fclose(std::fopen(setup.trace.c_str(), "w"));
    Run result;
    std::atomic<unsigned long> records{0}, failed{0};
    std::atomic<bool> opened{true};
    result.seconds = timed_threads(
        threads,
        [&](unsigned) {
            vrt_thread_start();
            if (dalvora_open_database(setup.db.c_str()) != DALVORA_OK ||
                dalvora_open_trace(setup.trace.c_str()) != DALVORA_OK)
                opened = false;
            if (way != Way::off) quenstil_pin_parameter("MSP:Debug", "1");
        },
        [&](unsigned t) {
            const long first = calls * t / threads, last = calls * (t + 1) / threads;
            for (long b = first; b < last && opened; b += batch_calls) {
                dalvora_begin_batch();
                if (way == Way::held) dalvora_hold_trace();
                for (long r = b; r < std::min(last, b + batch_calls); ++r) {
                    vtest::fill_msp(setup.requests[static_cast<size_t>(r) % setup.requests.size()]);
                    VELTRO();
                }
                if (way == Way::held) dalvora_release_trace();
                dalvora_end_batch();
            }
        },
        [&](unsigned) {
            records += dalvora_trace_records();
            failed += dalvora_trace_failed();
            quenstil_pin_parameter("MSP:Debug", nullptr);
            dalvora_close();
            vrt_thread_end();
        });
    result.records = records;
    result.failed = failed;
    result.opened = opened;
    result.bytes = std::filesystem::file_size(setup.trace);
    std::filesystem::remove(setup.trace);
    return result;
}

// The file alone: `threads` threads append `bytes` in pieces of `piece`
// bytes under the lock the trace takes, as fast as they can.
double file_alone(unsigned threads, std::uintmax_t bytes, std::size_t piece)
{
    std::filesystem::remove(setup.trace);
    const std::string block(piece, 'x');
    std::vector<int> fds(threads, -1);
    const double s = timed_threads(
        threads,
        [&](unsigned t) { fds[t] = ::open(setup.trace.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644); },
        [&](unsigned t) {
            for (std::uintmax_t done = 0; fds[t] >= 0 && done < bytes / threads; done += piece) {
                flock(fds[t], LOCK_EX);
                if (::write(fds[t], block.data(), block.size()) < 0) done = bytes;
                flock(fds[t], LOCK_UN);
            }
        },
        [&](unsigned t) {
            if (fds[t] >= 0) ::close(fds[t]);
        });
    std::filesystem::remove(setup.trace);
    return s;
}

// A figure of every round.
struct Figure {
    std::vector<double> values;
    void add(double v) { values.push_back(v); }
    vbench::Spread spread() const { return vbench::spread(values); }
};

}  // namespace

int main(int argc, char **argv)
{
    CLI::App app{"The speed of a traced call, against tracing off.", "veltro_trace_bench"};
    vbench::add_common_options(app, setup.loans, "100000; at most 2000 with --smoke", setup.smoke);
    app.add_option("--calls", setup.calls, "calls of each way (default 200000)");
    app.add_option("--rounds", setup.rounds, "rounds (default 5)");
    app.add_option("--threads", setup.cores, "threads of the run on all cores (default: the machine's cores)");
    app.add_option("--only", setup.only, "that way alone, to profile it")
        ->transform(CLI::CheckedTransformer(
            std::map<std::string, int>{{"off", static_cast<int>(Way::off)}, {"held", static_cast<int>(Way::held)},
                                       {"each", static_cast<int>(Way::each)}}));
    if (std::optional<int> status = vbench::parse_arguments(app, argc, argv)) return *status;
    if (setup.smoke) {
        setup.loans = std::min(setup.loans, 2000L);
        setup.calls = std::min(setup.calls, 4000L);
        setup.rounds = 1;
    }

    const vbench::Folder folder;
    setup.db = vbench::build_payroll(folder.path(), setup.loans);
    setup.trace = folder.file("trace.txt");
    for (long r = 0; r < std::min(setup.calls, setup.loans); ++r)
        setup.requests.push_back(vbench::request_of(vbench::loan_of_request(r, setup.loans)));

    // A record written on its own is slow: a tenth of the calls tell its speed.
    const long each_calls = std::max(setup.calls / 10, std::min(setup.calls, 1000L));
    std::vector<unsigned> thread_counts = {1};
    if (setup.cores > 1) thread_counts.push_back(setup.cores);
    const Way ways[] = {Way::off, Way::held, Way::each};

    bool ok = true;
    std::uintmax_t bytes_per_call = 0;
    unsigned long lines_per_call = 0;
    std::vector<std::vector<Figure>> rate(thread_counts.size(), std::vector<Figure>(3));
    std::vector<Figure> held_over_off(thread_counts.size()), held_mb(thread_counts.size()),
        alone_mb(thread_counts.size());
    for (int round = 1; round <= setup.rounds; ++round) {
        for (size_t k = 0; k < thread_counts.size(); ++k) {
            double off_rate = 0;
            for (Way way : ways) {
                if (setup.only >= 0 && static_cast<int>(way) != setup.only) continue;
                const long calls = way == Way::each ? each_calls : setup.calls;
                Run r = run(way, thread_counts[k], calls);
                const double per_second = static_cast<double>(calls) / r.seconds;
                rate[k][static_cast<int>(way)].add(per_second);
                std::fprintf(stderr, "round %d, %u thread(s), %s: %.0f calls/s, %lu records, %ju bytes\n", round,
                             thread_counts[k], way_names[static_cast<int>(way)], per_second, r.records, r.bytes);
                // Tracing off writes nothing; traced, every record reaches the file.
                if (!r.opened || r.failed || (way == Way::off ? r.records != 0 || r.bytes != 0 : r.records == 0)) {
                    std::fprintf(stderr, "the %s run did not trace as it should\n", way_names[static_cast<int>(way)]);
                    ok = false;
                }
                if (way == Way::off) off_rate = per_second;
                if (way == Way::held) {
                    held_over_off[k].add(per_second / off_rate);
                    held_mb[k].add(static_cast<double>(r.bytes) / r.seconds / 1e6);
                    bytes_per_call = r.bytes / static_cast<std::uintmax_t>(calls);
                    lines_per_call = r.records / static_cast<unsigned long>(calls);
                    const std::uintmax_t piece = bytes_per_call * batch_calls;
                    alone_mb[k].add(static_cast<double>(r.bytes) /
                                    file_alone(thread_counts[k], r.bytes, static_cast<std::size_t>(piece)) / 1e6);
                }
            }
        }
    }

    if (setup.only >= 0) return ok ? 0 : 1;
    std::printf("trace benchmark: %ld calls (%ld written on their own), %ld loans x %d payments, %lu trace lines "
                "and %ju bytes a call, %d round(s); medians (min-max)%s\n",
                setup.calls, each_calls, setup.loans, vbench::payments_per_loan, lines_per_call, bytes_per_call,
                setup.rounds, setup.smoke ? "; smoke run, sizes too small to judge" : "");
    for (size_t k = 0; k < thread_counts.size(); ++k) {
        for (Way way : ways) {
            const vbench::Spread f = rate[k][static_cast<int>(way)].spread();
            std::printf("  %2u thread(s), tracing %-31s %10.0f calls/s (%.0f-%.0f)\n", thread_counts[k],
                        way_names[static_cast<int>(way)], f.median, f.min, f.max);
        }
        const vbench::Spread ratio = held_over_off[k].spread(), held = held_mb[k].spread(),
                             alone = alone_mb[k].spread();
        std::printf("  %2u thread(s), held against off: %s%s; trace written at %s, the file alone takes %s\n",
                    thread_counts[k], vbench::figure(ratio, "%.2f").c_str(),
                    thread_counts[k] == setup.cores ? " (the batches' goal, on all cores: at least 0.60)" : "",
                    vbench::figure(held, "%.0f", " MB/s").c_str(), vbench::figure(alone, "%.0f", " MB/s").c_str());
    }
    return ok ? 0 : 1;
}
