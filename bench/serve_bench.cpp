// veltro serve against what it is judged by, in the same rounds.
//
//   veltro_serve_bench [--loans N] [--rows N] [--seconds S] [--rounds N] [--clients N]
//                      [--bin DIR] [--smoke]
//
// HOW IT WORKS. The program builds the benchmarks' payroll and a requests
// file of --rows rows in a temporary folder, starts `veltro serve` on it on
// a port of 127.0.0.1 the system picks (all cores' workers), and runs, round after round:
//   - wrk, 64 connections with keep-alive for --seconds, on GET /healthz:
//     what HTTP alone costs on this machine, the server touching nothing;
//   - wrk, the same, each request a POST /v1/quote of one JSON request, the
//     requests taking turns among the first thousand loans of the file;
//   - curl posting the whole file as text/csv to /v1/quote, and then
//     `veltro quote` over the same file on as many jobs, each a process of
//     its own started from the launcher (launcher.h).
// After the rounds, --clients (16) post the file at once, and the server's
// peak is taken before it is stopped, against the command's peak on the same
// file: the larger of its own high-water resident size (VmHWM, which starts
// afresh at its exec) and of what a sampler saw it hold, resident memory and
// the bodies in its anonymous files together.
//
// What is not speed must hold: every answer of wrk's is a 200, the answer
// to a single quote is the command's JSON line for it, and every CSV answer
// is byte for byte the command's output; a run where one is not exits with
// status 1. Standard output gets one line per goal, standard error the runs.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "arguments.h"
#include "bench_data.h"
#include "launcher.h"
#include "results.h"

extern char **environ;

namespace {

namespace fs = std::filesystem;

struct Setup {
    long loans = 100000;
    long rows = 200000;
    int seconds = 5;
    int rounds = 0;  // 0: the default
    int clients = 16;  // posting the batch at once, for the memory line
    bool smoke = false;
    std::string bin;  // the folder of veltro
};
Setup setup;

constexpr int connections = 64;
constexpr long single_bodies = 1000;

// The requests file, and the JSON objects of its first rows: texts for the
// columns of texts, numbers for the others, as a portal would send them.
std::string json_of(const std::string &line)
{
    static const std::vector<std::string> texts = {"EMPLEADO", "N_PRESTAMO", "CONCEPTO", "F_INICIO", "CALENDAR"};
    std::stringstream names(vbench::requests_header), values(line);
    std::string name, value, json = "{";
    while (std::getline(names, name, ',') && std::getline(values, value, ',')) {
        const bool text = std::find(texts.begin(), texts.end(), name) != texts.end();
        json += (json.size() > 1 ? ",\"" : "\"") + name + "\":" + (text ? "\"" + value + "\"" : value);
    }
    return json + "}";
}

std::vector<std::string> write_requests(const std::string &path)
{
    std::ofstream csv(path, std::ios::binary);
    csv << vbench::requests_header << '\n';
    std::vector<std::string> bodies;
    for (long r = 0; r < setup.rows; ++r) {
        const std::string line = vbench::request_line(vbench::request_of(vbench::loan_of_request(r, setup.loans)));
        csv << line << '\n';
        if (r < single_bodies) bodies.push_back(json_of(line));
    }
    if (!csv.flush()) throw std::runtime_error("cannot write " + path);
    return bodies;
}

// wrk's script: each request the next of the bodies, in turn.
void write_script(const std::string &path, const std::vector<std::string> &bodies)
{
    std::ofstream lua(path, std::ios::binary);
    lua << "wrk.method = \"POST\"\nwrk.headers[\"Content-Type\"] = \"application/json\"\nlocal bodies = {\n";
    for (const std::string &b : bodies) lua << "[[" << b << "]],\n";
    lua << "}\nlocal i = 0\nrequest = function()\n  i = i % #bodies + 1\n"
           "  return wrk.format(nil, nil, nil, bodies[i])\nend\n";
    if (!lua.flush()) throw std::runtime_error("cannot write " + path);
}

// The service, from its start to its stop (SIGTERM, then waited for).
struct Server {
    pid_t pid = -1;
    Server(const std::vector<std::string> &args, const std::string &log)
    {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        std::vector<char *> argv;
        for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        if (rc != 0) throw std::runtime_error("cannot start " + args[0]);
    }
    ~Server()
    {
        kill(pid, SIGTERM);
        waitpid(pid, nullptr, 0);
    }
    Server(const Server &) = delete;
    Server &operator=(const Server &) = delete;
    bool running() const { return waitpid(pid, nullptr, WNOHANG) == 0; }
    // Its high-water resident size so far, in MiB.
    double peak_mib() const
    {
        std::ifstream status("/proc/" + std::to_string(pid) + "/status");
        for (std::string line; std::getline(status, line);)
            if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) / 1024;
        return 0;
    }
};

