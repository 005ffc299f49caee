// Batches of `veltro quote`, as a payroll shop runs them, against the peers
// they are judged by.
//
//   veltro_batch_bench [--loans N] [--requests N] [--cores N] [--rounds N]
//                      [--bin DIR] [--duckdb DIR] [--smoke]
//
// HOW IT WORKS. The program builds the loans' database, a larger payroll
// of the same loans with the other tables a payroll keeps (about 121 MB
// against 40 at the full size), and two mixes of requests in a temporary
// folder: the benchmark's own, and a floor-heavy one, the same requests
// where a quarter of the loans are raised to the interest floor. Then, round
// after round, on each mix in turn:
//   - `veltro quote` over the mix at 1 job, some job counts between, and
//     --cores jobs (the machine's cores unless told), and at --cores jobs
//     with --no-warnings, so that what the notes cost is measured on both;
//   - the limit loop (veltro_limit_loop) at 1 thread, 8 and --cores;
//   - the DuckDB peer (duckdb_peer.cjs under node), when @duckdb/node-api
//     is installed in the folder --duckdb names;
//   - `veltro quote` at --cores jobs on a copy of the database whose
//     concepts all trace (MSP:Debug=1), with --trace to a file of the
//     folder, and then plain large writes of as many bytes to the folder;
//     the same traced run to a file in memory (/dev/shm) where there is one,
//     which tells the jobs' own cost apart from the disk's;
//   - `veltro quote` at 1 job and at --cores jobs on the larger payroll;
// and once a round, on the benchmark's mix, `veltro quote` at 1 job over the
// same file with a CR alone ending each line (which once took time that
// grew with the square of the rows), `veltro quote` at --cores jobs with and
// without the notes where every loan is raised to the floor, and one
// set-based SQLite query computing the same installments.
// Every command is a whole process, timed from its start to its end with
// its standard input and output on files; its peak memory is its own
// high-water resident size (launcher.h says how it stays its own). The things compared take turns within each
// round, so that a busy spell of the shared machine slows both sides of a
// ratio alike; a figure is the median of its rounds, a ratio the median of
// the rounds' ratios, each with its min-max.
//
// What is not speed must hold in every run: on each mix the command's
// output is the same for every job count, round, with tracing on and on the
// larger payroll, and every peer's CUOTA equals the command's for every
// request. A run where it does not
// exits with status 1. Standard output gets one line per goal; each run's
// own figures go to standard error.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <sqlite3.h>

#include "arguments.h"
#include "bench_data.h"
#include "launcher.h"
#include "results.h"
#include "set_based_query.h"

namespace {

// The command's results without their last column, WARNING: the limit loop
// quotes the requests and gives no notes. A field is found by its
// delimiters outside quotes; the benchmark's rows hold no line ends.
std::string without_warnings(const std::string &results)
{
    std::string out;
    std::size_t line_start = 0;
    while (line_start < results.size()) {
        const std::size_t end = results.find('\n', line_start);
        const std::size_t stop = end == std::string::npos ? results.size() : end;
        std::size_t last_comma = std::string::npos;
        bool quoted = false;
        for (std::size_t i = line_start; i < stop; ++i) {
            if (results[i] == '"') quoted = !quoted;
            else if (results[i] == ',' && !quoted) last_comma = i;
        }
        out.append(results, line_start, (last_comma == std::string::npos ? stop : last_comma) - line_start);
        out += '\n';
        line_start = stop + 1;
    }
    return out;
}

namespace fs = std::filesystem;

struct Setup {
    long loans = 100000;
    long requests = 1000000;
    unsigned cores = 0;  // 0: the machine's
    int rounds = 0;      // 0: the default
    bool smoke = false;
    std::string bin;     // the folder of veltro and veltro_limit_loop
    std::string duckdb;  // the folder whose node_modules holds @duckdb/node-api
    std::string db, big_db, traced_db, requests_csv, requests_db, duck_db, trace, floor_csv;
    std::string memory_trace;  // a trace file in memory, or empty where there is no folder for one
};
Setup setup;

void check(sqlite3 *db, int rc, const char *what)
{
    if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW)
        throw std::runtime_error(std::string(what) + ": " + sqlite3_errmsg(db));
}

struct Database {
    sqlite3 *db = nullptr;
    explicit Database(const std::string &path, int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE)
    {
        if (sqlite3_open_v2(path.c_str(), &db, flags, nullptr) != SQLITE_OK) {
            sqlite3_close(db);
            throw std::runtime_error("cannot open " + path);
        }
    }
    ~Database() { sqlite3_close(db); }
    Database(const Database &) = delete;
    Database &operator=(const Database &) = delete;
    void exec(const std::string &sql, const char *what)
    {
        check(db, sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), what);
    }
};

// ---- The data ----

