// What the benchmark programs share: a temporary folder for their files and
// a reporter that keeps each benchmark's figures for the target lines.
#ifndef VELTRO_BENCH_RESULTS_H
#define VELTRO_BENCH_RESULTS_H

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

namespace vbench {

// A folder under the system's temporary folder, removed with the object.
struct TempFolder {
    std::filesystem::path path;
    TempFolder();
    ~TempFolder();
    TempFolder(const TempFolder &) = delete;
    TempFolder &operator=(const TempFolder &) = delete;
    std::string file(const std::string &name) const { return (path / name).string(); }
};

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
