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
        try {
            Worker w(',');
            w.explain_values.keep_rows = true;
            for (;;) {
                Job *job;
                std::size_t i;
                {
                    std::unique_lock<std::mutex> g(m_);
                    work_cv_.wait(g, [&] { return !jobs_.empty() || stopping_; });
                    if (jobs_.empty()) break;
                    job = jobs_.front();
                    i = job->given++;
                    if (job->given == job->parts) jobs_.pop_front();
                }
                (*job->part)(w, i);
                w.store.trim();
                {
                    std::lock_guard<std::mutex> g(m_);
                    if (++job->done == job->parts) job->done_cv.notify_all();
                }
            }
        } catch (const std::bad_alloc &) {
            // A worker without memory for its own store leaves the work to
            // the others; the parts it took were done.
        }
    }
    close_worker();
}

void WorkerPool::run(std::size_t parts, const Part &part)
{
    if (parts == 0) return;
    Job job;
    job.part = &part;
    job.parts = parts;
    std::unique_lock<std::mutex> g(m_);
    jobs_.push_back(&job);
    work_cv_.notify_all();
    job.done_cv.wait(g, [&] { return job.done == job.parts; });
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
