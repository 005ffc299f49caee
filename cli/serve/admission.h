// What the service takes in at once: a bounded number of requests that
// hold a body (reading it, waiting for a worker or being quoted), and a
// bounded number of body bytes among them. A request beyond either bound is
// answered 503 at once, with Retry-After, and costs nothing more; so the
// work waiting for the workers never grows without bound, and neither does
// the memory the bodies and their answers take.
#ifndef VELTRO_CLI_SERVE_ADMISSION_H
#define VELTRO_CLI_SERVE_ADMISSION_H

#include <cstddef>
#include <mutex>

namespace veltro::cli::serve {

class Admission {
public:
    Admission(std::size_t max_requests, std::size_t max_bytes) : max_requests_(max_requests), max_bytes_(max_bytes) {}

    // Takes a request in, with `bytes` of body to come when it says so
    // (Content-Length); false when there is no room.
    bool enter(std::size_t bytes);
    // Takes `bytes` more of a request's body; false when there is no room.
    bool grow(std::size_t bytes);
    // `bytes` of a request's are no longer held, though it goes on.
    void give_back(std::size_t bytes);
    // The request is answered: its place and `bytes` are given back.
    void leave(std::size_t bytes);

private:
    std::mutex m_;  // guards the counts below
    std::size_t requests_ = 0;
    std::size_t bytes_ = 0;
    const std::size_t max_requests_;
    const std::size_t max_bytes_;
};

}  // namespace veltro::cli::serve

#endif
