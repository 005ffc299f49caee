/*
 * Runs tasks on a fixed set of threads, each fed by a queue of its own, and also lends a thread
 * outside the pool a Worker it can use directly. start() makes the lanes and threads and waits for
 * every attempt to open; add() queues a task, the lane's thread runs it and counts it in its job,
 * and end() waits for that count. stop() lets the queues run dry before it joins. start() must
 * come before add(), which divides by the number of lanes.
 */
#include "worker_pool.h"

#include <new>

#include <pthread.h>

#include "cli/request_file.h"

namespace veltro::cli::serve {

namespace {

const char *const out_of_memory = "out of memory";

}  // namespace

WorkerPool::~WorkerPool() { stop(); }

std::string WorkerPool::start(const std::string &db, unsigned jobs)
{
    // The lanes are all made before the first thread runs, as each thread keeps a reference to its
    // own.
    for (unsigned i = 0; i < jobs; ++i) lanes_.push_back(std::make_unique<Lane>());
    for (unsigned i = 0; i < jobs; ++i) threads_.emplace_back(&WorkerPool::work, this, std::ref(*lanes_[i]), db);
    std::unique_lock<std::mutex> g(start_m_);
    // A failed attempt counts as opened too, so a worker that cannot open does not leave start()
    // waiting.
    start_cv_.wait(g, [&] { return opened_ == threads_.size(); });
    return open_error_;
}

void WorkerPool::work(Lane &lane, const std::string &db)
{
    pthread_setname_np(pthread_self(), "veltro-job");
    std::string error;
    dalvora_status status = DALVORA_OK;
    bool had_memory = open_worker(db, std::string(), error, status);
    // What the worker keeps is made before it says it started: from then on
    // it allocates only what its tasks do, and they answer for it.
    std::unique_ptr<Worker> w;
    try {
        w = std::make_unique<Worker>(',');
        w->explain_values.keep_rows = true;
    } catch (const std::bad_alloc &) {
        had_memory = false;
    }
    {
        std::lock_guard<std::mutex> g(start_m_);
        ++opened_;
        // Only the first failure is kept, and a worker short of memory reports that ahead of any
        // database error.
        if (open_error_.empty() && !had_memory) open_error_ = out_of_memory;
        if (open_error_.empty() && !error.empty()) open_error_ = database_unusable(status, error);
    }
    start_cv_.notify_all();
    if (had_memory && status == DALVORA_OK) {
        for (;;) {
            std::pair<Job *, Task> next;
            {
                std::unique_lock<std::mutex> g(lane.m);
                lane.cv.wait(g, [&] { return !lane.tasks.empty() || lane.stopping; });
                // The wait ends with a task or with stopping, so an empty queue here means
                // stopping: tasks queued before stop() are still run.
                if (lane.tasks.empty()) break;
                next = std::move(lane.tasks.front());
                lane.tasks.pop_front();
            }
            next.second(*w);
            w->store.trim();
            // Told with the job's lock held: once done, the job may be gone.
            Job &job = *next.first;
            std::lock_guard<std::mutex> g(job.m);
            ++job.done;
            job.done_cv.notify_one();
        }
    }
    close_worker();
}

void WorkerPool::add(Job &job, Task task)
{
    // With three lanes the turns 0, 1, 2, 3 go to lanes 0, 1, 2, 0. Relaxed order is enough, as
    // the lane's mutex hands the task over.
    Lane &lane = *lanes_[turn_.fetch_add(1, std::memory_order_relaxed) % lanes_.size()];
    ++job.added;
    {
        std::lock_guard<std::mutex> g(lane.m);
        lane.tasks.emplace_back(&job, std::move(task));
    }
    lane.cv.notify_one();
}

void WorkerPool::end(Job &job)
{
    std::unique_lock<std::mutex> g(job.m);
    // A job without tasks returns at once, 0 being equal to 0.
    job.done_cv.wait(g, [&] { return job.done == job.added; });
}

void WorkerPool::run(std::size_t n, const std::function<void(Worker &, std::size_t)> &task)
{
    Job job;
    // The task is captured by reference, which holds because end() keeps this call from returning
    // before the last one has run.
    for (std::size_t i = 0; i < n; ++i) add(job, [&task, i](Worker &w) { task(w, i); });
    end(job);
}

void WorkerPool::stop()
{
    for (auto &lane : lanes_) {
        {
            // Set under the lock, so that a worker between its check and its sleep cannot miss the
            // notice.
            std::lock_guard<std::mutex> g(lane->m);
            lane->stopping = true;
        }
        lane->cv.notify_all();
    }
    for (std::thread &t : threads_)
        if (t.joinable()) t.join();
}

namespace {

struct ThreadWorker {
    bool tried = false;
    std::unique_ptr<Worker> w;
    ThreadWorker() = default;
    ThreadWorker(const ThreadWorker &) = delete;
    ThreadWorker &operator=(const ThreadWorker &) = delete;
    ~ThreadWorker()
    {
        w.reset();
        if (tried) close_worker();
    }
};

}  // namespace

Worker *thread_worker(const std::string &db)
{
    thread_local ThreadWorker own;
    if (!own.tried) {
        // Marked before the attempt: a thread that failed to open gets null on later calls and
        // does not try again.
        own.tried = true;
        std::string error;
        dalvora_status status = DALVORA_OK;
        if (!open_worker(db, std::string(), error, status) || status != DALVORA_OK) return nullptr;
        try {
            own.w = std::make_unique<Worker>(',');
            own.w->explain_values.keep_rows = true;
        } catch (const std::bad_alloc &) {
            return nullptr;
        }
    }
    return own.w.get();
}

}  // namespace veltro::cli::serve