// The requests twice: as the command's CSV file and as the query's table.
void write_requests()
{
    std::FILE *csv = std::fopen(setup.requests_csv.c_str(), "wb");
    if (!csv) throw std::runtime_error("cannot write " + setup.requests_csv);
    std::fprintf(csv, "%s\n", vbench::requests_header);

    Database d(setup.requests_db);
    d.exec("PRAGMA journal_mode=OFF; PRAGMA synchronous=OFF;"
           "CREATE TABLE REQ(ID INTEGER PRIMARY KEY, EMPLEADO TEXT, N_PRESTAMO TEXT, CONCEPTO TEXT, "
           "F_INICIO TEXT, VALOR REAL, MONTO_BASE REAL, MONTO_DEDUC REAL, PLAZO INTEGER, "
           "AMORTIZACION INTEGER, I REAL, PER_I INTEGER, PER_GR_K INTEGER, CALENDAR TEXT); BEGIN",
           "requests table");
    sqlite3_stmt *ins = nullptr;
    check(d.db,
          sqlite3_prepare_v2(d.db, "INSERT INTO REQ VALUES(?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12,?13,?14)", -1, &ins,
                             nullptr),
          "insert request");
    for (long r = 0; r < setup.requests; ++r) {
        const vbench::Request q = vbench::request_of(vbench::loan_of_request(r, setup.loans));
        const std::string start = vbench::iso_date(q.f_inicio);
        std::fprintf(csv, "%s\n", vbench::request_line(q).c_str());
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
        check(d.db, sqlite3_step(ins), "insert request");
        sqlite3_reset(ins);
    }
    sqlite3_finalize(ins);
    d.exec("COMMIT", "commit requests");
    if (std::fclose(csv) != 0) throw std::runtime_error("cannot write " + setup.requests_csv);
}

// The floor-heavy mix: the same requests, where every fourth loan's
// balance is twenty times its amount, as in a shop whose employees owe
// little against large base amounts, so that the interest floor raises
// their installments (a quarter of the rows, the notes saying so).
bool floor_heavy(long loan) { return loan % 4 == 1; }

// The requests of a mix to `path`: the benchmark's, with the loans that
// `raised` picks given a balance twenty times their amount.
void write_floor_requests(const std::string &path, bool (*raised)(long))
{
    std::FILE *csv = std::fopen(path.c_str(), "wb");
    if (!csv) throw std::runtime_error("cannot write " + path);
    std::fprintf(csv, "%s\n", vbench::requests_header);
    for (long r = 0; r < setup.requests; ++r) {
        const long loan = vbench::loan_of_request(r, setup.loans);
        vbench::Request q = vbench::request_of(loan);
        if (raised(loan)) {
            q.monto_base = 20 * q.valor;
            q.monto_deduc = 0;
        }
        std::fprintf(csv, "%s\n", vbench::request_line(q).c_str());
    }
    if (std::fclose(csv) != 0) throw std::runtime_error("cannot write " + path);
}

// Rows of the command's results whose notes say the floor raised them.
long raised_rows(const std::string &results)
{
    long n = 0;
    for (std::size_t at = 0; (at = results.find("raised to the interest floor", at)) != std::string::npos; ++at) ++n;
    return n;
}

// The same payroll, with every concept asking for a trace.
void write_traced_database()
{
    fs::copy_file(setup.db, setup.traced_db);
    Database d(setup.traced_db);
    d.exec("UPDATE CMP SET CPTO_I = replace(CPTO_I, 'MSP:Debug=0', 'MSP:Debug=1')", "tracing concepts");
}

// A table of the payroll as CSV, every text quoted so that an empty MARCA
// stays an empty text.
void export_table(const std::string &table, const std::string &path)
{
    Database d(setup.db, SQLITE_OPEN_READONLY);
    sqlite3_stmt *s = nullptr;
    check(d.db, sqlite3_prepare_v2(d.db, ("SELECT * FROM " + table).c_str(), -1, &s, nullptr), "export");
    std::ofstream out(path, std::ios::binary);
    const int columns = sqlite3_column_count(s);
    for (int c = 0; c < columns; ++c) out << (c ? "," : "") << sqlite3_column_name(s, c);
    out << '\n';
    int rc;
    while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
        for (int c = 0; c < columns; ++c) {
            if (c) out << ',';
            if (sqlite3_column_type(s, c) == SQLITE_TEXT) {
                std::string text(reinterpret_cast<const char *>(sqlite3_column_text(s, c)));
                if (text.find('"') != std::string::npos) throw std::runtime_error("a quote in " + table);
                out << '"' << text << '"';
            } else {
                char buf[32];
                std::snprintf(buf, sizeof buf, "%.17g", sqlite3_column_double(s, c));
                out << buf;
            }
        }
        out << '\n';
    }
    check(d.db, rc, "export");
    sqlite3_finalize(s);
    if (!out) throw std::runtime_error("cannot write " + path);
}

// ---- Running and timing ----

struct Run {
    bool ran = false;
    int status = -1;
    double seconds = 0;
    double peak_mib = 0;
};

