// The rounding's fast way against its exact way, on the roundings a payroll
// run makes.
//
// The mix is what the module rounds for the benchmarks' loans, in the order
// a call rounds them: the yearly and periodic rates (the picture n15.8 and
// stores into a decimal), for each scheduled payment its compound factor
// (stored) and present value (whole), then the annuity factor (stored), the
// installment and the interest floor (whole). Both ways round the whole mix
// in turn, round after round, so that a machine that is busier for a while
// slows both alike; each figure is the median of the rounds, with their
// minimum and maximum, and the ratio the median of the rounds' ratios. Both
// ways must give the same for every rounding of the mix.
//
// In the same rounds, the 15-digit texts of those values and of what the
// rounding made of them, as the trace writes its figures: the module's way
// against the C++ library's conversion, which must give the same text.
//
//   veltro_rounding_bench [--loans N] [--min-time SECONDS] [--repetitions N]
//                         [--smoke] [benchmark flags]
//
// Prints two lines at the end.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include <veltro/runtime.h>

#include "real_text.h"
#include "rounding.h"
#include "rounding_detail.h"
#include "arguments.h"
#include "bench_data.h"
#include "results.h"

namespace {

struct Rounding {
    double x;
    bool whole;  // to 0 places as a REAL; else to 8 places as a decimal
};

std::vector<Rounding> mix;

// The installment arithmetic of the module, keeping every value it rounds.
void add_loan(long loan)
{
    const vbench::Request r = vbench::request_of(loan);
    const vbench::Concept *cpt = &vbench::concepts[0];
    for (const vbench::Concept &c : vbench::concepts)
        if (r.concepto == c.code) cpt = &c;
    auto store = [](double x) {
        mix.push_back({x, false});
        return vrt_store_decimal(x);
    };
    auto whole = [](double x) {
        mix.push_back({x, true});
        return vrt_round_whole(x);
    };
    const bool actual = r.calendar == "J";
    const double divisor = actual ? 365.0 : 360.0;
    int32_t nper = cpt->nper;
    vrt_decimal w;
    if (cpt->tip_int == 'A') {
        if (nper <= 0) nper = 2;
        w = store(r.i / 100.0);
        w = store(std::pow(vrt_decimal_sum_real(VRT_DECIMAL_ONE, w), 1.0 / nper) - 1.0);
    } else if (cpt->tip_int == 'E') {
        if (nper <= 0) nper = 24;
        w = store(r.i / 100.0);
        w = store((std::pow(vrt_decimal_sum_real(VRT_DECIMAL_ONE, w), 1.0 / nper) - 1.0) * nper);
        w = store(vrt_decimal_times_long_real(w, r.per_i) / divisor);
    } else {
        w = store((r.i * r.per_i) / (divisor * 100.0));
    }
    // The payments as the benchmarks' database holds them.
    const double base = vrt_decimal_sum_real(VRT_DECIMAL_ONE, w);
    double vlr_f = 0;
    for (int k = 1; k <= vbench::payments_per_loan; ++k) {
        if ((loan + k) % 11 == 0 || (loan + k) % 13 == 0) continue;
        const double valor = 10000.0 + static_cast<double>(loan % 97) * 100.0 + k * 10.0;
        const int32_t days = 30 * k - static_cast<int32_t>(loan % 5) + 1;
        vrt_decimal fct = store(std::pow(base, days / static_cast<double>(r.amortizacion)));
        if (fct < 1) fct = 1;
        vlr_f += whole(valor / vrt_decimal_real(fct));
    }
    const double n = static_cast<double>(r.plazo - r.per_gr_k) / r.amortizacion;
    const double wr = vrt_decimal_real(w), p = std::pow(base, n);
    const vrt_decimal f = store(p == 1.0 ? 1.0 / n : (wr * p) / (p - 1.0));
    whole((r.valor - vlr_f) * vrt_decimal_real(f));
    whole((r.monto_base - r.monto_deduc) * (r.i / 100.0 / (actual ? 365.25 : 360.0) * r.per_i));
}

template <typename Whole, typename Store>
void round_mix(benchmark::State &state, Whole round_whole, Store store_decimal)
{
    double sum = 0;
    for (auto _ : state) {
        for (const Rounding &r : mix)
            sum += r.whole ? round_whole(r.x) : static_cast<double>(store_decimal(r.x));
        benchmark::DoNotOptimize(sum);
    }
    state.counters["roundings"] = static_cast<double>(mix.size());
}

void BM_Fast(benchmark::State &state) { round_mix(state, vrt_round_whole, vrt_store_decimal); }

void BM_Exact(benchmark::State &state)
{
    round_mix(state, vrt::detail::round_whole_exact, [](double x) {
        bool too_big;
        return vrt::detail::round_to_places_exact(x, 8, &too_big);
    });
}

// The 15-digit texts of the trace's figures: each value rounded, and what
// the rounding made of it, as the trace lines show both.
std::vector<double> figures;

template <typename Text>
void write_figures(benchmark::State &state, Text text)
{
    char buf[VRT_REAL_TEXT15_SIZE];
    size_t sum = 0;
    for (auto _ : state) {
        for (double x : figures) sum += text(x, buf);
        benchmark::DoNotOptimize(sum);
    }
    state.counters["texts"] = static_cast<double>(figures.size());
}

void BM_TextFast(benchmark::State &state) { write_figures(state, vrt_real_text15); }
void BM_TextExact(benchmark::State &state) { write_figures(state, vrt::detail::real_text15_exact); }

}  // namespace

