/*
 * Runs registered benchmarks and boils their timings down to medians, ranges and printable text.
 * run_in_rounds hands the library a CapturingReporter, whose ReportRuns files each run's
 * nanoseconds and counters in the caller's Results under a name such as "ShortRecord/1". Callers
 * look those names up, gather one value per round, and pass the list through spread and then
 * figure.
 */
#include "results.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>

namespace vbench {

// Unset, empty and exactly "0" mean no; any other text, even "no", keeps the files.
bool keep_files()
{
    const char *keep = std::getenv("VELTRO_BENCH_KEEP");
    return keep && *keep && std::string(keep) != "0";
}

std::string read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Sorts its own copy, so the caller's list stays in round order. For 4, 1, 3, 2 the middle two are
// 2 and 3, giving 2.5.
double median(std::vector<double> values)
{
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

Spread spread(const std::vector<double> &values)
{
    // Without values minmax_element returns the end, which must not be dereferenced below.
    if (values.empty()) return {};
    const auto [lo, hi] = std::minmax_element(values.begin(), values.end());
    return {median(values), *lo, *hi};
}

// A whole number with thousands separated, as the figures read best.
std::string grouped(double v)
{
    std::string digits = std::to_string(static_cast<long long>(v + 0.5)), out;
    for (std::size_t k = 0; k < digits.size(); ++k) {
        // A comma goes in where the digits left are a multiple of three: 1234567 gets one at k = 1
        // (six left) and k = 4 (three left).
        if (k && (digits.size() - k) % 3 == 0) out += ',';
        out += digits[k];
    }
    return out;
}

// "median unit (min-max)".
std::string figure(const Spread &s, const char *format, const char *unit)
{
    auto text = [&](double v) {
        if (!format) return grouped(v);
        char buf[64];
        std::snprintf(buf, sizeof buf, format, v);
        return std::string(buf);
    };
    return text(s.median) + unit + " (" + text(s.min) + "-" + text(s.max) + ")";
}

Result median_of(const std::vector<const Result *> &runs)
{
    Result m;
    std::vector<double> times;
    for (const Result *r : runs) {
        times.push_back(r->ns);
        for (const auto &[name, value] : r->counters) {
            // Testing for absence lets a first value below zero be kept, not lost to a default of
            // 0.
            auto it = m.counters.find(name);
            if (it == m.counters.end() || value > it->second) m.counters[name] = value;
        }
    }
    m.ns = median(times);
    return m;
}

Results run_in_rounds(const std::vector<std::pair<const char *, Benchmark>> &benchmarks, int rounds, double min_time,
                      benchmark::TimeUnit unit)
{
    // Rounds are the outer loop because the library runs benchmarks in registration order by
    // default; Arg(round) supplies the "/1" of the name.
    for (int round = 1; round <= rounds; ++round)
        for (auto [name, fn] : benchmarks) benchmark::RegisterBenchmark(name, fn)->Arg(round)->Unit(unit)->MinTime(min_time);
    Results results;
    CapturingReporter reporter(results);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return results;
}

CapturingReporter::CapturingReporter(Results &results) : results_(results)
{
    // The tables go to standard error; standard output is the targets'.
    SetOutputStream(&std::cerr);
    SetErrorStream(&std::cerr);
}

bool CapturingReporter::ReportContext(const Context &context) { return ConsoleReporter::ReportContext(context); }

void CapturingReporter::ReportRuns(const std::vector<Run> &runs)
{
    ConsoleReporter::ReportRuns(runs);
    for (const Run &run : runs) {
        // A failed run leaves no entry, so find returns null for it.
        if (run.error_occurred) continue;
        // Built from function and arguments alone, since the library's full name also carries the
        // minimum time.
        std::string name = run.run_name.function_name;
        if (!run.run_name.args.empty()) name += "/" + run.run_name.args;
        Result &r = results_.by_name[name];
        // The time is per iteration in the run's unit: 250 microseconds / 1e6 * 1e9 = 250000 ns.
        const double ns = run.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(run.time_unit) * 1e9;
        if (run.run_type == Run::RT_Aggregate) {
            if (run.aggregate_name == "median") {
                r.ns = ns;
                r.median = true;
            }
            continue;
        }
        if (!r.median) r.ns = ns;
        // Counters that must hold in every run keep their worst value.
        for (const auto &[counter, c] : run.counters) {
            auto it = r.counters.find(counter);
            if (it == r.counters.end() || c.value > it->second) r.counters[counter] = c.value;
        }
    }
}

}  // namespace vbench
