/*
 * Turns signals into plain events on one thread. That thread takes them one at a time with
 * sigwait, records the first, writes a byte to the pipe and calls the notifier. The destructor
 * joins it before closing the pipe, so it cannot write to a closed descriptor.
 */
#include "interrupts.h"

#include <csignal>

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

namespace veltro::cli {

namespace {

// SIGUSR2 only ends the waiting thread.
sigset_t waited()
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGHUP);
    sigaddset(&set, SIGUSR2);
    return set;
}

const char *signal_name(int sig)
{
    switch (sig) {
    case SIGINT: return "SIGINT";
    case SIGTERM: return "SIGTERM";
    case SIGHUP: return "SIGHUP";
    default: return "a signal";
    }
}

}  // namespace

std::string interrupted_before_rows(int sig)
{
    return std::string("interrupted by ") + signal_name(sig) + " before any row was read";
}

std::string interrupted(int sig, const std::string &how_far)
{
    return std::string("interrupted by ") + signal_name(sig) + ": " + how_far;
}

Interrupts::Interrupts()
{
    const sigset_t set = waited();
    // sigwait needs the signals blocked, and a new thread inherits its creator's mask, so this
    // comes before the thread starts.
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    if (::pipe(pipe_) != 0) pipe_[0] = pipe_[1] = -1;
    for (int fd : pipe_)
        if (fd >= 0) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    waiter_ = std::thread([this] { wait(); });
}

Interrupts::~Interrupts()
{
    // Set before SIGUSR2 is sent, so that the woken thread finds it true and returns.
    ending_ = true;
    pthread_kill(waiter_.native_handle(), SIGUSR2);
    waiter_.join();
    for (int fd : pipe_)
        if (fd >= 0) ::close(fd);
}

void Interrupts::set_notifier(std::function<void()> notify)
{
    // wait() holds this lock while it calls the notifier, so the old one is no longer running once
    // this returns.
    std::lock_guard<std::mutex> g(m_);
    notify_ = std::move(notify);
}

void Interrupts::wake()
{
    if (pipe_[1] < 0) return;
    const char b = 1;
    [[maybe_unused]] ssize_t n = ::write(pipe_[1], &b, 1);
}

void Interrupts::wait()
{
    const sigset_t set = waited();
    for (;;) {
        int sig = 0;
        if (sigwait(&set, &sig) != 0) continue;
        if (ending_) return;
        if (sig == SIGUSR2) continue;
        int expected = 0;
        if (!signal_.compare_exchange_strong(expected, sig)) continue;  // the first one counts
        wake();
        std::lock_guard<std::mutex> g(m_);
        if (notify_) notify_();
    }
}

}  // namespace veltro::cli
