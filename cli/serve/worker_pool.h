// The service's workers: threads that each open the database once, with
// their own records and connection as the module requires, and keep them
// from request to request.
//
// A request hands the pool a job of parts (the pieces of a CSV body, or a
// single row); any worker takes the next part of the oldest job that has
// one, so that one large body is quoted by every worker at once while
// small ones wait behind it no longer than a piece. The jobs waiting are
// bounded by the service's admission (admission.h), never by the pool.
#ifndef VELTRO_CLI_SERVE_WORKER_POOL_H
#define VELTRO_CLI_SERVE_WORKER_POOL_H

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cli/call_values.h"
#include "cli/piece_quoting.h"

namespace veltro::cli::serve {

// What a worker keeps between parts.
struct Worker {
    explicit Worker(char delimiter) : store(delimiter) {}
    WorkerStore store;
    CallValues explain_values;  // kept with its rows, for explanations
};

// Does part `i` of a job on a worker's thread. Must not throw.
using Part = std::function<void(Worker &, std::size_t i)>;

class WorkerPool {
public:
    WorkerPool() = default;
    ~WorkerPool();
    WorkerPool(const WorkerPool &) = delete;
    WorkerPool &operator=(const WorkerPool &) = delete;

    // Starts `jobs` workers on `db` and waits until each has opened it. ""
    // when they all could, else why the first that could not.
    std::string start(const std::string &db, unsigned jobs);

    // Does parts 0 .. parts-1 of `part` on the workers and returns when they
    // are all done.
    void run(std::size_t parts, const Part &part);

    // Ends the workers once the jobs handed in are done.
    void stop();

private:
    struct Job {
        const Part *part = nullptr;
        std::size_t parts = 0;
        std::size_t given = 0;  // parts taken by a worker
        std::size_t done = 0;
        std::condition_variable done_cv;
    };
    void work(const std::string &db);

    // Guards every field below.
    std::mutex m_;
    std::condition_variable work_cv_;   // workers wait for a part
    std::condition_variable start_cv_;  // start() waits for the opens
    std::deque<Job *> jobs_;            // with parts not yet taken, oldest first
    bool stopping_ = false;
    unsigned opened_ = 0;      // workers that have tried to open
    std::string open_error_;  // why the first that could not open could not
    std::vector<std::thread> threads_;
};

}  // namespace veltro::cli::serve

#endif