// What the service holds at this moment, in MiB: its resident memory and the
// bodies it keeps in anonymous files, which are memory too though no page of
// them is resident in the process.
double held_mib(pid_t pid)
{
    const std::string proc = "/proc/" + std::to_string(pid);
    double kib = 0;
    std::ifstream status(proc + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmRSS:", 0) == 0) kib = std::stod(line.substr(6));
    std::error_code ec;
    for (fs::directory_iterator fd(proc + "/fd", ec), end; !ec && fd != end; fd.increment(ec)) {
        std::error_code gone;
        const fs::path target = fs::read_symlink(fd->path(), gone);
        struct stat st;
        if (!gone && target.string().rfind("/memfd:", 0) == 0 && stat(fd->path().c_str(), &st) == 0)
            kib += static_cast<double>(st.st_blocks) * 512 / 1024;
    }
    return kib / 1024;
}

// The most the service held, sampled every few milliseconds from its start
// to the sampler's end: the high-water resident size alone would miss the
// bodies' files.
struct HeldSampler {
    std::atomic<bool> stop{false};
    std::atomic<double> most{0};
    std::thread thread;
    explicit HeldSampler(pid_t pid)
        : thread([this, pid] {
              while (!stop.load()) {
                  most.store(std::max(most.load(), held_mib(pid)));
                  usleep(5000);
              }
          })
    {
    }
    ~HeldSampler()
    {
        stop.store(true);
        thread.join();
    }
    HeldSampler(const HeldSampler &) = delete;
    HeldSampler &operator=(const HeldSampler &) = delete;
};

vbench::Launched run(const std::vector<std::string> &args, const std::string &out)
{
    return vbench::launch(args, "/dev/null", out);
}

// wrk's report: requests per second, and how many answers were not 2xx or
// 3xx or never came (-1 when it has no rate: wrk failed).
struct Load {
    double rate = -1;
    long bad = 0;
};

Load read_wrk(const std::string &path)
{
    Load l;
    std::ifstream report(path);
    for (std::string line; std::getline(report, line);) {
        long a = 0, b = 0, c = 0, d = 0;
        if (std::sscanf(line.c_str(), "Requests/sec: %lf", &l.rate) == 1) continue;
        if (std::sscanf(line.c_str(), " Non-2xx or 3xx responses: %ld", &a) == 1) l.bad += a;
        if (std::sscanf(line.c_str(), " Socket errors: connect %ld, read %ld, write %ld, timeout %ld", &a, &b, &c, &d) ==
            4)
            l.bad += a + b + c + d;
    }
    return l;
}

std::string verdict(bool met) { return setup.smoke ? "smoke run, sizes too small to judge" : met ? "met" : "NOT met"; }

std::string trimmed(std::string s)
{
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    return s;
}

int measure()
{
    const std::string veltro = setup.bin + "/veltro";
    if (access(veltro.c_str(), X_OK) != 0) {
        std::printf("serve: not measured: %s was not found\n", veltro.c_str());
        return 1;
    }
    for (const char *tool : {"wrk", "curl"})
        if (std::system((std::string("command -v ") + tool + " >/dev/null").c_str()) != 0) {
            std::printf("serve: not measured: %s is not installed (scripts/install-deps installs it)\n", tool);
            return 1;
        }
    const vbench::Folder folder;
    const std::string db = folder.file("payroll.db"), requests = folder.file("requests.csv"),
                      script = folder.file("quote.lua"), one = folder.file("one.csv"), out = folder.file("out.csv"),
                      reference = folder.file("reference.csv"), report = folder.file("wrk.txt");
    std::fprintf(stderr, "building %ld loans and %ld requests in %s\n", setup.loans, setup.rows, folder.path().c_str());
    vbench::build_database(db, setup.loans);
    const std::vector<std::string> bodies = write_requests(requests);
    write_script(script, bodies);
    {
        std::ifstream all(requests);
        std::ofstream first(one);
        std::string line;
        for (int k = 0; k < 2 && std::getline(all, line); ++k) first << line << '\n';
    }

    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    const std::string jobs = std::to_string(cores), log = folder.file("serve.log");
    // Port 0: the server takes one the system picks and says which.
    std::vector<std::string> serve = {veltro, "serve", "--db", db, "--listen", "127.0.0.1:0", "--jobs", jobs};
    // A batch past the service's default bound on a body is taken all the same.
    if (const auto size = fs::file_size(requests); size > (std::uintmax_t{16} << 20))
        serve.insert(serve.end(), {"--max-body", std::to_string(size)});
    const Server server(serve, log);
    HeldSampler held(server.pid);
    const std::string said = "veltro serve: listening on ";
    std::string base;
    for (int k = 0; k < 400 && base.empty() && server.running(); ++k) {
        const std::string text = vbench::read_file(log);
        const std::size_t at = text.find(said);
        if (at != std::string::npos) base = text.substr(at + said.size(), text.find(' ', at + said.size()) - at - said.size());
        if (base.empty()) usleep(50000);
    }
    if (base.empty() || run({"curl", "-fs", "-o", "/dev/null", base + "/healthz"}, "/dev/null").status != 0) {
        std::printf("serve: not measured: veltro serve did not start (see %s)\n", log.c_str());
        return 1;
    }

    // A single quote's answer is the command's JSON line for it.
    run({veltro, "quote", "--db", db, "--format", "jsonl", one}, reference);
    const std::string answer = folder.file("answer.json");
    run({"curl", "-fsS", "-o", answer, "-H", "Content-Type: application/json", "--data-binary", bodies.front(),
         base + "/v1/quote"},
        "/dev/null");
    const bool single_same = trimmed(vbench::read_file(answer)) == trimmed(vbench::read_file(reference));

    const std::string threads = std::to_string(std::min(4u, cores)), duration = std::to_string(setup.seconds) + "s",
                      many = std::to_string(connections);
    const std::vector<std::string> post_csv = {"curl", "-fsS", "-o", out, "-H", "Content-Type: text/csv",
                                               "--data-binary", "@" + requests, base + "/v1/quote"};
    const int rounds = setup.rounds > 0 ? setup.rounds : setup.smoke ? 1 : 3;
    std::vector<double> health, quotes, quote_ratio, served, command, batch_ratio;
    double command_peak = 0;
    long bad = 0;
    bool batches_same = true, ran = true;
    for (int round = 1; round <= rounds; ++round) {
        run({"wrk", "-t", threads, "-c", many, "-d", duration, base + "/healthz"}, report);
        const Load h = read_wrk(report);
        run({"wrk", "-t", threads, "-c", many, "-d", duration, "-s", script, base + "/v1/quote"}, report);
        const Load q = read_wrk(report);
        const vbench::Launched s = run(post_csv, "/dev/null");
        const std::string served_text = vbench::read_file(out);
        const vbench::Launched c = run({veltro, "quote", "--db", db, "--jobs", jobs, requests}, out);
        batches_same = batches_same && s.status == 0 && c.status == 0 && served_text == vbench::read_file(out);
        std::fprintf(stderr,
                     "round %d: GET /healthz %.0f/s, POST /v1/quote %.0f/s (%ld answers not 2xx), CSV over HTTP "
                     "%.3f s (status %d), veltro quote %.3f s (status %d, peak %.0f MiB)\n",
                     round, h.rate, q.rate, h.bad + q.bad, s.seconds, s.status, c.seconds, c.status, c.peak_mib);
        ran = ran && h.rate > 0 && q.rate > 0 && s.status == 0 && c.status == 0;
        if (!ran) break;
        bad += h.bad + q.bad;
        health.push_back(h.rate);
        quotes.push_back(q.rate);
        quote_ratio.push_back(q.rate / h.rate);
        served.push_back(s.seconds);
        command.push_back(c.seconds);
        batch_ratio.push_back(c.seconds / s.seconds);
        command_peak = std::max(command_peak, c.peak_mib);
    }
    if (!ran) {
        std::printf("serve: not measured: a load or a command failed (see its standard error and %s)\n",
                    log.c_str());
        return 1;
    }
    const double one_at_a_time = std::max(server.peak_mib(), held.most.load());
    // Each client's curl is waited for by its own id, so that every one's
    // status counts. A client told to come back (503) does so after its
    // Retry-After, as a real one does, and every answer must be the
    // command's output byte for byte.
    const std::string clients = "pids=; for k in $(seq " + std::to_string(setup.clients) +
                                "); do curl -fsS --retry 1000 -o '" + out + "'.$k -H " +
                                "'Content-Type: text/csv' --data-binary @'" + requests + "' " + base +
                                "/v1/quote & pids=\"$pids $!\"; done; for p in $pids; do wait $p || exit 1; done; " +
                                "for k in $(seq " + std::to_string(setup.clients) + "); do cmp -s '" + out + "' '" +
                                out + "'.$k || exit 1; rm -f '" + out + "'.$k; done";
    const bool many_ok = run({"bash", "-c", clients}, "/dev/null").status == 0;
    const double at_once = std::max(server.peak_mib(), held.most.load());

    std::printf("serve: veltro serve --jobs %s on %ld loans; medians of %d interleaved round(s), min-max in brackets\n",
                jobs.c_str(), setup.loans, rounds);
    const vbench::Spread qr = vbench::spread(quote_ratio);
    std::printf("serve, single quotes: POST /v1/quote of one JSON request, %d connections with keep-alive: %s, against "
                "GET /healthz %s: %s; goal at least 0.50x: %s; %ld answers not 200, the answer %s the command's line\n",
                connections, vbench::figure(vbench::spread(quotes), nullptr, " requests/s").c_str(),
                vbench::figure(vbench::spread(health), nullptr, " requests/s").c_str(),
                vbench::figure(qr, "%.2f", "x").c_str(), verdict(qr.median >= 0.5).c_str(), bad,
                single_same ? "equal to" : "DIFFERENT from");
    const vbench::Spread br = vbench::spread(batch_ratio);
    std::printf("serve, CSV batches: POST /v1/quote of %s rows as text/csv %s, against veltro quote --jobs %s on the "
                "same file %s (peak %.0f MiB): %s the command's speed; goal at least 0.70x: %s; answers %s\n",
                vbench::grouped(static_cast<double>(setup.rows)).c_str(),
                vbench::figure(vbench::spread(served), "%.2f", " s").c_str(), jobs.c_str(),
                vbench::figure(vbench::spread(command), "%.2f", " s").c_str(), command_peak,
                vbench::figure(br, "%.2f", "x").c_str(), verdict(br.median >= 0.7).c_str(),
                batches_same ? "identical to its output" : "DIFFERENT from its output");
    // Bounded as the command is: what many large bodies at once add must not
    // grow with their number, as it would if each were held whole.
    const double growth = at_once / one_at_a_time;
    std::printf("serve, memory: the server's peak %.0f MiB (resident, with the bodies in its files) after %d batches of %s rows at once%s, against %.0f MiB "
                "after the rounds (one batch at a time, %d connections of single quotes): %.2fx; goal at most 2x, "
                "the peak not growing with the clients: %s; veltro quote's peak on one batch %.0f MiB\n",
                at_once, setup.clients, vbench::grouped(static_cast<double>(setup.rows)).c_str(),
                many_ok ? "" : " (some FAILED)", one_at_a_time, connections, growth, verdict(growth <= 2).c_str(),
                command_peak);
    return bad == 0 && single_same && batches_same && many_ok ? 0 : 1;
}

}  // namespace

