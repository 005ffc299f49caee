// Interruptions of a run: SIGINT, SIGTERM and SIGHUP.
//
// They are taken by a thread of its own, which waits for them (the other
// threads never see them), notes which came, makes wake_fd() readable for
// whoever waits on input and calls the run's notifier. The run then stops
// reading, writes the whole rows it has, says how far it got and exits with
// 128 + the signal's number.
#ifndef VELTRO_CLI_INTERRUPTS_H
#define VELTRO_CLI_INTERRUPTS_H

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace veltro::cli {

class Interrupts {
public:
    // Must be made before any other thread of the run starts, so that they
    // all leave the signals to the waiting thread.
    Interrupts();
    ~Interrupts();
    Interrupts(const Interrupts &) = delete;
    Interrupts &operator=(const Interrupts &) = delete;

    // Called on the waiting thread when a signal comes.
    void set_notifier(std::function<void()> notify);

    // Makes wake_fd() readable without a signal: the run stops for another
    // reason and whoever waits on input must stop too.
    void wake();

    // The signal that came, or 0.
    int signal() const { return signal_.load(); }
    // Readable once a signal came; -1 when there is no such descriptor.
    int wake_fd() const { return pipe_[0]; }

private:
    void wait();

    std::atomic<int> signal_{0};
    std::atomic<bool> ending_{false};
    int pipe_[2] = {-1, -1};
    std::mutex m_;
    std::function<void()> notify_;
    std::thread waiter_;
};

// What a run interrupted by `sig` says, before any row was read or once
// `how_far` tells how far it got.
std::string interrupted_before_rows(int sig);
std::string interrupted(int sig, const std::string &how_far);

}  // namespace veltro::cli

#endif
