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
//   veltro_pg_bench [--loans N] [--requests N] [--jobs N] [--rounds N] [--smoke]
//
// Prints one line per goal: medians of the rounds, and the range of each
// figure and ratio over them. Exits 0 when every output is identical and the
// query agrees on every installment in every round, 1 when not or when a run
// failed, 77 without a server. VELTRO_BENCH_KEEP=1 keeps
// the files and the database.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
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
#include <stdexcept>
#include <string>
#include <vector>

#include <libpq-fe.h>
#include <sqlite3.h>

#include <veltro/dalvora.h>

#include "bench_data.h"
#include "pg_set_based_query.h"
#include "results.h"

extern char **environ;

namespace {

struct Setup {
    long loans = 100000, requests = 200000;
    unsigned jobs = 8;
    int rounds = 3;
    bool smoke = false;
    std::string bin, sqlite, pg, server, requests_csv, dbname;
};
Setup setup;

const char *const header =
    "EMPLEADO,N_PRESTAMO,CONCEPTO,F_INICIO,VALOR,MONTO_BASE,MONTO_DEDUC,PLAZO,AMORTIZACION,I,PER_I,PER_GR_K,CALENDAR";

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

// The SQLite payroll, copied into the server's database as it stands.
void copy_payroll()
{
    if (dalvora_create_database(setup.pg.c_str()) != DALVORA_OK) throw std::runtime_error(dalvora_message());
    sqlite3 *db = nullptr;
    if (sqlite3_open_v2(setup.sqlite.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK)
        throw std::runtime_error("cannot open " + setup.sqlite);
    Pg pg(setup.pg);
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
    std::fprintf(csv, "%s\n", header);
    std::string rows;
    char line[512];
    for (long r = 0; r < setup.requests; ++r) {
        const vbench::Request q = vbench::request_of(vbench::loan_of_request(r, setup.loans));
        const std::string start = vbench::iso_date(q.f_inicio);
        std::snprintf(line, sizeof line, "%s,%s,%s,%s,%.0f,%.0f,%.0f,%d,%d,%.1f,%d,%d,%s", q.empleado.c_str(),
                      q.n_prestamo.c_str(), q.concepto.c_str(), start.c_str(), q.valor, q.monto_base, q.monto_deduc,
                      static_cast<int>(q.plazo), static_cast<int>(q.amortizacion), q.i, static_cast<int>(q.per_i),
                      static_cast<int>(q.per_gr_k), q.calendar.c_str());
        std::fprintf(csv, "%s\n", line);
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
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, setup.requests_csv.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::vector<char *> argv;
    for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    const auto start = std::chrono::steady_clock::now();
    pid_t pid;
    const int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) throw std::runtime_error("cannot run " + args[0]);
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) throw std::runtime_error("lost " + args[0]);
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? s : -1;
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

std::string read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The CUOTA column of results, row by row: the 14th field.
std::vector<double> cuotas_of(const std::string &results)
{
    std::vector<double> v;
    for (size_t pos = results.find('\n'); pos != std::string::npos && pos + 1 < results.size();) {
        size_t at = pos + 1;
        for (int f = 0; f < 13 && at != std::string::npos; ++f) {
            at = results.find(',', at);
            if (at != std::string::npos) ++at;
        }
        v.push_back(at == std::string::npos ? -1 : std::strtod(results.c_str() + at, nullptr));
        pos = results.find('\n', pos + 1);
    }
    return v;
}

struct Spread {
    double median = 0, low = 0, high = 0;
};

Spread spread(const std::vector<double> &values)
{
    if (values.empty()) return {};
    return {vbench::median(values), *std::min_element(values.begin(), values.end()),
            *std::max_element(values.begin(), values.end())};
}

std::vector<double> ratios(const std::vector<double> &a, const std::vector<double> &b)
{
    std::vector<double> r;
    for (size_t i = 0; i < a.size() && i < b.size(); ++i) r.push_back(a[i] / b[i]);
    return r;
}

// "12.3 µs [12.1–12.9]" per request, from run times in seconds.
std::string per_request(const std::vector<double> &seconds)
{
    const Spread s = spread(seconds);
    const double k = 1e6 / static_cast<double>(setup.requests);
    char buf[96];
    std::snprintf(buf, sizeof buf, "%.1f µs [%.1f–%.1f]", s.median * k, s.low * k, s.high * k);
    return buf;
}

std::string in_seconds(const std::vector<double> &seconds)
{
    const Spread s = spread(seconds);
    char buf[96];
    std::snprintf(buf, sizeof buf, "%.2f s [%.2f–%.2f]", s.median, s.low, s.high);
    return buf;
}

std::string ratio_text(const std::vector<double> &r)
{
    const Spread s = spread(r);
    char buf[96];
    std::snprintf(buf, sizeof buf, "%.2f [%.2f–%.2f]", s.median, s.low, s.high);
    return buf;
}

}  // namespace

int main(int argc, char **argv)
{
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--smoke") setup.smoke = true;
        else if (a == "--loans" && i + 1 < argc) setup.loans = std::stol(argv[++i]);
        else if (a == "--requests" && i + 1 < argc) setup.requests = std::stol(argv[++i]);
        else if (a == "--jobs" && i + 1 < argc) setup.jobs = static_cast<unsigned>(std::stoul(argv[++i]));
        else if (a == "--rounds" && i + 1 < argc) setup.rounds = std::stoi(argv[++i]);
        else {
            std::fprintf(stderr, "usage: veltro_pg_bench [--loans N] [--requests N] [--jobs N] [--rounds N] [--smoke]\n");
            return 2;
        }
    }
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

