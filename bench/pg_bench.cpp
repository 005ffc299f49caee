// Batches on PostgreSQL against the same batches on SQLite, and against the
// best one-statement set-based query on the same server.
//
// The program builds the benchmarks' payroll (bench_data.h) in a SQLite file
// and copies it, row for row, into a database of its own on the server that
// VELTRO_TEST_PG_URI names (scripts/with-postgres sets it), with a table of
// the same requests for the set-based query (pg_set_based_query.h). Then,
// round after round, it runs in turns: `veltro quote` (which announces each
// batch's loans to the file layer) at one job and at many on each database,
// and the query. Each run is timed from
// start to end: the command's whole process, reading and writing included;
// for the query, from connecting to its last row.
//
//   veltro_pg_bench [--loans N] [--requests N] [--jobs N] [--rounds N] [--smoke] [--deployment]
//
// With --deployment it measures instead the deployment that the
// environment describes against a direct connection to one server, in the
// same rounds, at one job and at many: a pooler (VELTRO_TEST_PG_POOL_URI, as
// scripts/with-pgbouncer sets it), a hot standby (VELTRO_TEST_PG_STANDBY_URI)
// or LIB split across shards (VELTRO_TEST_PG_SHARD_URIS, whose database is
// made by VELTRO_TEST_PG_MAKE_SHARDED), as scripts/with-pg-deployment sets
// them.
//
// Prints one line per goal: medians of the rounds, and the range of each
// figure and ratio over them. Exits 0 when every output is identical and the
// query agrees on every installment in every round, 1 when not or when a run
// failed, 77 without a server. VELTRO_BENCH_KEEP=1 keeps
// the files and the database.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <libpq-fe.h>
#include <sqlite3.h>

#include <veltro/dalvora.h>

#include "arguments.h"
#include "bench_data.h"
#include "launcher.h"
#include "pg_set_based_query.h"
#include "results.h"