Run run_command(const std::vector<std::string> &args, const std::string &in, const std::string &out)
{
    const vbench::Launched l = vbench::launch(args, in, out);
    return {true, l.status, l.seconds, l.peak_mib};
}

// The set-based query's text, reading the concepts' parameters as the
// DuckDB peer does.
std::string set_based_query()
{
    const std::string piece = std::string(VELTRO_BENCH_SOURCE_DIR) + "/concept_parameters.sql";
    const std::string parameters = vbench::read_file(piece);
    if (parameters.empty()) throw std::runtime_error("cannot read " + piece);
    std::string query = vbench::set_based_query;
    const std::string mark = "{concept_parameters}";
    query.replace(query.find(mark), mark.size(), parameters);
    return query;
}

Run run_set_based_query(const std::string &sql, std::vector<double> &cuotas)
{
    Run r;
    const auto start = std::chrono::steady_clock::now();
    {
        Database d(setup.db, SQLITE_OPEN_READWRITE);
        d.exec("ATTACH '" + setup.requests_db + "' AS R", "attach");
        sqlite3_stmt *q = nullptr;
        check(d.db, sqlite3_prepare_v2(d.db, sql.c_str(), -1, &q, nullptr), "set-based query");
        cuotas.clear();
        int rc;
        while ((rc = sqlite3_step(q)) == SQLITE_ROW) cuotas.push_back(sqlite3_column_double(q, 1));
        check(d.db, rc, "set-based query");
        sqlite3_finalize(q);
    }
    r.ran = true;
    r.status = 0;
    r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return r;
}

// Writes `bytes` bytes to a new file of the folder in writes of 1 MiB, as
// fast as the page cache takes them, and removes it.
Run plain_writes(long long bytes)
{
    const std::string path = (fs::path(setup.db).parent_path() / "plain-writes.bin").string();
    std::vector<char> block(1 << 20, 'x');
    Run r;
    const auto start = std::chrono::steady_clock::now();
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) throw std::runtime_error("cannot write " + path);
    for (long long left = bytes; left > 0;) {
        const ssize_t n = write(fd, block.data(), static_cast<std::size_t>(std::min<long long>(left, 1 << 20)));
        if (n <= 0) throw std::runtime_error("cannot write " + path);
        left -= n;
    }
    if (close(fd) != 0) throw std::runtime_error("cannot write " + path);
    r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    r.ran = true;
    r.status = 0;
    fs::remove(path);
    return r;
}

// ---- Checking the outputs ----

using vbench::read_file;

// The CUOTA column of a results file.
std::vector<double> cuotas_of(const std::string &path) { return vbench::cuotas_of(read_file(path)); }

using vbench::agreeing;

// ---- The figures ----

// One thing measured: its run in every round.
struct Series {
    std::string name;
    std::vector<Run> runs;

    bool complete(int rounds) const
    {
        return static_cast<int>(runs.size()) == rounds &&
               std::all_of(runs.begin(), runs.end(), [](const Run &r) { return r.ran && r.status == 0; });
    }
    vbench::Spread seconds() const
    {
        std::vector<double> v;
        for (const Run &r : runs) v.push_back(r.seconds);
        return vbench::spread(v);
    }
    double peak_mib() const
    {
        double p = 0;
        for (const Run &r : runs) p = std::max(p, r.peak_mib);
        return p;
    }
};

// Round by round, f(a's run, b's run); the median and range of the values.
vbench::Spread per_round(const Series &a, const Series &b, const std::function<double(const Run &, const Run &)> &f)
{
    std::vector<double> v;
    for (std::size_t k = 0; k < a.runs.size() && k < b.runs.size(); ++k) v.push_back(f(a.runs[k], b.runs[k]));
    return vbench::spread(v);
}

std::string seconds_of(const Series &s) { return vbench::figure(s.seconds(), "%.2f", " s"); }

std::string peak_of(const Series &s)
{
    char buf[64];
    std::snprintf(buf, sizeof buf, "peak %.0f MiB", s.peak_mib());
    return buf;
}

vbench::Spread throughput(const Series &s)
{
    std::vector<double> v;
    for (const Run &r : s.runs) v.push_back(static_cast<double>(setup.requests) / r.seconds);
    return vbench::spread(v);
}

std::string verdict(bool met) { return setup.smoke ? "smoke run, sizes too small to judge" : met ? "met" : "NOT met"; }

// The job counts measured on a mix: between 1 and all cores on the
// benchmark's own mix, the counts the goals name on the others.
std::vector<unsigned> job_counts(bool every)
{
    std::vector<unsigned> jobs;
    const std::vector<unsigned> between = setup.smoke ? std::vector<unsigned>{1, 2}
                                          : every     ? std::vector<unsigned>{1, 2, 4, 8, 12}
                                                      : std::vector<unsigned>{1, 8};
    for (unsigned j : between)
        if (j < setup.cores) jobs.push_back(j);
    jobs.push_back(setup.cores);
    return jobs;
}