    vbench::TempFolder folder;
    setup.sqlite = folder.file("payroll.db");
    setup.requests_csv = folder.file("requests.csv");
    setup.dbname = "veltro_bench_" + std::to_string(getpid());
    setup.pg = with_dbname(setup.server, setup.dbname);
    int status = 0;
    try {
        std::fprintf(stderr, "building %ld loans and %ld requests in %s and in database %s\n", setup.loans,
                     setup.requests, folder.path.c_str(), setup.dbname.c_str());
        vbench::build_database(setup.sqlite, setup.loans);
        Pg(setup.server).exec("CREATE DATABASE " + setup.dbname);
        copy_payroll();
        write_requests();

        // The runs, by name; each round runs every one in turn.
        const std::string many = std::to_string(setup.jobs);
        const std::vector<std::pair<std::string, std::vector<std::string>>> runs = {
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
            for (const auto &[name, args] : runs) {
                const std::string out = folder.file("out.csv");
                const double s = run_program(args, out);
                std::fprintf(stderr, "round %d: %-24s %8.3f s\n", round, name.c_str(), s);
                if (s < 0) throw std::runtime_error(name + " failed");
                seconds[name].push_back(s);
                const std::string results = read_file(out);
                if (first.empty()) first = results;
                identical = identical && results == first;
            }
            seconds["query"].push_back(run_query(query_cuotas.emplace_back()));
            std::fprintf(stderr, "round %d: %-24s %8.3f s\n", round, "set-based query", seconds["query"].back());
        }
        // The query's agreement is that of its worst round; a row it did not
        // give, or gave in excess, is a row it does not agree on.
        const std::vector<double> cuotas = cuotas_of(first);
        long agree = static_cast<long>(cuotas.size());
        for (const std::vector<double> &q : query_cuotas) {
            long a = 0;
            for (size_t r = 0; r < cuotas.size() && r < q.size(); ++r) a += cuotas[r] == q[r];
            if (q.size() > cuotas.size()) a -= static_cast<long>(q.size() - cuotas.size());
            agree = std::min(agree, a);
        }

        const char *judge = setup.smoke ? "smoke run, sizes too small to judge" : nullptr;
        auto verdict = [&](bool met) { return judge ? judge : met ? "met" : "NOT met"; };
        const auto c1 = ratios(seconds["command PostgreSQL 1"], seconds["command SQLite 1"]);
        const auto cn = ratios(seconds["command PostgreSQL many"], seconds["query"]);
        std::printf("PostgreSQL (%ld requests, %ld loans, %d rounds taking turns; medians, [min–max] over the rounds):\n",
                    setup.requests, setup.loans, setup.rounds);
        std::printf("goal 1, per request at --jobs 1 against SQLite (at most 3 times): veltro quote %s against %s, "
                    "ratio %s: %s\n",
                    per_request(seconds["command PostgreSQL 1"]).c_str(), per_request(seconds["command SQLite 1"]).c_str(),
                    ratio_text(c1).c_str(), verdict(spread(c1).median <= 3));
        std::printf("goal 2, %u jobs against the set-based query on the same server (at least as fast): veltro quote "
                    "%s, the query %s, ratio %s: %s\n",
                    setup.jobs, in_seconds(seconds["command PostgreSQL many"]).c_str(), in_seconds(seconds["query"]).c_str(),
                    ratio_text(cn).c_str(), verdict(spread(cn).median <= 1));
        std::printf("output: %s on SQLite and PostgreSQL, at 1 and %u jobs (%zu rows); the query agrees on %ld of %zu "
                    "installments\n",
                    identical ? "identical" : "DIFFERENT", setup.jobs, cuotas.size(), agree, cuotas.size());
        status = identical && agree == static_cast<long>(cuotas.size()) &&
                         cuotas.size() == static_cast<size_t>(setup.requests)
                     ? 0
                     : 1;
    } catch (const std::exception &e) {
        std::printf("PostgreSQL goals: not measured: %s\n", e.what());
        status = 1;
    }
    // VELTRO_BENCH_KEEP=1 keeps the database too, as it keeps the files.
    const char *keep = std::getenv("VELTRO_BENCH_KEEP");
    if (keep && *keep && std::string(keep) != "0") {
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
