/*
 * Keeps the service's running counts under one mutex and writes them out as Prometheus text. The
 * server calls began once for a request and ended once when it is over; ended files the request
 * under its counted path and status and adds its time and rows. text holds the same lock from
 * start to end, so that the figures of one answer agree with each other.
 */
#include "metrics.h"

#include <cstdio>

#include "assets.h"

namespace veltro::cli::serve {

std::string counted_path(const std::string &path)
{
    for (const char *p : {"/healthz", "/readyz", "/metrics", "/v1/quote", "/v1/explain", "/v1/openapi.json"})
        if (path == p) return path;
    if (asset(path)) return path;
    return "other";
}

void Metrics::began()
{
    std::lock_guard<std::mutex> g(m_);
    ++in_flight_;
}

void Metrics::ended(const std::string &path, unsigned status, double seconds, uint64_t rows, uint64_t failed)
{
    const std::string counted = counted_path(path);
    std::lock_guard<std::mutex> g(m_);
    // in_flight_ is unsigned, so a call here needs a began before it: without one, 0 would wrap to
    // the largest value.
    --in_flight_;
    ++requests_[{counted, status}];
    // The buckets are cumulative, as the histogram format wants: a request of 0.03 s adds to the
    // bounds 0.05, 0.1, 0.5, 1 and 5. One slower than 5 s adds to none of them and shows only in
    // count_.
    for (std::size_t i = 0; i < bounds.size(); ++i)
        if (seconds <= bounds[i]) ++buckets_[i];
    ++count_;
    sum_ += seconds;
    rows_ += rows;
    failed_ += failed;
}

std::string Metrics::text()
{
    std::lock_guard<std::mutex> g(m_);
    std::string out;
    char line[1024];
    out += "# HELP veltro_http_requests_total Requests answered, by path and status.\n"
           "# TYPE veltro_http_requests_total counter\n";
    for (const auto &[key, n] : requests_) {
        std::snprintf(line, sizeof line, "veltro_http_requests_total{path=\"%s\",status=\"%u\"} %llu\n",
                      key.first.c_str(), key.second, static_cast<unsigned long long>(n));
        out += line;
    }
    out += "# HELP veltro_http_request_duration_seconds Time from a request's headers to its answer.\n"
           "# TYPE veltro_http_request_duration_seconds histogram\n";
    for (std::size_t i = 0; i < bounds.size(); ++i) {
        std::snprintf(line, sizeof line, "veltro_http_request_duration_seconds_bucket{le=\"%g\"} %llu\n", bounds[i],
                      static_cast<unsigned long long>(buckets_[i]));
        out += line;
    }
    // count_ serves as the +Inf bucket too, so that bucket and the histogram's count cannot
    // differ.
    std::snprintf(line, sizeof line,
                  "veltro_http_request_duration_seconds_bucket{le=\"+Inf\"} %llu\n"
                  "veltro_http_request_duration_seconds_sum %.6f\n"
                  "veltro_http_request_duration_seconds_count %llu\n",
                  static_cast<unsigned long long>(count_), sum_, static_cast<unsigned long long>(count_));
    out += line;
    std::snprintf(line, sizeof line,
                  "# HELP veltro_rows_quoted_total Request rows quoted, failed ones included.\n"
                  "# TYPE veltro_rows_quoted_total counter\n"
                  "veltro_rows_quoted_total %llu\n"
                  "# HELP veltro_rows_failed_total Request rows that failed (their ERROR is not empty).\n"
                  "# TYPE veltro_rows_failed_total counter\n"
                  "veltro_rows_failed_total %llu\n"
                  "# HELP veltro_http_requests_in_flight Requests taken and not yet answered.\n"
                  "# TYPE veltro_http_requests_in_flight gauge\n"
                  "veltro_http_requests_in_flight %llu\n",
                  static_cast<unsigned long long>(rows_), static_cast<unsigned long long>(failed_),
                  static_cast<unsigned long long>(in_flight_));
    out += line;
    return out;
}

}  // namespace veltro::cli::serve