// Why the DuckDB peer cannot run, or empty when it can.
std::string duckdb_missing()
{
    if (setup.duckdb.empty()) return "no folder for @duckdb/node-api was given (bench/run gives one)";
    if (!fs::exists(fs::path(setup.duckdb) / "node_modules" / "@duckdb" / "node-api"))
        return "@duckdb/node-api is not installed in " + setup.duckdb + " (bench/run installs it)";
    if (std::system("node --version >/dev/null 2>&1") != 0) return "node is not installed";
    return {};
}

// One mix of requests and everything measured on it, round after round.
struct Mix {
    std::string name;  // as the lines say it
    std::string csv;   // its requests
    std::vector<unsigned> jobs;
    std::vector<Series> quote;  // at each of jobs, with the notes
    Series no_warnings;         // all cores
    std::vector<unsigned> threads;  // of the limit loop: 1, 8 and all cores
    std::vector<Series> loop;
    Series duck, traced, traced_in_memory, writes, big_one, big_all;
    std::vector<long long> trace_bytes;
    std::string expected;        // the first run's results
    std::vector<double> cuotas;  // and their CUOTA column
    long raised = -1, loop_agree = -1, duck_agree = -1;
    bool identical = true, notes_keep = true, traced_identical = true, loop_identical = true, big_identical = true;

    const Series *at_jobs(unsigned j) const
    {
        for (std::size_t k = 0; k < jobs.size(); ++k)
            if (jobs[k] == j) return &quote[k];
        return nullptr;
    }
};

Mix make_mix(const std::string &name, const std::string &csv, bool every_job_count)
{
    Mix m;
    m.name = name;
    m.csv = csv;
    m.jobs = job_counts(every_job_count);
    m.quote.resize(m.jobs.size());
    for (unsigned t : {1u, 8u})
        if (t < setup.cores && !(setup.smoke && t == 8)) m.threads.push_back(t);
    m.threads.push_back(setup.cores);
    m.loop.resize(m.threads.size());
    return m;
}

void keep_least(long &least, long agree) { least = least < 0 ? agree : std::min(least, agree); }

void log(int round, const std::string &what, const Run &r)
{
    std::fprintf(stderr, "round %d: %-50s %8.3f s, peak %6.0f MiB, status %d\n", round, what.c_str(), r.seconds,
                 r.peak_mib, r.status);
}

// The programs and files every round runs.
struct Commands {
    std::string veltro, loop, peer_script, no_duckdb;
    std::string out, first_out;
};

// One round of a mix: every command in turn, each output checked.
void run_round(Mix &m, int round, const Commands &c)
{
    const std::string n = std::to_string(setup.cores), tag = " (" + m.name + ")";
    for (std::size_t k = 0; k < m.jobs.size(); ++k) {
        const std::string j = std::to_string(m.jobs[k]);
        m.quote[k].runs.push_back(run_command({c.veltro, "quote", "--db", setup.db, "--jobs", j}, m.csv, c.out));
        log(round, "veltro quote --jobs " + j + tag, m.quote[k].runs.back());
        if (m.expected.empty()) {
            m.expected = read_file(c.out);
            m.cuotas = vbench::cuotas_of(m.expected);
            m.raised = raised_rows(m.expected);
        } else {
            m.identical = m.identical && read_file(c.out) == m.expected;
        }
    }
    const std::string plain = without_warnings(m.expected);
    m.no_warnings.runs.push_back(
        run_command({c.veltro, "quote", "--db", setup.db, "--jobs", n, "--no-warnings"}, m.csv, c.out));
    log(round, "veltro quote --no-warnings" + tag, m.no_warnings.runs.back());
    m.notes_keep = m.notes_keep && read_file(c.out) == plain;
    for (std::size_t k = 0; k < m.threads.size(); ++k) {
        const std::string t = std::to_string(m.threads[k]);
        m.loop[k].runs.push_back(run_command({c.loop, "--db", setup.db, "--threads", t, m.csv}, "/dev/null", c.out));
        log(round, "limit loop --threads " + t + tag, m.loop[k].runs.back());
        const std::string got = read_file(c.out);
        keep_least(m.loop_agree, agreeing(vbench::cuotas_of(got), m.cuotas));
        m.loop_identical = m.loop_identical && got == plain;
    }
    if (c.no_duckdb.empty()) {
        m.duck.runs.push_back(run_command(
            {"node", c.peer_script, setup.duckdb, "quote", setup.duck_db, m.csv, c.out}, "/dev/null", "/dev/null"));
        log(round, "DuckDB peer" + tag, m.duck.runs.back());
        keep_least(m.duck_agree, agreeing(cuotas_of(c.out), m.cuotas));
    }
    fs::remove(setup.trace);
    m.traced.runs.push_back(
        run_command({c.veltro, "quote", "--db", setup.traced_db, "--trace", setup.trace, "--jobs", n}, m.csv, c.out));
    log(round, "veltro quote, tracing on" + tag, m.traced.runs.back());
    m.trace_bytes.push_back(fs::exists(setup.trace) ? static_cast<long long>(fs::file_size(setup.trace)) : 0);
    fs::remove(setup.trace);
    m.traced_identical = m.traced_identical && read_file(c.out) == m.expected;
    m.writes.runs.push_back(plain_writes(m.trace_bytes.back()));
    log(round, "plain writes of as many bytes" + tag, m.writes.runs.back());
    // The same to a file in memory, where there is such a folder: what the
    // jobs' own work costs when the disk is slower than they are.
    if (!setup.memory_trace.empty()) {
        fs::remove(setup.memory_trace);
        m.traced_in_memory.runs.push_back(run_command(
            {c.veltro, "quote", "--db", setup.traced_db, "--trace", setup.memory_trace, "--jobs", n}, m.csv, c.out));
        fs::remove(setup.memory_trace);
        log(round, "veltro quote, tracing on, trace in memory" + tag, m.traced_in_memory.runs.back());
        m.traced_identical = m.traced_identical && read_file(c.out) == m.expected;
    }
    for (Series *s : {&m.big_one, &m.big_all}) {
        const std::string j = s == &m.big_one ? "1" : n;
        s->runs.push_back(run_command({c.veltro, "quote", "--db", setup.big_db, "--jobs", j}, m.csv, c.out));
        log(round, "veltro quote --jobs " + j + ", larger payroll" + tag, s->runs.back());
        m.big_identical = m.big_identical && read_file(c.out) == m.expected;
    }
}

