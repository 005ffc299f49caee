// Batches of `veltro quote`, as a payroll shop runs them.
//
// The program builds the loans' database and a file of requests, runs the
// command over the file with one job and with many, and runs one set-based
// SQL query computing the same installments from a table of the same
// requests. Each run is timed from start to end (the command's whole
// process: reading, computing and writing), and the peak memory of each
// command is the child's own high-water mark.
//
//   veltro_batch_bench [--loans N] [--requests N] [--jobs N] [--rounds N]
//                      [--veltro PATH] [--smoke] [benchmark flags]
//
// Prints one line per target at the end.
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include "bench_data.h"
#include "results.h"
#include "set_based_query.h"

extern char **environ;

namespace {

struct Setup {
    long loans = 100000;
    long requests = 1000000;
    unsigned jobs = 8;
    int rounds = 0;  // 0: the default
    bool smoke = false;
    std::string veltro;
    std::string db, requests_csv, requests_db;
    std::vector<std::string> outputs;  // result file of each command run
    long query_rows = 0;
    double query_cuota_sum = 0;
    std::vector<double> query_cuotas;
};
Setup setup;

const char *const header =
    "EMPLEADO,N_PRESTAMO,CONCEPTO,F_INICIO,VALOR,MONTO_BASE,MONTO_DEDUC,PLAZO,AMORTIZACION,I,PER_I,PER_GR_K,CALENDAR";

void check(sqlite3 *db, int rc, const char *what)
{
    if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW)
        throw std::runtime_error(std::string(what) + ": " + sqlite3_errmsg(db));
}

