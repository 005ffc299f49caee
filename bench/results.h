// What the benchmark programs share beyond the tests' fixtures: where their
// files go, the figures of their runs, and a reporter that keeps each
// benchmark's figures for the target lines.
#ifndef VELTRO_BENCH_RESULTS_H
#define VELTRO_BENCH_RESULTS_H

#include <map>
#include <string>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>

#include "fixture.h"

namespace vbench {

// Whether VELTRO_BENCH_KEEP=1 asks for the programs' files (and databases)
// to be kept, to look at or to rerun by hand.
bool keep_files();

// The folder of a program's files: a vtest::TempDir named veltro-bench-...,
// kept when keep_files() says so.
struct Folder {
    vtest::TempDir dir{"veltro-bench-"};
    Folder() { dir.keep = keep_files(); }
    std::string file(const std::string &name) const { return dir.file(name); }
    const std::filesystem::path &path() const { return dir.path; }
};

// A whole file's bytes ("" when it cannot be read).
std::string read_file(const std::string &path);

// One benchmark's figures, by its name and arguments ("Quote/8"): the median time over its repetitions (or the time
// of its only run), and the highest value each counter took in any run.
struct Result {
    double ns = 0;  // real time per iteration, in nanoseconds
    bool median = false;
    std::map<std::string, double> counters;
    double counter(const std::string &name) const
    {
        auto it = counters.find(name);
        return it == counters.end() ? 0.0 : it->second;
    }
};

struct Results {
    std::map<std::string, Result> by_name;
    const Result *find(const std::string &name) const
    {
        auto it = by_name.find(name);
        return it == by_name.end() ? nullptr : &it->second;
    }
};

// The median of some values (the mean of the middle two of an even count).
double median(std::vector<double> values);

// The median of some values and their range, as every figure is reported.
struct Spread {
    double median = 0, min = 0, max = 0;
};
Spread spread(const std::vector<double> &values);

// A whole number with its thousands separated: 1,234,567.
std::string grouped(double v);

// "median unit (min-max)", each printed with `format`; a null format
// groups whole numbers.
std::string figure(const Spread &s, const char *format, const char *unit = "");

// The median time of some runs of one benchmark, and each counter's highest
// value in any of them.
Result median_of(const std::vector<const Result *> &runs);

// Registers each benchmark once per round, the rounds taking turns (round
// 1 of each, then round 2 of each, ...), so that a machine busier for a
// while slows every side of a ratio alike, and runs them all. Each is named
// "NAME/ROUND" in the results.
using Benchmark = void (*)(benchmark::State &);
Results run_in_rounds(const std::vector<std::pair<const char *, Benchmark>> &benchmarks, int rounds, double min_time,
                      benchmark::TimeUnit unit);

// Prints as the console reporter does (to standard error), and keeps the
// figures.
class CapturingReporter : public benchmark::ConsoleReporter {
public:
    explicit CapturingReporter(Results &results);
    bool ReportContext(const Context &context) override;
    void ReportRuns(const std::vector<Run> &runs) override;

private:
    Results &results_;
};

}  // namespace vbench

#endif