double file_mb(const std::string &path) { return static_cast<double>(fs::file_size(path)) / 1e6; }

auto speedup = [](const Run &a, const Run &b) { return b.seconds / a.seconds; };
auto time_ratio = [](const Run &a, const Run &b) { return a.seconds / b.seconds; };

// The goals' lines of one mix; false when something that is not speed failed.
bool print_mix(const Mix &m, int rounds)
{
    const unsigned n = setup.cores;
    const long rows = static_cast<long>(m.cuotas.size());
    const char *name = m.name.c_str();
    bool complete = std::all_of(m.quote.begin(), m.quote.end(), [&](const Series &s) { return s.complete(rounds); }) &&
                    std::all_of(m.loop.begin(), m.loop.end(), [&](const Series &s) { return s.complete(rounds); });
    if (!complete || !m.traced.complete(rounds) || !m.no_warnings.complete(rounds)) {
        std::printf("%s: not measured: a command failed (see its standard error)\n", name);
        return false;
    }
    std::printf("%s: %ld of %ld rows raised to the interest floor\n", name, m.raised, setup.requests);
    const Series &one = m.quote.front(), &all = m.quote.back();
    std::printf("  %5s  %-36s  %-22s  %s\n", "jobs", "requests/s", "against --jobs 1", "peak");
    for (std::size_t k = 0; k < m.jobs.size(); ++k)
        std::printf("  %5u  %-36s  %-22s  %.0f MiB\n", m.jobs[k], vbench::figure(throughput(m.quote[k]), nullptr).c_str(),
                    vbench::figure(per_round(m.quote[k], one, speedup), "%.2f", "x").c_str(), m.quote[k].peak_mib());

    const vbench::Spread notes = per_round(all, m.no_warnings, time_ratio);
    std::printf("notes (%s): veltro quote --jobs %u with WARNING %s against --no-warnings %s: %s; goal at most "
                "1.05x: %s; results %s with and without notes\n",
                name, n, seconds_of(all).c_str(), seconds_of(m.no_warnings).c_str(),
                vbench::figure(notes, "%.3f", "x").c_str(), verdict(notes.median <= 1.05).c_str(),
                m.notes_keep ? "identical" : "DIFFERENT");

    for (std::size_t k = 0; k < m.threads.size(); ++k) {
        const unsigned t = m.threads[k];
        const Series *q = m.at_jobs(t);
        if (!q) continue;
        const vbench::Spread near = per_round(*q, m.loop[k], time_ratio);
        std::printf("limit loop, %u job(s) (%s): veltro quote --jobs %u %s, %s, against the loop on %u thread(s) %s, "
                    "%s: %s; goal at most 1.20x: %s\n",
                    t, name, t, seconds_of(*q).c_str(), peak_of(*q).c_str(), t, seconds_of(m.loop[k]).c_str(),
                    peak_of(m.loop[k]).c_str(), vbench::figure(near, "%.2f", "x").c_str(),
                    verdict(near.median <= 1.20).c_str());
    }
    std::printf("limit loop (%s): the loop's CUOTA equals the command's on %ld of %ld requests, its output %s\n", name,
                m.loop_agree, rows, m.loop_identical ? "identical" : "DIFFERENT");

    // The command's scaling from 1 job to all cores, against the loop's own
    // in the same rounds.
    const vbench::Spread scale = per_round(all, one, speedup),
                         loop_scale = per_round(m.loop.back(), m.loop.front(), speedup);
    std::vector<double> relative;
    for (int k = 0; k < rounds; ++k)
        relative.push_back(speedup(all.runs[k], one.runs[k]) / speedup(m.loop.back().runs[k], m.loop.front().runs[k]));
    std::printf("scaling (%s): veltro quote --jobs %u gives %s the throughput of --jobs 1 (%s, %s, against %s, %s); "
                "the limit loop on %u threads gives %s that of 1 thread; the command's scaling is %s of the loop's; "
                "goal at least 0.85 of the loop's: %s; output %s for every job count and round (%ld rows)\n",
                name, n, vbench::figure(scale, "%.2f", "x").c_str(),
                vbench::figure(throughput(all), nullptr, " requests/s").c_str(), peak_of(all).c_str(),
                vbench::figure(throughput(one), nullptr).c_str(), peak_of(one).c_str(), n,
                vbench::figure(loop_scale, "%.2f", "x").c_str(), vbench::figure(vbench::spread(relative), "%.2f").c_str(), verdict(vbench::median(relative) >= 0.85).c_str(),
                m.identical ? "identical" : "DIFFERENT", rows);

    bool agree = m.loop_agree == rows && m.loop_identical;
    if (!m.duck.runs.empty()) {
        if (!m.duck.complete(rounds)) {
            std::printf("DuckDB (%s): not measured: the peer failed (see its standard error)\n", name);
            agree = false;
        } else {
            const vbench::Spread ahead = per_round(all, m.duck, time_ratio);
            std::printf("DuckDB (%s): veltro quote --jobs %u %s, %s, against DuckDB's whole process on all threads "
                        "%s, %s: %s; goal at most 0.40x: %s; DuckDB's CUOTA equals the command's on %ld of %ld "
                        "requests\n",
                        name, n, seconds_of(all).c_str(), peak_of(all).c_str(), seconds_of(m.duck).c_str(),
                        peak_of(m.duck).c_str(), vbench::figure(ahead, "%.2f", "x").c_str(),
                        verdict(ahead.median <= 0.40).c_str(), m.duck_agree, rows);
            agree = agree && m.duck_agree == rows;
        }
    }

    const vbench::Spread kept = per_round(m.traced, all, speedup);
    std::vector<double> trace_rate, disk_rate;
    for (std::size_t k = 0; k < m.trace_bytes.size(); ++k) {
        trace_rate.push_back(static_cast<double>(m.trace_bytes[k]) / m.traced.runs[k].seconds / 1e6);
        disk_rate.push_back(static_cast<double>(m.trace_bytes[k]) / m.writes.runs[k].seconds / 1e6);
    }
    const double trace_size = vbench::median(std::vector<double>(m.trace_bytes.begin(), m.trace_bytes.end()));
    std::string in_memory;
    if (m.traced_in_memory.complete(rounds))
        in_memory = "; to a file in memory (/dev/shm) " +
                    vbench::figure(throughput(m.traced_in_memory), nullptr, " requests/s") + ", " +
                    vbench::figure(per_round(m.traced_in_memory, all, speedup), "%.3f", "x") + " of tracing off";
    std::printf("tracing on (%s): every request traced, --trace to a file, %u jobs: %s, %s, against %s with tracing "
                "off: %s; goal at least 0.60x: %s; %.0f MB of trace (%.0f bytes a request) at %s, where plain 1 MiB "
                "writes of as many bytes to the same folder go at %s%s; output %s to tracing off\n",
                name, n, vbench::figure(throughput(m.traced), nullptr, " requests/s").c_str(), peak_of(m.traced).c_str(),
                vbench::figure(throughput(all), nullptr).c_str(), vbench::figure(kept, "%.3f", "x").c_str(),
                verdict(kept.median >= 0.60).c_str(), trace_size / 1e6,
                trace_size / static_cast<double>(setup.requests),
                vbench::figure(vbench::spread(trace_rate), "%.0f", " MB/s").c_str(),
                vbench::figure(vbench::spread(disk_rate), "%.0f", " MB/s").c_str(), in_memory.c_str(),
                m.traced_identical ? "identical" : "DIFFERENT");

    if (m.big_one.complete(rounds) && m.big_all.complete(rounds)) {
        const vbench::Spread at_one = per_round(m.big_one, one, time_ratio), at_all = per_round(m.big_all, all, time_ratio);
        std::printf("larger payroll (%s): a file of %.0f MB (other tables beside CMP and LIB) against the %.0f MB one: "
                    "at 1 job %s against %s: %s; at %u jobs %s against %s: %s; goal at most 1.20x at both: %s; "
                    "output %s\n",
                    name, file_mb(setup.big_db), file_mb(setup.db), seconds_of(m.big_one).c_str(),
                    seconds_of(one).c_str(), vbench::figure(at_one, "%.2f", "x").c_str(), n,
                    seconds_of(m.big_all).c_str(), seconds_of(all).c_str(), vbench::figure(at_all, "%.2f", "x").c_str(),
                    verdict(at_one.median <= 1.20 && at_all.median <= 1.20).c_str(),
                    m.big_identical ? "identical" : "DIFFERENT");
    } else {
        std::printf("larger payroll (%s): not measured: a command failed (see its standard error)\n", name);
        return false;
    }
    return agree && m.identical && m.notes_keep && m.traced_identical && m.big_identical && rows == setup.requests;
}

