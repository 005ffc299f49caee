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
    for (unsigned i = 0; i < jobs; ++i) threads_.emplace_back(&WorkerPool::work, this, db);
    std::unique_lock<std::mutex> g(m_);
    start_cv_.wait(g, [&] { return opened_ == threads_.size(); });
    return open_error_;
}

void WorkerPool::work(const std::string &db)
{
    pthread_setname_np(pthread_self(), "veltro-job");
    std::string error;
    dalvora_status status = DALVORA_OK;
    const bool had_memory = open_worker(db, std::string(), error, status);
    {
        std::lock_guard<std::mutex> g(m_);
        ++opened_;
        if (open_error_.empty() && !had_memory) open_error_ = out_of_memory;
        if (open_error_.empty() && !error.empty()) open_error_ = database_unusable(status, error);
    }
    start_cv_.notify_all();
    if (had_memory && status == DALVORA_OK) {
        Job *finished = nullptr;  // the job of the task just done, not yet counted
        try {
            Worker w(',');
            w.explain_values.keep_rows = true;
            for (;;) {
                Job *job = nullptr;
                Task task;
                {
                    std::unique_lock<std::mutex> g(m_);
                    // Told with the lock held: once done, the job may be gone.
                    if (finished && ++finished->done == finished->tasks.size()) finished->done_cv.notify_one();
                    finished = nullptr;
                    auto next = [&] {
                        for (Job *j : jobs_)
                            if (j->given < j->tasks.size()) return j;
                        return static_cast<Job *>(nullptr);
                    };
                    work_cv_.wait(g, [&] { return (job = next()) != nullptr || stopping_; });
                    if (!job) break;
                    task = std::move(job->tasks[job->given++]);
                }
                task(w);
                w.store.trim();
                finished = job;
            }
        } catch (const std::bad_alloc &) {
            // A worker without memory for its own store leaves the work to
            // the others; the task it took was done.
            std::lock_guard<std::mutex> g(m_);
            if (finished && ++finished->done == finished->tasks.size()) finished->done_cv.notify_one();
        }
    }
    close_worker();
}

void WorkerPool::open(Job &job)
{
    std::lock_guard<std::mutex> g(m_);
    jobs_.push_back(&job);
}

void WorkerPool::add(Job &job, Task task)
{
    {
        std::lock_guard<std::mutex> g(m_);
        job.tasks.push_back(std::move(task));
    }
    work_cv_.notify_one();
}

void WorkerPool::end(Job &job)
{
    std::unique_lock<std::mutex> g(m_);
    job.done_cv.wait(g, [&] { return job.done == job.tasks.size(); });
    for (auto it = jobs_.begin(); it != jobs_.end(); ++it)
        if (*it == &job) {
            jobs_.erase(it);
            break;
        }
}

void WorkerPool::run(std::size_t n, const std::function<void(Worker &, std::size_t)> &task)
{
    Job job;
    for (std::size_t i = 0; i < n; ++i) job.tasks.emplace_back([&task, i](Worker &w) { task(w, i); });
    {
        std::lock_guard<std::mutex> g(m_);
        jobs_.push_back(&job);
    }
    if (n == 1) work_cv_.notify_one();
    else work_cv_.notify_all();
    end(job);
}

void WorkerPool::stop()
{
    {
        std::lock_guard<std::mutex> g(m_);
        stopping_ = true;
    }
    work_cv_.notify_all();
    for (std::thread &t : threads_)
        if (t.joinable()) t.join();
}

}  // namespace veltro::cli::serve
