// The cost of one call of VELTRO, against the database work it cannot avoid.
//
// The baseline is what a call must do at the least: one prepared, bound
// query for the loan's scheduled payments and the same arithmetic, written
// by hand. VELTRO on top of that looks up the concept, reads its parameters,
// builds its statement text and hands it to the file layer, fills LIB:RECORD
// from each row, and would trace if the concept asked for it. Both run over
// the same loans in the same order on the same database, in one run. Both
// must give the same installments, and on the first loans the figures worked
// out apart from the runtime (reference_installments).
//
// With tracing off a call must not compose a trace line, allocate for one or
// touch the trace file: the program counts every allocation (operator new
// is replaced here, SQLite counts its own), keeps a trace file open during
// the calls and checks that it is left exactly as it was.
//
//   veltro_call_bench [--loans N] [--min-time SECONDS] [--repetitions N]
//                     [--smoke] [benchmark flags]
//
// Prints one line per target at the end.
#include <sys/stat.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <veltro/dalvora.h>
#include <veltro/quenstil.h>
#include <veltro/runtime.h>
#include <veltro/veltro.h>

#include "alloc_hook.h"
#include "arguments.h"
#include "baseline_arithmetic.h"
#include "bench_data.h"
#include "fixture.h"
#include "results.h"

namespace {

using vbench::Request;

using vbench::Loan;

struct Setup {
    long loans = 100000;
    bool smoke = false;
    double min_time = 0;  // seconds per repetition; 0: the default
    int repetitions = 0;
    std::string db, trace;
    // By loan number: each request as the host holds it, for VELTRO, and
    // compactly, with its concept's parameters, for the baseline.
    std::vector<Request> requests;
    std::vector<Loan> compact;
    std::vector<long> order;  // the loans in the order they are quoted
};
Setup setup;

Loan compact(const Request &r)
{
    Loan l{};
    std::snprintf(l.empleado, sizeof l.empleado, "%s", r.empleado.c_str());
    std::snprintf(l.n_prestamo, sizeof l.n_prestamo, "%s", r.n_prestamo.c_str());
    std::snprintf(l.concepto, sizeof l.concepto, "%s", r.concepto.c_str());
    std::snprintf(l.calendar, sizeof l.calendar, "%s", r.calendar.c_str());
    for (const vbench::Concept &c : vbench::concepts)
        if (r.concepto == c.code) {
            l.tip_int = c.tip_int;
            l.nper = c.nper;
        }
    l.f_inicio = r.f_inicio;
    l.plazo = r.plazo;
    l.amortizacion = r.amortizacion;
    l.per_i = r.per_i;
    l.per_gr_k = r.per_gr_k;
    l.valor = r.valor;
    l.monto_base = r.monto_base;
    l.monto_deduc = r.monto_deduc;
    l.i = r.i;
    return l;
}

// ---- The baseline: one prepared query and the arithmetic, by hand ----

struct Baseline {
    sqlite3 *db = nullptr;
    sqlite3_stmt *rows = nullptr;
    std::string text;  // for the variant that prepares a text per call

    explicit Baseline(const std::string &path)
    {
        if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK)
            throw std::runtime_error("cannot open " + path);
        if (sqlite3_prepare_v2(db, vbench::baseline_statement, -1, &rows, nullptr) != SQLITE_OK)
            throw std::runtime_error(sqlite3_errmsg(db));
    }
    ~Baseline()
    {
        sqlite3_finalize(rows);
        sqlite3_close(db);
    }

    double quote(const Loan &l)
    {
        sqlite3_bind_text(rows, 1, l.empleado, -1, SQLITE_STATIC);
        sqlite3_bind_text(rows, 2, l.n_prestamo, -1, SQLITE_STATIC);
        return vbench::baseline_installment(rows, l);
    }