int measure()
{
    Commands c;
    c.veltro = setup.bin + "/veltro";
    c.loop = setup.bin + "/veltro_limit_loop";
    for (const std::string &p : {c.veltro, c.loop})
        if (access(p.c_str(), X_OK) != 0) {
            std::printf("batch: not measured: %s was not found\n", p.c_str());
            return 1;
        }
    const vbench::Folder folder;
    setup.db = folder.file("payroll.db");
    setup.big_db = folder.file("payroll-large.db");
    setup.traced_db = folder.file("traced.db");
    setup.requests_csv = folder.file("requests.csv");
    setup.requests_db = folder.file("requests.db");
    setup.duck_db = folder.file("payroll.duckdb");
    setup.trace = folder.file("trace.txt");
    setup.floor_csv = folder.file("requests-floor.csv");
    // Room for two traces, lest the run fill the memory of a shared machine.
    {
        std::error_code ec;
        const fs::space_info shm = fs::space("/dev/shm", ec);
        if (!ec && shm.available / 2 > static_cast<std::uintmax_t>(setup.requests) * 1500)
            setup.memory_trace = "/dev/shm/" + folder.path().filename().string() + "-trace.txt";
    }
    std::fprintf(stderr, "building %ld loans and %ld requests in %s\n", setup.loans, setup.requests,
                 folder.path().c_str());
    vbench::build_database(setup.db, setup.loans);
    vbench::build_database(setup.big_db, setup.loans, true);
    write_requests();
    write_floor_requests(setup.floor_csv, floor_heavy);
    // For the notes alone: every loan raised to the floor.
    const std::string all_floor_csv = folder.file("requests-all-floor.csv");
    write_floor_requests(all_floor_csv, [](long) { return true; });
    write_traced_database();
    const std::string set_based_sql = set_based_query();

    c.peer_script = std::string(VELTRO_BENCH_SOURCE_DIR) + "/duckdb_peer.cjs";
    c.no_duckdb = duckdb_missing();
    if (c.no_duckdb.empty()) {
        // DuckDB's own copy of the tables, made once and not timed.
        export_table("CMP", folder.file("cmp.csv"));
        export_table("LIB", folder.file("lib.csv"));
        const Run load = run_command({"node", c.peer_script, setup.duckdb, "load", setup.duck_db,
                                      folder.file("cmp.csv"), folder.file("lib.csv")},
                                     "/dev/null", "/dev/null");
        if (load.status != 0)
            c.no_duckdb = "loading the tables into DuckDB failed (status " + std::to_string(load.status) + ")";
    }
    c.out = folder.file("out.csv");

    const int rounds = setup.rounds > 0 ? setup.rounds : setup.smoke ? 1 : 3;
    std::vector<Mix> mixes;
    mixes.push_back(make_mix("benchmark mix", setup.requests_csv, true));
    mixes.push_back(make_mix("floor-heavy mix", setup.floor_csv, false));
    Mix &plain = mixes.front();
    // The same requests with a CR alone ending each line.
    const std::string requests_cr = folder.file("requests-cr.csv");
    {
        std::string text = read_file(setup.requests_csv);
        std::replace(text.begin(), text.end(), '\n', '\r');
        std::ofstream(requests_cr, std::ios::binary) << text;
    }
    Series cr{"CR line ends", {}}, query{"set-based query", {}};
    bool cr_identical = true;
    long query_agree = -1;
    // The notes where every row has one to say.
    Series all_floor{"every loan raised", {}}, all_floor_off{"every loan raised, --no-warnings", {}};
    bool all_floor_keep = true;
    long all_floor_raised = -1;

    for (int round = 1; round <= rounds; ++round) {
        for (Mix &m : mixes) run_round(m, round, c);
        cr.runs.push_back(run_command({c.veltro, "quote", "--db", setup.db, "--jobs", "1"}, requests_cr, c.out));
        log(round, "veltro quote --jobs 1, CR line ends", cr.runs.back());
        cr_identical = cr_identical && read_file(c.out) == plain.expected;
        const std::string n = std::to_string(setup.cores);
        all_floor.runs.push_back(run_command({c.veltro, "quote", "--db", setup.db, "--jobs", n}, all_floor_csv, c.out));
        log(round, "veltro quote, every loan raised to the floor", all_floor.runs.back());
        const std::string with_notes = read_file(c.out);
        all_floor_raised = raised_rows(with_notes);
        all_floor_off.runs.push_back(
            run_command({c.veltro, "quote", "--db", setup.db, "--jobs", n, "--no-warnings"}, all_floor_csv, c.out));
        log(round, "veltro quote, every loan raised, --no-warnings", all_floor_off.runs.back());
        all_floor_keep = all_floor_keep && read_file(c.out) == without_warnings(with_notes);
        std::vector<double> q;
        query.runs.push_back(run_set_based_query(set_based_sql, q));
        log(round, "set-based SQLite query", query.runs.back());
        keep_least(query_agree, agreeing(q, plain.cuotas));
    }

    // ---- The lines ----
    std::printf("batch: %ld requests against %ld loans with %d scheduled payments each; medians of %d interleaved "
                "round(s), min-max in brackets\n",
                setup.requests, setup.loans, vbench::payments_per_loan, rounds);
    if (!c.no_duckdb.empty()) std::printf("DuckDB: not measured: %s\n", c.no_duckdb.c_str());
    bool ok = true;
    for (const Mix &m : mixes) ok = print_mix(m, rounds) && ok;
    if (!plain.quote.front().complete(rounds)) return 1;
    const Series &one = plain.quote.front();
    if (all_floor.complete(rounds) && all_floor_off.complete(rounds)) {
        const vbench::Spread notes = per_round(all_floor, all_floor_off, time_ratio);
        std::printf("notes (every loan raised to the floor, %ld of %ld rows): veltro quote --jobs %u with WARNING %s "
                    "against --no-warnings %s: %s; goal at most 1.05x: %s; results %s with and without notes\n",
                    all_floor_raised, setup.requests, setup.cores, seconds_of(all_floor).c_str(),
                    seconds_of(all_floor_off).c_str(), vbench::figure(notes, "%.3f", "x").c_str(),
                    verdict(notes.median <= 1.05).c_str(), all_floor_keep ? "identical" : "DIFFERENT");
    } else {
        std::printf("notes (every loan raised to the floor): not measured: a command failed (see its standard error)\n");
        ok = false;
    }
    ok = ok && all_floor_keep;
    if (cr.complete(rounds)) {
        const vbench::Spread crlf = per_round(cr, one, time_ratio);
        std::printf("CR line ends: veltro quote --jobs 1 on the requests with a CR alone ending each line %s, against "
                    "%s with LF: %s; output %s\n",
                    seconds_of(cr).c_str(), seconds_of(one).c_str(), vbench::figure(crlf, "%.2f", "x").c_str(),
                    cr_identical ? "identical" : "DIFFERENT");
    }
    const vbench::Spread set = per_round(one, query, time_ratio);
    std::printf("set-based SQLite query: veltro quote --jobs 1 %s, %s, against one set-based query %s: %s; goal "
                "below 1x: %s; the query's CUOTA equals the command's on %ld of %ld requests\n",
                seconds_of(one).c_str(), peak_of(one).c_str(), seconds_of(query).c_str(),
                vbench::figure(set, "%.2f", "x").c_str(), verdict(set.median < 1).c_str(), query_agree,
                static_cast<long>(plain.cuotas.size()));
    return ok && cr_identical && cr.complete(rounds) && query_agree == static_cast<long>(plain.cuotas.size()) ? 0 : 1;
}

}  // namespace