int main(int argc, char **argv)
{
    long loans = 10000;
    bool smoke = false;
    double min_time = 0;
    int repetitions = 0;
    CLI::App app{"The rounding's fast way against its exact way, on the roundings a payroll run makes.",
                 "veltro_rounding_bench"};
    vbench::add_common_options(app, loans, "10000; 500 with --smoke", smoke);
    app.add_option("--min-time", min_time, "seconds each benchmark runs at the least in a round");
    app.add_option("--repetitions", repetitions, "rounds (default 9; 1 with --smoke)");
    app.allow_extras();
    app.footer("Other arguments go to the benchmark library (--benchmark_filter=...).");
    if (std::optional<int> status = vbench::parse_arguments(app, argc, argv)) return *status;
    if (smoke && loans == 10000) loans = 500;
    std::vector<std::string> kept;
    std::vector<char *> rest = vbench::passed_on(app, argv[0], kept);
    int rest_argc = static_cast<int>(rest.size());
    benchmark::Initialize(&rest_argc, rest.data());

    for (long k = 0; k < loans; ++k) add_loan(k);
    long whole = 0, decided = 0, differ = 0;
    for (const Rounding &r : mix) {
        whole += r.whole;
        int64_t count;
        bool too_big, too_big_exact;
        decided += vrt::detail::round_to_places_fast(r.x, r.whole ? 0 : 8, &count, &too_big);
        bool same;
        if (r.whole) {
            const double a = vrt_round_whole(r.x), b = vrt::detail::round_whole_exact(r.x);
            same = std::memcmp(&a, &b, sizeof a) == 0;
        } else {
            same = vrt_store_decimal(r.x) == vrt::detail::round_to_places_exact(r.x, 8, &too_big_exact);
        }
        differ += !same;
        figures.push_back(r.x);
        figures.push_back(r.whole ? vrt_round_whole(r.x) : vrt_decimal_real(vrt_store_decimal(r.x)));
    }
    long text_differ = 0;
    for (double x : figures) {
        char a[VRT_REAL_TEXT15_SIZE], b[VRT_REAL_TEXT15_SIZE];
        const size_t na = vrt_real_text15(x, a), nb = vrt::detail::real_text15_exact(x, b);
        text_differ += na != nb || std::memcmp(a, b, na) != 0;
    }

    const double time = min_time > 0 ? min_time : smoke ? 0.01 : 0.5;
    const int reps = repetitions > 0 ? repetitions : smoke ? 1 : 9;
    const vbench::Results results =
        vbench::run_in_rounds({{"RoundingFast", BM_Fast}, {"RoundingExact", BM_Exact}, {"TextFast", BM_TextFast},
                               {"TextExact", BM_TextExact}},
                              reps, time, benchmark::kMicrosecond);

    const double n = static_cast<double>(mix.size());
    std::vector<double> fast, exact, ratio;
    for (int round = 1; round <= reps; ++round) {
        const vbench::Result *f = results.find("RoundingFast/" + std::to_string(round));
        const vbench::Result *e = results.find("RoundingExact/" + std::to_string(round));
        if (!f || !e) {
            std::fprintf(stderr, "the rounding benchmarks did not run\n");
            return 1;
        }
        fast.push_back(f->ns / n);
        exact.push_back(e->ns / n);
        ratio.push_back(e->ns / f->ns);
    }
    const vbench::Spread sf = vbench::spread(fast), se = vbench::spread(exact), sr = vbench::spread(ratio);
    std::printf("rounding, %zu roundings of %ld loans (%.0f%% whole, the rest to 8 places; %ld left by the fast way "
                "to the exact way), median of %d rounds (min-max): fast %.1f ns (%.1f-%.1f), exact %.1f ns "
                "(%.1f-%.1f) per rounding, exact/fast %.1f (%.1f-%.1f)%s; the same on %ld of %zu roundings\n",
                mix.size(), loans, 100.0 * static_cast<double>(whole) / n, static_cast<long>(mix.size()) - decided,
                reps, sf.median, sf.min, sf.max, se.median, se.min, se.max, sr.median, sr.min, sr.max,
                smoke ? " (smoke run, sizes too small to judge)" : "", static_cast<long>(mix.size()) - differ,
                mix.size());

    std::vector<double> text_fast, text_exact, text_ratio;
    const double texts = static_cast<double>(figures.size());
    for (int round = 1; round <= reps; ++round) {
        const vbench::Result *f = results.find("TextFast/" + std::to_string(round));
        const vbench::Result *e = results.find("TextExact/" + std::to_string(round));
        if (!f || !e) {
            std::fprintf(stderr, "the text benchmarks did not run\n");
            return 1;
        }
        text_fast.push_back(f->ns / texts);
        text_exact.push_back(e->ns / texts);
        text_ratio.push_back(e->ns / f->ns);
    }
    const vbench::Spread tf = vbench::spread(text_fast), te = vbench::spread(text_exact),
                         tr = vbench::spread(text_ratio);
    std::printf("15-digit text, %zu figures (the values rounded and what the rounding made of them), median of %d "
                "rounds (min-max): the module's way %.1f ns (%.1f-%.1f), the library's conversion %.1f ns "
                "(%.1f-%.1f) per text, library/module %.1f (%.1f-%.1f)%s; the same text for %ld of %zu figures\n",
                figures.size(), reps, tf.median, tf.min, tf.max, te.median, te.min, te.max, tr.median, tr.min, tr.max,
                smoke ? " (smoke run, sizes too small to judge)" : "",
                static_cast<long>(figures.size()) - text_differ, figures.size());
    return differ == 0 && text_differ == 0 ? 0 : 1;
}