namespace {

struct Setup {
    long loans = 100000, requests = 200000;
    unsigned jobs = 8;
    int rounds = 3;
    bool smoke = false, deployment = false;
    std::string bin, sqlite, pg, server, requests_csv, dbname;
};
Setup setup;

struct Pg {
    PGconn *c;
    explicit Pg(const std::string &uri)
    {
        const char *k[] = {"dbname", nullptr}, *v[] = {uri.c_str(), nullptr};
        c = PQconnectdbParams(k, v, 1);
        if (PQstatus(c) != CONNECTION_OK) throw std::runtime_error(std::string("cannot connect: ") + PQerrorMessage(c));
        PQsetNoticeProcessor(c, [](void *, const char *) {}, nullptr);
    }
    ~Pg() { PQfinish(c); }
    void exec(const std::string &sql) const
    {
        PGresult *r = PQexec(c, sql.c_str());
        const ExecStatusType st = PQresultStatus(r);
        std::string m = PQresultErrorMessage(r);
        PQclear(r);
        if (st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK) throw std::runtime_error(m + " in: " + sql.substr(0, 80));
    }
    // Sends `rows`, lines of COPY's text form, into `table`.
    void copy(const std::string &table, const std::string &rows) const
    {
        PGresult *r = PQexec(c, ("COPY " + table + " FROM STDIN").c_str());
        const bool in = PQresultStatus(r) == PGRES_COPY_IN;
        PQclear(r);
        if (!in || PQputCopyData(c, rows.data(), static_cast<int>(rows.size())) != 1 || PQputCopyEnd(c, nullptr) != 1)
            throw std::runtime_error(std::string("copy failed: ") + PQerrorMessage(c));
        r = PQgetResult(c);
        const bool ok = PQresultStatus(r) == PGRES_COMMAND_OK;
        std::string m = PQresultErrorMessage(r);
        PQclear(r);
        while ((r = PQgetResult(c))) PQclear(r);
        if (!ok) throw std::runtime_error("copy into " + table + " failed: " + m);
    }
};

std::string with_dbname(const std::string &uri, const std::string &dbname)
{
    return uri + (uri.find('?') == std::string::npos ? "?" : "&") + "dbname=" + dbname;
}

// The SQLite payroll, copied into the server's database `target` as it stands.
void copy_payroll(const std::string &target)
{
    if (dalvora_create_database(target.c_str()) != DALVORA_OK) throw std::runtime_error(dalvora_message());
    sqlite3 *db = nullptr;
    if (sqlite3_open_v2(setup.sqlite.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK)
        throw std::runtime_error("cannot open " + setup.sqlite);
    Pg pg(target);
    for (const char *table : {"CMP", "LIB"}) {
        const std::string sql = std::string("SELECT * FROM ") + table;
        sqlite3_stmt *st = nullptr;
        sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr);
        std::string rows;
        while (sqlite3_step(st) == SQLITE_ROW) {
            for (int i = 0; i < sqlite3_column_count(st); ++i) {
                // The values hold no tab, line end or backslash.
                if (i) rows += '\t';
                if (sqlite3_column_type(st, i) == SQLITE_FLOAT) {
                    char v[40];
                    std::snprintf(v, sizeof v, "%.17g", sqlite3_column_double(st, i));
                    rows += v;
                } else {
                    rows += reinterpret_cast<const char *>(sqlite3_column_text(st, i));
                }
            }
            rows += '\n';
        }
        sqlite3_finalize(st);
        pg.copy(table, rows);
    }
    sqlite3_close(db);
}

// The requests twice: as the command's CSV file and as the query's table.
void write_requests()
{
    std::FILE *csv = std::fopen(setup.requests_csv.c_str(), "wb");
    if (!csv) throw std::runtime_error("cannot write " + setup.requests_csv);
    std::fprintf(csv, "%s\n", vbench::requests_header);
    std::string rows;
    for (long r = 0; r < setup.requests; ++r) {
        const std::string line = vbench::request_line(vbench::request_of(vbench::loan_of_request(r, setup.loans)));
        std::fprintf(csv, "%s\n", line.c_str());
        rows += std::to_string(r) + '\t' + line + '\n';
    }
    if (std::fclose(csv) != 0) throw std::runtime_error("cannot write " + setup.requests_csv);
    std::replace(rows.begin(), rows.end(), ',', '\t');
    Pg pg(setup.pg);
    pg.exec("CREATE TABLE REQ(ID BIGINT PRIMARY KEY, EMPLEADO TEXT, N_PRESTAMO TEXT, CONCEPTO TEXT, F_INICIO DATE, "
            "VALOR FLOAT8, MONTO_BASE FLOAT8, MONTO_DEDUC FLOAT8, PLAZO INTEGER, AMORTIZACION INTEGER, I FLOAT8, "
            "PER_I INTEGER, PER_GR_K INTEGER, CALENDAR TEXT)");
    pg.copy("REQ", rows);
    // As a shop's server would have them: statistics, and the visibility
    // that lets an index answer alone.
    pg.exec("VACUUM ANALYZE");
}

// Runs a program with the requests file as its standard input and `out` as
// its standard output; its time in seconds, or a negative one when it failed.
double run_program(const std::vector<std::string> &args, const std::string &out)
{
    const vbench::Launched l = vbench::launch(args, setup.requests_csv, out);
    return l.status == 0 ? l.seconds : -1;
}

// The query's installments, and its time from connecting to its last row.
double run_query(std::vector<double> &cuotas)
{
    const auto start = std::chrono::steady_clock::now();
    Pg pg(setup.pg + "&options=-c%20work_mem%3D" + vbench::pg_set_based_work_mem);
    PGresult *r = PQexec(pg.c, vbench::pg_set_based_query);
    if (PQresultStatus(r) != PGRES_TUPLES_OK) {
        std::string m = PQresultErrorMessage(r);
        PQclear(r);
        throw std::runtime_error("the set-based query failed: " + m);
    }
    cuotas.clear();
    for (int i = 0; i < PQntuples(r); ++i) cuotas.push_back(std::strtod(PQgetvalue(r, i, 1), nullptr));
    PQclear(r);
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The deployment the environment describes: its name, the goal (its speed
// against a direct connection's, at least), and the target the runs use.
struct Deployment {
    std::string name;
    double goal = 0;
    std::string target;
};

std::vector<std::string> lines_of(const std::string &text)
{
    std::vector<std::string> out;
    size_t start = 0;
    for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) out.push_back(text.substr(start, nl - start));
    if (start < text.size()) out.push_back(text.substr(start));
    return out;
}

// Makes the deployment's database beside the direct one (built already).
Deployment make_deployment()
{
    Deployment d;
    if (const char *pool = std::getenv("VELTRO_TEST_PG_POOL_URI"); pool && *pool) {
        d.name = "a pooler in transaction mode";
        d.goal = 0.8;
        d.target = with_dbname(pool, setup.dbname);
    } else if (const char *standby = std::getenv("VELTRO_TEST_PG_STANDBY_URI"); standby && *standby) {
        d.name = "a hot standby";
        d.goal = 0.9;
        d.target = with_dbname(standby, setup.dbname);
        // Once the standby has replayed the payroll.
        Pg primary(setup.pg), replica(d.target);
        PGresult *r = PQexec(primary.c, "SELECT pg_current_wal_lsn()");
        const std::string lsn = PQresultStatus(r) == PGRES_TUPLES_OK ? PQgetvalue(r, 0, 0) : "0/0";
        PQclear(r);
        for (int i = 0;; ++i) {
            r = PQexec(replica.c, ("SELECT pg_last_wal_replay_lsn() >= '" + lsn + "'").c_str());
            const bool caught_up = PQresultStatus(r) == PGRES_TUPLES_OK && std::strcmp(PQgetvalue(r, 0, 0), "t") == 0;
            PQclear(r);
            if (caught_up) break;
            if (i == 6000) throw std::runtime_error("the standby did not catch up");
            usleep(10000);
        }
    } else if (const char *shards = std::getenv("VELTRO_TEST_PG_SHARD_URIS"); shards && *shards) {
        d.name = "LIB across two shards";
        d.goal = 0.3;
        const std::string name = setup.dbname + "_shards";
        const char *maker = std::getenv("VELTRO_TEST_PG_MAKE_SHARDED");
        if (!maker || std::system((std::string(maker) + " " + name).c_str()) != 0)
            throw std::runtime_error("the sharded database could not be made (VELTRO_TEST_PG_MAKE_SHARDED)");
        d.target = with_dbname(setup.server, name);
        copy_payroll(d.target);
        Pg(d.target).exec("ANALYZE");
        for (const std::string &shard : lines_of(shards)) Pg(with_dbname(shard, name)).exec("VACUUM ANALYZE");
    } else {
        throw std::runtime_error("--deployment: the environment names no deployment (run under scripts/with-pgbouncer "
                                 "or scripts/with-pg-deployment)");
    }
    return d;
}

std::vector<double> ratios(const std::vector<double> &a, const std::vector<double> &b)
{
    std::vector<double> r;
    for (size_t i = 0; i < a.size() && i < b.size(); ++i) r.push_back(a[i] / b[i]);
    return r;
}

// "median unit [min–max]" of some values, each times `scale`.
std::string bracketed(const std::vector<double> &values, double scale, const char *format, const char *unit)
{
    const vbench::Spread s = vbench::spread(values);
    auto text = [&](double v) {
        char buf[48];
        std::snprintf(buf, sizeof buf, format, v * scale);
        return std::string(buf);
    };
    return text(s.median) + unit + " [" + text(s.min) + "–" + text(s.max) + "]";
}

// "12.3 µs [12.1–12.9]" per request, from run times in seconds.
std::string per_request(const std::vector<double> &seconds)
{
    return bracketed(seconds, 1e6 / static_cast<double>(setup.requests), "%.1f", " µs");
}

std::string in_seconds(const std::vector<double> &seconds) { return bracketed(seconds, 1, "%.2f", " s"); }

std::string ratio_text(const std::vector<double> &r) { return bracketed(r, 1, "%.2f", ""); }

struct Done {};

// One round of the commands compared, each run in its turn: its time is
// kept under its name, and whether its results are the first run's.
using Runs = std::vector<std::pair<std::string, std::vector<std::string>>>;
void run_in_turn(int round, const Runs &runs, const vbench::Folder &folder,
                 std::map<std::string, std::vector<double>> &seconds, std::string &first, bool &identical)
{
    for (const auto &[name, args] : runs) {
        const std::string out = folder.file("out.csv");
        const double s = run_program(args, out);
        std::fprintf(stderr, "round %d: %-24s %8.3f s\n", round, name.c_str(), s);
        if (s < 0) throw std::runtime_error(name + " failed");
        seconds[name].push_back(s);
        const std::string results = vbench::read_file(out);
        if (first.empty()) first = results;
        identical = identical && results == first;
    }
}

// The deployment's runs and the direct ones, taking turns in each round, at
// one job and at many; one line per job count: the speed of the deployment
// as a ratio to the direct connection's. 0 when every output is the same.
int measure_deployment(const std::string &veltro, const vbench::Folder &folder)
{
    const Deployment d = make_deployment();
    const std::string many = std::to_string(setup.jobs);
    const Runs runs = {
        {"direct 1", {veltro, "quote", "--db", setup.pg, "--jobs", "1"}},
        {"deployed 1", {veltro, "quote", "--db", d.target, "--jobs", "1"}},
        {"direct many", {veltro, "quote", "--db", setup.pg, "--jobs", many}},
        {"deployed many", {veltro, "quote", "--db", d.target, "--jobs", many}},
    };
    std::map<std::string, std::vector<double>> seconds;
    bool identical = true;
    std::string first;
    for (int round = 1; round <= setup.rounds; ++round) {
        run_in_turn(round, runs, folder, seconds, first, identical);
    }
    const char *judge = setup.smoke ? "smoke run, sizes too small to judge" : nullptr;
    std::printf("PostgreSQL with %s (%ld requests, %ld loans, %d rounds taking turns; medians, [min–max]):\n",
                d.name.c_str(), setup.requests, setup.loans, setup.rounds);
    for (const char *jobs : {"1", "many"}) {
        const std::string j = jobs;
        const auto speed = ratios(seconds["direct " + j], seconds["deployed " + j]);
        const bool met = vbench::spread(speed).median >= d.goal;
        std::printf("goal, %s against a direct connection at %s job(s) (speed at least %.1f×): %s against %s, "
                    "speed %s: %s\n",
                    d.name.c_str(), j == "1" ? "1" : many.c_str(), d.goal, in_seconds(seconds["deployed " + j]).c_str(),
                    in_seconds(seconds["direct " + j]).c_str(), ratio_text(speed).c_str(),
                    judge ? judge : met ? "met" : "NOT met");
    }
    std::printf("output: %s through %s and directly, at 1 and %u jobs\n", identical ? "identical" : "DIFFERENT",
                d.name.c_str(), setup.jobs);
    return identical ? 0 : 1;
}

}  // namespace

int main(int argc, char **argv)
{
    CLI::App app{"Batches on PostgreSQL against the same batches on SQLite, and against the best set-based query.",
                 "veltro_pg_bench"};
    vbench::add_common_options(app, setup.loans, "100000; at most 2000 with --smoke", setup.smoke);
    app.add_option("--requests", setup.requests, "requests in the batch (default 200000)");
    app.add_option("--jobs", setup.jobs, "jobs of the runs on many (default 8)");
    app.add_option("--rounds", setup.rounds, "rounds (default 3)");
    app.add_flag("--deployment", setup.deployment,
                 "measure the deployment the environment describes against a direct connection instead");
    if (std::optional<int> status = vbench::parse_arguments(app, argc, argv)) return *status;
    if (setup.smoke) {
        setup.loans = std::min(setup.loans, 2000L);
        setup.requests = std::min(setup.requests, 5000L);
        setup.rounds = 1;
    }
    const char *server = std::getenv("VELTRO_TEST_PG_URI");
    if (!server || !*server) {
        std::printf("PostgreSQL goals: not measured: VELTRO_TEST_PG_URI names no server (run under scripts/with-postgres)\n");
        return 77;
    }
    setup.server = server;
    setup.bin = std::filesystem::canonical("/proc/self/exe").parent_path().string();
    const std::string veltro = setup.bin + "/veltro";
    if (access(veltro.c_str(), X_OK) != 0) {
        std::printf("PostgreSQL goals: not measured: %s was not found\n", veltro.c_str());
        return 1;
    }

    // The commands start from a small process of their own, as in the batch
    // benchmark (launcher.h).
    std::optional<vbench::Launcher> launcher;
    try {
        launcher.emplace();
    } catch (const std::exception &e) {
        std::printf("PostgreSQL goals: not measured: %s\n", e.what());
        return 1;
    }
    const vbench::Folder folder;
    setup.sqlite = folder.file("payroll.db");
    setup.requests_csv = folder.file("requests.csv");
    setup.dbname = "veltro_bench_" + std::to_string(getpid());
    setup.pg = with_dbname(setup.server, setup.dbname);
    int status = 0;
    try {
        std::fprintf(stderr, "building %ld loans and %ld requests in %s and in database %s\n", setup.loans,
                     setup.requests, folder.path().c_str(), setup.dbname.c_str());
        vbench::build_database(setup.sqlite, setup.loans);
        Pg(setup.server).exec("CREATE DATABASE " + setup.dbname);
        copy_payroll(setup.pg);
        write_requests();
        if (setup.deployment) {
            status = measure_deployment(veltro, folder);
            throw Done();
        }

        // The runs, by name; each round runs every one in turn.
        const std::string many = std::to_string(setup.jobs);
        const Runs runs = {
            {"command SQLite 1", {veltro, "quote", "--db", setup.sqlite, "--jobs", "1"}},
            {"command PostgreSQL 1", {veltro, "quote", "--db", setup.pg, "--jobs", "1"}},
            {"command SQLite many", {veltro, "quote", "--db", setup.sqlite, "--jobs", many}},
            {"command PostgreSQL many", {veltro, "quote", "--db", setup.pg, "--jobs", many}},
        };
        std::map<std::string, std::vector<double>> seconds;
        std::vector<std::vector<double>> query_cuotas;  // each round's
        bool identical = true;
        std::string first;
        for (int round = 1; round <= setup.rounds; ++round) {
            run_in_turn(round, runs, folder, seconds, first, identical);
            seconds["query"].push_back(run_query(query_cuotas.emplace_back()));
            std::fprintf(stderr, "round %d: %-24s %8.3f s\n", round, "set-based query", seconds["query"].back());
        }
        // The query's agreement is that of its worst round.
        const std::vector<double> cuotas = vbench::cuotas_of(first);
        long agree = static_cast<long>(cuotas.size());
        for (const std::vector<double> &q : query_cuotas) agree = std::min(agree, vbench::agreeing(cuotas, q));

        const char *judge = setup.smoke ? "smoke run, sizes too small to judge" : nullptr;
        auto verdict = [&](bool met) { return judge ? judge : met ? "met" : "NOT met"; };
        const auto c1 = ratios(seconds["command PostgreSQL 1"], seconds["command SQLite 1"]);
        const auto cn = ratios(seconds["command PostgreSQL many"], seconds["query"]);
        std::printf("PostgreSQL (%ld requests, %ld loans, %d rounds taking turns; medians, [min–max] over the rounds):\n",
                    setup.requests, setup.loans, setup.rounds);
        std::printf("goal 1, per request at --jobs 1 against SQLite (at most 3 times): veltro quote %s against %s, "
                    "ratio %s: %s\n",
                    per_request(seconds["command PostgreSQL 1"]).c_str(), per_request(seconds["command SQLite 1"]).c_str(),
                    ratio_text(c1).c_str(), verdict(vbench::spread(c1).median <= 3));
        std::printf("goal 2, %u jobs against the set-based query on the same server (at least as fast): veltro quote "
                    "%s, the query %s, ratio %s: %s\n",
                    setup.jobs, in_seconds(seconds["command PostgreSQL many"]).c_str(), in_seconds(seconds["query"]).c_str(),
                    ratio_text(cn).c_str(), verdict(vbench::spread(cn).median <= 1));
        std::printf("output: %s on SQLite and PostgreSQL, at 1 and %u jobs (%zu rows); the query agrees on %ld of %zu "
                    "installments\n",
                    identical ? "identical" : "DIFFERENT", setup.jobs, cuotas.size(), agree, cuotas.size());
        status = identical && agree == static_cast<long>(cuotas.size()) &&
                         cuotas.size() == static_cast<size_t>(setup.requests)
                     ? 0
                     : 1;
    } catch (const Done &) {
    } catch (const std::exception &e) {
        std::printf("PostgreSQL goals: not measured: %s\n", e.what());
        status = 1;
    }
    // VELTRO_BENCH_KEEP=1 keeps the database too, as it keeps the files.
    if (vbench::keep_files()) {
        std::fprintf(stderr, "kept database %s\n", setup.dbname.c_str());
        return status;
    }
    try {
        Pg(setup.server).exec("DROP DATABASE IF EXISTS " + setup.dbname + " WITH (FORCE)");
    } catch (...) {
        // A database left behind on a throwaway server harms nothing.
    }
    return status;
}