    // The same, preparing the statement text for each loan, as every call of
    // the module did before the file layer kept templates.
    double quote_preparing_text(const Loan &l)
    {
        char emp[64], loan[64];
        FNSQLFMT(l.empleado, emp, sizeof emp);
        FNSQLFMT(l.n_prestamo, loan, sizeof loan);
        text.assign("SELECT * FROM LIB  WHERE  LIB.EMPLEADO = ").append(emp).append(" AND ");
        text.append(" LIB.N_PRESTAMO = ").append(loan).append(" ORDER BY LIB.FECHA");
        sqlite3_stmt *s = nullptr;
        if (sqlite3_prepare_v2(db, text.c_str(), static_cast<int>(text.size()), &s, nullptr) != SQLITE_OK)
            throw std::runtime_error(sqlite3_errmsg(db));
        double c = vbench::baseline_installment(s, l);
        sqlite3_finalize(s);
        return c;
    }
};

// ---- The module's side ----

void open_files(bool with_trace)
{
    if (dalvora_open_database(setup.db.c_str()) != DALVORA_OK) throw std::runtime_error(dalvora_message());
    if (dalvora_open_trace(with_trace ? setup.trace.c_str() : nullptr) != DALVORA_OK)
        throw std::runtime_error(dalvora_message());
}

// What the host does for each call: the request into MSP:RECORD, the call,
// the installment out.
double veltro_quote(std::size_t loan)
{
    vtest::fill_msp(setup.requests[loan]);
    VELTRO();
    return vtest::msp_cuota();
}

double baseline_quote(Baseline &b, std::size_t loan) { return b.quote(setup.compact[loan]); }

// The installments of the first loans, worked out apart from the runtime:
// by the rules of the calculation in Python's exact decimals (the model of
// tests/reference/reference_check.py, given these loans and their payments
// as bench_data.cpp makes them). The baseline rounds with the runtime's own
// functions, so its agreement with VELTRO cannot show a fault the two share;
// these figures can.
constexpr double reference_installments[] = {91685,  44732, 67972, 84897, 45783, 33183,
                                             123705, 46561, 34330, 88290, 78686, 32057};

struct Differences {
    long loans = 0;      // loans the two ways quote differently
    long reference = 0;  // first loans where either way misses its reference figure
};

// Every loan quoted both ways, the first ones also against their figures.
Differences differences()
{
    Baseline b(setup.db);
    open_files(false);
    Differences d;
    for (std::size_t k = 0; k < static_cast<std::size_t>(setup.loans); ++k) {
        const double v = veltro_quote(k), base = baseline_quote(b, k);
        if (v != base) {
            if (d.loans < 5) std::fprintf(stderr, "loan %zu: VELTRO %.17g, baseline %.17g\n", k, v, base);
            ++d.loans;
        }
        const double want = k < std::size(reference_installments) ? reference_installments[k] : v;
        if (v != want || base != want) {
            std::fprintf(stderr, "loan %zu: VELTRO %.17g, baseline %.17g, reference %.17g\n", k, v, base, want);
            ++d.reference;
        }
    }
    dalvora_close();
    return d;
}

// ---- Benchmarks ----

// How many calls a batch holds, as the veltro command groups them.
constexpr size_t batch_calls = 256;

template <typename Quote>
void quote_loans(benchmark::State &state, Quote quote)
{
    // A connection's first call prepares what the later ones reuse.
    quote(static_cast<size_t>(setup.order[0]));
    const unsigned long allocs = vtest::allocations(), sqlite_allocs = vtest::sqlite_allocations();
    size_t k = 0;
    double sum = 0;
    for (auto _ : state) {
        sum += quote(static_cast<size_t>(setup.order[k]));
        if (++k == setup.order.size()) k = 0;
    }
    benchmark::DoNotOptimize(sum);
    const double calls = static_cast<double>(state.iterations());
    state.counters["allocs_per_call"] = static_cast<double>(vtest::allocations() - allocs) / calls;
    state.counters["sqlite_allocs_per_call"] = static_cast<double>(vtest::sqlite_allocations() - sqlite_allocs) / calls;
}

void BM_Baseline(benchmark::State &state)
{
    Baseline b(setup.db);
    quote_loans(state, [&](std::size_t k) { return baseline_quote(b, k); });
}

