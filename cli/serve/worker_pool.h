// The service's workers: threads that each open the database once, with
// their own records and connection as the module requires, and keep them
// from request to request.
//
// A request hands the pool a job of tasks (the pieces of a CSV body, or a
// single row), which it may go on adding to while the workers already do
// the first. Each worker has a lane of its own, and the tasks are dealt to
// the lanes in turn: one large body is quoted by every worker at once, and
// the many threads that hand in single rows contend for one lane's lock, not
// for one lock of the whole pool. The jobs waiting are bounded by the
// service's admission (admission.h), never by the pool.
#ifndef VELTRO_CLI_SERVE_WORKER_POOL_H
#define VELTRO_CLI_SERVE_WORKER_POOL_H

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "cli/call_values.h"
#include "cli/piece_quoting.h"

namespace veltro::cli::serve {

// What a worker keeps between tasks.
struct Worker {
    explicit Worker(char delimiter) : store(delimiter) {}
    WorkerStore store;
    CallValues explain_values;  // kept with its rows, for explanations
};

// One task of a job, done on a worker's thread. Must not throw.
using Task = std::function<void(Worker &)>;

class WorkerPool {
public:
    // A request's tasks; made and ended on the request's thread.
    class Job {
    public:
        Job() = default;
        Job(const Job &) = delete;
        Job &operator=(const Job &) = delete;

    private:
        friend class WorkerPool;
        std::size_t added = 0;  // the request's thread's alone
        std::mutex m;           // guards done
        std::size_t done = 0;
        std::condition_variable done_cv;
    };

    WorkerPool() = default;
    ~WorkerPool();
    WorkerPool(const WorkerPool &) = delete;
    WorkerPool &operator=(const WorkerPool &) = delete;

    // Starts `jobs` workers on `db` and waits until each has opened it. ""
    // when they all could, else why the first that could not.
    std::string start(const std::string &db, unsigned jobs);

    // The workers started.
    std::size_t size() const { return lanes_.size(); }

    // A job is given its tasks, and ended: end() returns once they are all
    // done.
    void add(Job &job, Task task);
    void end(Job &job);

    // Does task(worker, 0) .. task(worker, n-1) and returns when they are done.
    void run(std::size_t n, const std::function<void(Worker &, std::size_t)> &task);

    // Ends the workers once the tasks handed in are done.
    void stop();

private:
    // One worker's tasks, oldest first.
    struct Lane {
        std::mutex m;  // guards the fields below
        std::condition_variable cv;
        std::deque<std::pair<Job *, Task>> tasks;
        bool stopping = false;
    };
    void work(Lane &lane, const std::string &db);

    std::vector<std::unique_ptr<Lane>> lanes_;  // made by start(), one a worker
    std::atomic<std::size_t> turn_{0};          // the lane the next task goes to
    std::vector<std::thread> threads_;

    // Guards the opening's counts, waited for by start().
    std::mutex start_m_;
    std::condition_variable start_cv_;
    unsigned opened_ = 0;      // workers that have tried to open
    std::string open_error_;  // why the first that could not open could not
};

// The calling thread's own worker, for a thread that serves requests and
// quotes a small one itself: opened on its first call, closed when the
// thread ends. Null when it could not be opened; the pool is there for that.
// Such a thread must not open another connection of its own.
Worker *thread_worker(const std::string &db);

}  // namespace veltro::cli::serve

#endif