// The requests twice: as the command's CSV file and as the query's table.
void write_requests()
{
    std::FILE *csv = std::fopen(setup.requests_csv.c_str(), "wb");
    if (!csv) throw std::runtime_error("cannot write " + setup.requests_csv);
    std::fprintf(csv, "%s\n", header);

    sqlite3 *db = nullptr;
    if (sqlite3_open(setup.requests_db.c_str(), &db) != SQLITE_OK) throw std::runtime_error("cannot create requests");
    check(db,
          sqlite3_exec(db,
                       "PRAGMA journal_mode=OFF; PRAGMA synchronous=OFF;"
                       "CREATE TABLE REQ(ID INTEGER PRIMARY KEY, EMPLEADO TEXT, N_PRESTAMO TEXT, CONCEPTO TEXT, "
                       "F_INICIO TEXT, VALOR REAL, MONTO_BASE REAL, MONTO_DEDUC REAL, PLAZO INTEGER, "
                       "AMORTIZACION INTEGER, I REAL, PER_I INTEGER, PER_GR_K INTEGER, CALENDAR TEXT); BEGIN",
                       nullptr, nullptr, nullptr),
          "requests table");
    sqlite3_stmt *ins = nullptr;
    check(db, sqlite3_prepare_v2(db, "INSERT INTO REQ VALUES(?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12,?13,?14)", -1, &ins,
                                 nullptr),
          "insert request");
    for (long r = 0; r < setup.requests; ++r) {
        const vbench::Request q = vbench::request_of(vbench::loan_of_request(r, setup.loans));
        const std::string start = vbench::iso_date(q.f_inicio);
        std::fprintf(csv, "%s,%s,%s,%s,%.0f,%.0f,%.0f,%d,%d,%.1f,%d,%d,%s\n", q.empleado.c_str(), q.n_prestamo.c_str(),
                     q.concepto.c_str(), start.c_str(), q.valor, q.monto_base, q.monto_deduc, static_cast<int>(q.plazo),
                     static_cast<int>(q.amortizacion), q.i, static_cast<int>(q.per_i), static_cast<int>(q.per_gr_k),
                     q.calendar.c_str());
        sqlite3_bind_int64(ins, 1, r);
        sqlite3_bind_text(ins, 2, q.empleado.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(ins, 3, q.n_prestamo.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(ins, 4, q.concepto.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(ins, 5, start.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_double(ins, 6, q.valor);
        sqlite3_bind_double(ins, 7, q.monto_base);
        sqlite3_bind_double(ins, 8, q.monto_deduc);
        sqlite3_bind_int(ins, 9, q.plazo);
        sqlite3_bind_int(ins, 10, q.amortizacion);
        sqlite3_bind_double(ins, 11, q.i);
        sqlite3_bind_int(ins, 12, q.per_i);
        sqlite3_bind_int(ins, 13, q.per_gr_k);
        sqlite3_bind_text(ins, 14, q.calendar.c_str(), -1, SQLITE_TRANSIENT);
        check(db, sqlite3_step(ins), "insert request");
        sqlite3_reset(ins);
    }
    sqlite3_finalize(ins);
    check(db, sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), "commit requests");
    sqlite3_close(db);
    if (std::fclose(csv) != 0) throw std::runtime_error("cannot write " + setup.requests_csv);
}

struct Child {
    int status = -1;
    double seconds = 0;
    long peak_kib = 0;
};

// Runs the command with the requests file as its standard input and the
// result file as its standard output.
Child run_command(const std::vector<std::string> &args, const std::string &in, const std::string &out)
{
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, in.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::vector<char *> argv;
    for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    Child c;
    const auto start = std::chrono::steady_clock::now();
    pid_t pid;
    if (posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ) != 0) {
        posix_spawn_file_actions_destroy(&fa);
        throw std::runtime_error("cannot run " + args[0]);
    }
    posix_spawn_file_actions_destroy(&fa);
    struct rusage ru;
    int status = 0;
    if (wait4(pid, &status, 0, &ru) != pid) throw std::runtime_error("lost the command");
    c.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    c.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    c.peak_kib = ru.ru_maxrss;
    return c;
}

void BM_Quote(benchmark::State &state)
{
    const unsigned jobs = static_cast<unsigned>(state.range(0));
    const std::string out =
        setup.db + ".jobs" + std::to_string(jobs) + ".round" + std::to_string(state.range(1)) + ".csv";
    Child c;
    for (auto _ : state) {
        c = run_command({setup.veltro, "quote", "--db", setup.db, "--jobs", std::to_string(jobs)},
                        setup.requests_csv, out);
        state.SetIterationTime(c.seconds);
    }
    if (c.status != 0) state.SkipWithError(("the command exited with status " + std::to_string(c.status)).c_str());
    setup.outputs.push_back(out);
    state.counters["requests_per_s"] = static_cast<double>(setup.requests) / c.seconds;
    state.counters["peak_MiB"] = static_cast<double>(c.peak_kib) / 1024.0;
}

void BM_SetBasedQuery(benchmark::State &state)
{
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        sqlite3 *db = nullptr;
        if (sqlite3_open_v2(setup.db.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK)
            throw std::runtime_error("cannot open the database");
        std::string attach = "ATTACH '" + setup.requests_db + "' AS R";
        check(db, sqlite3_exec(db, attach.c_str(), nullptr, nullptr, nullptr), "attach");
        sqlite3_stmt *q = nullptr;
        check(db, sqlite3_prepare_v2(db, vbench::set_based_query, -1, &q, nullptr), "set-based query");
        setup.query_cuotas.clear();
        int rc;
        while ((rc = sqlite3_step(q)) == SQLITE_ROW) setup.query_cuotas.push_back(sqlite3_column_double(q, 1));
        check(db, rc, "set-based query");
        sqlite3_finalize(q);
        sqlite3_close(db);
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    state.counters["requests_per_s"] =
        benchmark::Counter(static_cast<double>(setup.requests), benchmark::Counter::kIsIterationInvariantRate);
}

std::string read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The CUOTA column of the command's results, row by row.
std::vector<double> cuotas_of(const std::string &results)
{
    std::vector<double> v;
    size_t pos = results.find('\n');  // past the header
    const size_t cuota_field = 13;    // after the 13 request columns
    while (pos != std::string::npos && pos + 1 < results.size()) {
        size_t start = pos + 1, end = results.find('\n', start);
        std::string line = results.substr(start, end == std::string::npos ? std::string::npos : end - start);
        size_t f = 0, at = 0;
        while (f < cuota_field && at != std::string::npos) {
            at = line.find(',', at);
            if (at != std::string::npos) ++at;
            ++f;
        }
        v.push_back(at == std::string::npos ? -1 : std::strtod(line.c_str() + at, nullptr));
        pos = end;
    }
    return v;
}

}  // namespace

int main(int argc, char **argv)
{
    std::vector<char *> rest{argv[0]};
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--smoke")
            setup.smoke = true;
        else if (a == "--loans" && i + 1 < argc)
            setup.loans = std::stol(argv[++i]);
        else if (a == "--requests" && i + 1 < argc)
            setup.requests = std::stol(argv[++i]);
        else if (a == "--jobs" && i + 1 < argc)
            setup.jobs = static_cast<unsigned>(std::stoul(argv[++i]));
        else if (a == "--veltro" && i + 1 < argc)
            setup.veltro = argv[++i];
        else if (a == "--rounds" && i + 1 < argc)
            setup.rounds = std::stoi(argv[++i]);
        else
            rest.push_back(argv[i]);
    }
    if (setup.smoke) {
        if (setup.loans == 100000) setup.loans = 2000;
        if (setup.requests == 1000000) setup.requests = 20000;
    }
    if (setup.veltro.empty())
        setup.veltro = (std::filesystem::canonical("/proc/self/exe").parent_path() / "veltro").string();
    if (access(setup.veltro.c_str(), X_OK) != 0) {
        std::printf("target 2: not measured: the veltro command was not found at %s\n", setup.veltro.c_str());
        std::printf("target 3: not measured: the veltro command was not found at %s\n", setup.veltro.c_str());
        return 1;
    }
    int rest_argc = static_cast<int>(rest.size());
    benchmark::Initialize(&rest_argc, rest.data());

    vbench::TempFolder folder;
    setup.db = folder.file("payroll.db");
    setup.requests_csv = folder.file("requests.csv");
    setup.requests_db = folder.file("requests.db");
    std::fprintf(stderr, "building %ld loans and %ld requests in %s\n", setup.loans, setup.requests,
                 folder.path.c_str());
    vbench::build_database(setup.db, setup.loans);
    write_requests();

    // The runs take turns, round after round; each figure is the median of
    // its rounds, so that a busy spell of the machine does not decide a ratio.
    const int rounds = setup.rounds > 0 ? setup.rounds : setup.smoke ? 1 : 3;
    for (int round = 1; round <= rounds; ++round) {
        for (long jobs : {1L, static_cast<long>(setup.jobs)})
            benchmark::RegisterBenchmark("Quote", BM_Quote)
                ->Args({jobs, round})
                ->Iterations(1)
                ->UseManualTime()
                ->Unit(benchmark::kSecond);
        benchmark::RegisterBenchmark("SetBasedQuery", BM_SetBasedQuery)
            ->Arg(round)
            ->Iterations(1)
            ->UseManualTime()
            ->Unit(benchmark::kSecond);
    }
    vbench::Results results;
    vbench::CapturingReporter reporter(results);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();

    auto summary = [&](const std::string &name, const std::string &args) -> std::optional<vbench::Result> {
        std::vector<const vbench::Result *> runs;
        for (int round = 1; round <= rounds; ++round)
            if (const vbench::Result *r = results.find(name + "/" + args + std::to_string(round))) runs.push_back(r);
        if (runs.size() != static_cast<size_t>(rounds)) return std::nullopt;
        return vbench::median_of(runs);
    };
    const auto one = summary("Quote", "1/");
    const auto many = summary("Quote", std::to_string(setup.jobs) + "/");
    const auto query = summary("SetBasedQuery", "");
    if (!one || !many || !query || setup.outputs.size() != static_cast<size_t>(2 * rounds)) {
        std::printf("target 2: not measured: a run failed (see above)\n");
        std::printf("target 3: not measured: a run failed (see above)\n");
        return 1;
    }
    const std::string out1 = read_file(setup.outputs[0]);
    bool identical = true;
    for (size_t k = 1; k < setup.outputs.size(); ++k) identical = identical && out1 == read_file(setup.outputs[k]);
    const std::vector<double> cuotas = cuotas_of(out1);
    long agree = 0;
    for (size_t r = 0; r < cuotas.size() && r < setup.query_cuotas.size(); ++r)
        if (cuotas[r] == setup.query_cuotas[r]) ++agree;

    const char *judge = setup.smoke ? "smoke run, sizes too small to judge" : nullptr;
    // Throughput from the median times; the peaks are the highest of any round.
    const double rps1 = static_cast<double>(setup.requests) / (one->ns / 1e9);
    const double rpsn = static_cast<double>(setup.requests) / (many->ns / 1e9);
    const double scale = rpsn / rps1;
    std::printf("target 2, batch (%ld requests, %ld loans): 1 job %.0f requests/s (peak %.0f MiB), %u jobs %.0f "
                "requests/s (peak %.0f MiB), ratio %.2f (at least 6): %s; output %s (%zu rows)\n",
                setup.requests, setup.loans, rps1, one->counter("peak_MiB"), setup.jobs, rpsn,
                many->counter("peak_MiB"), scale, judge ? judge : scale >= 6 ? "met" : "NOT met",
                identical ? "identical" : "DIFFERENT", cuotas.size());
    const double t1 = one->ns / 1e9, tq = query->ns / 1e9;
    std::printf("target 3, batch against one set-based query (%ld requests): veltro quote --jobs 1 %.2f s, the query "
                "%.2f s, ratio %.2f (below 1): %s; the query agrees on %ld of %zu installments\n",
                setup.requests, t1, tq, t1 / tq, judge ? judge : t1 < tq ? "met" : "NOT met", agree, cuotas.size());
    return identical && cuotas.size() == static_cast<size_t>(setup.requests) ? 0 : 1;
}