// The same two, batch_calls calls to a read transaction.
void BM_BaselineInBatches(benchmark::State &state)
{
    Baseline b(setup.db);
    size_t n = 0;
    quote_loans(state, [&](std::size_t k) {
        if (n++ % batch_calls == 0) {
            sqlite3_exec(b.db, "COMMIT", nullptr, nullptr, nullptr);
            sqlite3_exec(b.db, "BEGIN", nullptr, nullptr, nullptr);
        }
        return baseline_quote(b, k);
    });
    sqlite3_exec(b.db, "COMMIT", nullptr, nullptr, nullptr);
}

void BM_VeltroInBatches(benchmark::State &state)
{
    open_files(true);
    size_t n = 0;
    quote_loans(state, [&](std::size_t k) {
        if (n++ % batch_calls == 0) {
            dalvora_end_batch();
            dalvora_begin_batch();
        }
        return veltro_quote(k);
    });
    dalvora_end_batch();
    dalvora_close();
}

void BM_BaselinePreparingEachText(benchmark::State &state)
{
    Baseline b(setup.db);
    quote_loans(state, [&](std::size_t k) { return b.quote_preparing_text(setup.compact[k]); });
}

void BM_Veltro(benchmark::State &state)
{
    open_files(true);
    quote_loans(state, veltro_quote);
    dalvora_close();
}

// Without a trace file open, every record the module appended would be
// counted as discarded: none may be.
void BM_VeltroNoTraceFile(benchmark::State &state)
{
    open_files(false);
    const unsigned long before = dalvora_trace_discarded() + dalvora_trace_failed();
    quote_loans(state, veltro_quote);
    state.counters["trace_appends"] =
        static_cast<double>(dalvora_trace_discarded() + dalvora_trace_failed() - before);
    dalvora_close();
}

struct FileState {
    bool exists;
    long long size, mtime_ns, ctime_ns;
    bool operator==(const FileState &) const = default;
};

FileState file_state(const std::string &path)
{
    struct stat st;
    if (stat(path.c_str(), &st) != 0) return {false, 0, 0, 0};
    return {true, static_cast<long long>(st.st_size),
            static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec,
            static_cast<long long>(st.st_ctim.tv_sec) * 1000000000LL + st.st_ctim.tv_nsec};
}

}  // namespace

