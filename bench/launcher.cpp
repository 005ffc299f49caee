/*
 * Forks a helper process and uses it to run commands one at a time. launch() packs the two file
 * names and the arguments into one list of strings and sends it down a pipe; serve(), looping in
 * the helper, rebuilds the list, hands it to run() and writes back a fixed-size Reply. The pipe
 * ends and the helper's pid are shared globals, set by the Launcher constructor and cleared or
 * waited on by its destructor, so launch() works only between the two.
 */
#include "launcher.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <stdexcept>

extern char **environ;

namespace vbench {

namespace {

// One set for the whole process, so only one Launcher may live at a time; -1 in to_launcher is
// what launch() takes as not started.
int to_launcher = -1, from_launcher = -1;
pid_t launcher_pid = -1;

// A pipe may hand over fewer bytes than asked, hence the loop. False covers both an error and the
// end of the pipe, and the latter is how serve() learns to stop.
bool read_all(int fd, void *to, std::size_t n)
{
    auto *p = static_cast<char *>(to);
    while (n) {
        const ssize_t got = read(fd, p, n);
        if (got <= 0) return false;
        p += got;
        n -= static_cast<std::size_t>(got);
    }
    return true;
}

bool write_all(int fd, const void *from, std::size_t n)
{
    const auto *p = static_cast<const char *>(from);
    while (n) {
        const ssize_t put = write(fd, p, n);
        if (put <= 0) return false;
        p += put;
        n -= static_cast<std::size_t>(put);
    }
    return true;
}

// A request is a count of strings (the input, the output, then the
// arguments), each as its length and bytes.
bool send_strings(int fd, const std::vector<std::string> &strings)
{
    const uint32_t count = static_cast<uint32_t>(strings.size());
    if (!write_all(fd, &count, sizeof count)) return false;
    for (const std::string &s : strings) {
        const uint32_t length = static_cast<uint32_t>(s.size());
        if (!write_all(fd, &length, sizeof length) || !write_all(fd, s.data(), s.size())) return false;
    }
    return true;
}

bool receive_strings(int fd, std::vector<std::string> &strings)
{
    uint32_t count;
    if (!read_all(fd, &count, sizeof count)) return false;
    strings.assign(count, {});
    for (std::string &s : strings) {
        uint32_t length;
        if (!read_all(fd, &length, sizeof length)) return false;
        s.resize(length);
        if (!read_all(fd, s.data(), length)) return false;
    }
    return true;
}

// The reply: spawn's error (0 when the command ran), then what it gave.
struct Reply {
    int spawn_error;
    Launched launched;
};

Reply run(const std::vector<std::string> &request)
{
    Reply reply{0, {}};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, request[0].c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, request[1].c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::vector<char *> argv;
    // Skips the two file names: {in, out, "sort", "-n"} gives argv {"sort", "-n", null}. The
    // pointers lead into request, which must outlive the spawn.
    for (std::size_t k = 2; k < request.size(); ++k) argv.push_back(const_cast<char *>(request[k].c_str()));
    argv.push_back(nullptr);
    const auto start = std::chrono::steady_clock::now();
    pid_t pid;
    reply.spawn_error = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (reply.spawn_error) return reply;
    struct rusage ru;
    int status = 0;
    // wait4 gives the usage of this child, where getrusage would give the largest peak among all
    // the children so far.
    if (wait4(pid, &status, 0, &ru) != pid) {
        reply.spawn_error = errno;
        return reply;
    }
    reply.launched.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // An exit with 3 gives 3; a death by signal 9 gives 137.
    reply.launched.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    // Linux counts ru_maxrss in KiB, so 51200 becomes 50 MiB.
    reply.launched.peak_mib = static_cast<double>(ru.ru_maxrss) / 1024.0;
    return reply;
}

[[noreturn]] void serve(int in, int out)
{
    std::vector<std::string> request;
    while (receive_strings(in, request)) {
        const Reply reply = run(request);
        // Raw bytes will do, as both ends are the same program and Reply holds no pointers.
        if (!write_all(out, &reply, sizeof reply)) break;
    }
    // _exit skips the exit handlers and stdio buffers copied from the parent at the fork, which
    // would otherwise run or be flushed twice.
    _exit(0);
}

}  // namespace

Launcher::Launcher()
{
    int requests[2], replies[2];
    if (pipe2(requests, O_CLOEXEC) != 0 || pipe2(replies, O_CLOEXEC) != 0)
        throw std::runtime_error("cannot make the launcher's pipes");
    const pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("cannot fork the launcher");
    if (pid == 0) {
        // If the helper kept this writing end, its own read would never see the end of the pipe.
        close(requests[1]);
        close(replies[0]);
        serve(requests[0], replies[1]);
    }
    close(requests[0]);
    close(replies[1]);
    to_launcher = requests[1];
    from_launcher = replies[0];
    launcher_pid = pid;
}

Launcher::~Launcher()
{
    // The launcher reads the end of its pipe and leaves.
    close(to_launcher);
    close(from_launcher);
    to_launcher = from_launcher = -1;
    // Must follow the close of to_launcher, or the helper would still be waiting for a request and
    // this would never return.
    waitpid(launcher_pid, nullptr, 0);
}

Launched launch(const std::vector<std::string> &args, const std::string &in, const std::string &out)
{
    if (to_launcher < 0) throw std::runtime_error("the launcher was not started");
    std::vector<std::string> request{in, out};
    request.insert(request.end(), args.begin(), args.end());
    Reply reply;
    // Each request is answered before the next is sent, so calls must not overlap: replies carry
    // nothing to match them to a request.
    if (!send_strings(to_launcher, request) || !read_all(from_launcher, &reply, sizeof reply))
        throw std::runtime_error("lost the launcher");
    // Only a failure to start throws; a command that ran and failed is returned with its status.
    if (reply.spawn_error) throw std::runtime_error("cannot run " + args[0] + ": " + std::strerror(reply.spawn_error));
    return reply.launched;
}

}  // namespace vbench
