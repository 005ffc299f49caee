// The service's counts, shown as Prometheus text at /metrics: requests by
// path and status, their latency as a histogram, rows quoted and failed,
// and requests in flight. A path the service does not serve is counted as
// "other", so that clients cannot make the counts grow without bound.
#ifndef VELTRO_CLI_SERVE_METRICS_H
#define VELTRO_CLI_SERVE_METRICS_H

#include <array>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <utility>

namespace veltro::cli::serve {

class Metrics {
public:
    void began();
    // A request answered with `status` after `seconds`, with the rows it quoted.
    void ended(const std::string &path, unsigned status, double seconds, uint64_t rows, uint64_t failed);
    std::string text();

private:
    static constexpr std::array<double, 10> bounds{0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.5, 1, 5};
    std::mutex m_;  // guards every field below
    std::map<std::pair<std::string, unsigned>, uint64_t> requests_;
    std::array<uint64_t, bounds.size()> buckets_{};  // requests no slower than each bound
    uint64_t count_ = 0;
    double sum_ = 0;
    uint64_t rows_ = 0;
    uint64_t failed_ = 0;
    uint64_t in_flight_ = 0;
};

// The path as counted: itself when the service serves it, else "other".
std::string counted_path(const std::string &path);

}  // namespace veltro::cli::serve

#endif