int main(int argc, char **argv)
{
    CLI::App app{"veltro serve against HTTP alone and against veltro quote, in the same rounds.", "veltro_serve_bench"};
    vbench::add_common_options(app, setup.loans, "100000; 2000 with --smoke", setup.smoke);
    app.add_option("--rows", setup.rows, "rows of a CSV batch (default 200000; 5000 with --smoke)");
    app.add_option("--seconds", setup.seconds, "how long each load of wrk runs (default 5; 1 with --smoke)");
    app.add_option("--rounds", setup.rounds, "rounds (default 3; 1 with --smoke)");
    app.add_option("--clients", setup.clients, "clients posting the batch at once for the memory line (default 16)")
        ->check(CLI::PositiveNumber);
    app.add_option("--bin", setup.bin, "the folder of veltro (default: this program's)");
    if (std::optional<int> status = vbench::parse_arguments(app, argc, argv)) return *status;
    if (setup.smoke) {
        if (setup.loans == 100000) setup.loans = 2000;
        if (setup.rows == 200000) setup.rows = 5000;
        if (setup.seconds == 5) setup.seconds = 1;
    }
    if (setup.bin.empty()) setup.bin = fs::canonical("/proc/self/exe").parent_path().string();
    try {
        // Before anything large is held: the commands' peaks must be their own.
        const vbench::Launcher launcher;
        return measure();
    } catch (const std::exception &e) {
        std::printf("serve: not measured: %s\n", e.what());
        return 1;
    }
}