int main(int argc, char **argv)
{
    // SQLite counts its allocations only when told so before its first use.
    vtest::hook_sqlite_allocations();

    CLI::App app{"The cost of one call of VELTRO, against the database work it cannot avoid.",
                 "veltro_call_bench"};
    vbench::add_common_options(app, setup.loans, "100000; 2000 with --smoke", setup.smoke);
    app.add_option("--min-time", setup.min_time, "seconds each benchmark runs at the least in a round");
    app.add_option("--repetitions", setup.repetitions, "rounds (default 7; 1 with --smoke)");
    app.allow_extras();
    app.footer("Other arguments go to the benchmark library (--benchmark_filter=...).");
    if (std::optional<int> status = vbench::parse_arguments(app, argc, argv)) return *status;
    if (setup.smoke && setup.loans == 100000) setup.loans = 2000;
    std::vector<std::string> kept;
    std::vector<char *> rest = vbench::passed_on(app, argv[0], kept);
    int rest_argc = static_cast<int>(rest.size());
    benchmark::Initialize(&rest_argc, rest.data());

    const vbench::Folder folder;
    setup.db = vbench::build_payroll(folder.path(), setup.loans);
    setup.trace = folder.file("trace.txt");
    for (long k = 0; k < setup.loans; ++k) setup.requests.push_back(vbench::request_of(k));
    for (const Request &r : setup.requests) setup.compact.push_back(compact(r));
    for (long k = 0; k < setup.loans; ++k) setup.order.push_back(vbench::loan_of_request(k, setup.loans));

    const Differences differ = differences();
    const long referenced = std::min(setup.loans, static_cast<long>(std::ssize(reference_installments)));

    // An empty trace file, left as it is unless a call writes to it.
    std::fclose(std::fopen(setup.trace.c_str(), "w"));
    const FileState trace_before = file_state(setup.trace);

    const double min_time = setup.min_time > 0 ? setup.min_time : setup.smoke ? 0.01 : 0.5;
    const int reps = setup.repetitions > 0 ? setup.repetitions : setup.smoke ? 1 : 7;
    // The benchmarks take turns, round after round, so that a machine that
    // is busier for a while slows both sides of a ratio alike; each figure
    // is the median over the rounds, each ratio the median of the rounds'.
    const std::vector<std::pair<const char *, vbench::Benchmark>> benches = {
        {"Baseline", BM_Baseline},
        {"Veltro", BM_Veltro},
        {"VeltroNoTraceFile", BM_VeltroNoTraceFile},
        {"BaselineInBatches", BM_BaselineInBatches},
        {"VeltroInBatches", BM_VeltroInBatches},
        {"BaselinePreparingEachText", BM_BaselinePreparingEachText}};
    const vbench::Results results = vbench::run_in_rounds(benches, reps, min_time, benchmark::kNanosecond);

    const FileState trace_after = file_state(setup.trace);

    std::map<std::string, vbench::Result> summary;
    for (auto [name, fn] : benches) {
        std::vector<const vbench::Result *> runs;
        for (int round = 1; round <= reps; ++round)
            if (const vbench::Result *r = results.find(std::string(name) + "/" + std::to_string(round)))
                runs.push_back(r);
        if (runs.size() != static_cast<size_t>(reps)) {
            std::fprintf(stderr, "the benchmark %s did not run\n", name);
            return 1;
        }
        summary[name] = vbench::median_of(runs);
    }
    // Each figure over the rounds, each ratio of the rounds' own.
    auto rounds_of = [&](const std::string &a, const std::string &b) {
        std::vector<double> r;
        for (int round = 1; round <= reps; ++round) {
            const double t = results.find(a + "/" + std::to_string(round))->ns;
            r.push_back(b.empty() ? t / 1000 : t / results.find(b + "/" + std::to_string(round))->ns);
        }
        return vbench::spread(r);
    };
    auto us = [&](const char *name) { return vbench::figure(rounds_of(name, ""), "%.2f", " us"); };
    auto times = [&](const char *a, const char *b) { return vbench::figure(rounds_of(a, b), "%.2f", "x"); };
    const vbench::Result *call = &summary["Veltro"];
    const vbench::Result *untraced = &summary["VeltroNoTraceFile"];
    const vbench::Result *call_b = &summary["VeltroInBatches"];
    const double call_ratio = rounds_of("Veltro", "Baseline").median;
    std::printf("per call: %ld loans x %d payments, tracing off, medians of %d interleaved rounds, min-max in brackets: "
                "VELTRO %s against the baseline's %s: %s; goal at most 1.30x: %s; installments equal on %ld of %ld "
                "loans, and both equal the fixed reference figures on %ld of %ld; in batches of %zu calls: VELTRO %s "
                "against %s: %s; the baseline preparing the statement text each call: %s\n",
                setup.loans, vbench::payments_per_loan, reps, us("Veltro").c_str(), us("Baseline").c_str(),
                times("Veltro", "Baseline").c_str(),
                setup.smoke ? "smoke run, sizes too small to judge" : call_ratio <= 1.30 ? "met" : "NOT met",
                setup.loans - differ.loans, setup.loans, referenced - differ.reference, referenced, batch_calls, us("VeltroInBatches").c_str(),
                us("BaselineInBatches").c_str(), times("VeltroInBatches", "BaselineInBatches").c_str(),
                us("BaselinePreparingEachText").c_str());
    const bool untouched = trace_before == trace_after && trace_after.size == 0;
    const double allocs = call->counter("allocs_per_call") + untraced->counter("allocs_per_call") +
                          call_b->counter("allocs_per_call");
    const double appends = untraced->counter("trace_appends");
    const bool met4 = untouched && allocs == 0 && appends == 0;
    std::printf("tracing off: %.3g allocations per call, %.3g trace appends, trace file %s "
                "(SQLite's own allocations per call: %.3g): %s\n",
                allocs, appends, untouched ? "untouched (0 bytes, times unchanged)" : "CHANGED",
                call->counter("sqlite_allocs_per_call"), met4 ? "met" : "NOT met");
    // Speed is judged by eye; what is not speed must hold in every run.
    return differ.loans == 0 && differ.reference == 0 && met4 ? 0 : 1;
}