int main(int argc, char **argv)
{
    CLI::App app{"Batches of veltro quote against the peers they are judged by.", "veltro_batch_bench"};
    vbench::add_common_options(app, setup.loans, "100000; 2000 with --smoke", setup.smoke);
    app.add_option("--requests", setup.requests, "requests in the batch (default 1000000; 20000 with --smoke)");
    app.add_option("--cores", setup.cores, "jobs of the runs on all cores (default: the machine's cores)");
    app.add_option("--rounds", setup.rounds, "rounds (default 3; 1 with --smoke)");
    app.add_option("--bin", setup.bin, "the folder of veltro and veltro_limit_loop (default: this program's)");
    app.add_option("--duckdb", setup.duckdb, "the folder whose node_modules holds @duckdb/node-api");
    if (std::optional<int> status = vbench::parse_arguments(app, argc, argv)) return *status;
    if (setup.smoke) {
        if (setup.loans == 100000) setup.loans = 2000;
        if (setup.requests == 1000000) setup.requests = 20000;
    }
    if (setup.cores == 0) setup.cores = std::max(1u, std::thread::hardware_concurrency());
    if (setup.bin.empty()) setup.bin = fs::canonical("/proc/self/exe").parent_path().string();
    try {
        // Before anything large is held: the commands' peaks must be their own.
        const vbench::Launcher launcher;
        return measure();
    } catch (const std::exception &e) {
        std::printf("batch: not measured: %s\n", e.what());
        return 1;
    }
}
