// What reading one long request record costs, per byte, against a shorter
// one: cutting a record that arrives block by block goes on from where the
// scan of the last block stopped, so a record of 64 MiB costs per byte what
// one of 16 MiB does, not many times more as a scan from its start after
// every block would. Both are larger than the caches, which would otherwise
// make the short one cheaper per byte for a reason of their own.
//
// Each record is read as the command reads its requests: from a file, in
// blocks, cut into a piece (after the header line). Both sizes are read in
// turn, round after round, so that a machine that is busier for a while
// slows both alike; each figure is the median of the rounds, with their
// minimum and maximum, and the ratio the median of the rounds' ratios.
//
//   veltro_reader_bench [--min-time SECONDS] [--repetitions N] [--smoke] [benchmark flags]
//
// Prints one line at the end.
#include <cstdio>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include "cli/request_input.h"
#include "arguments.h"
#include "results.h"

namespace {

std::size_t short_bytes = std::size_t{16} << 20;
std::size_t long_bytes = std::size_t{64} << 20;

vbench::Folder folder;

std::string file_of(std::size_t bytes)
{
    const std::string path = folder.file("record-" + std::to_string(bytes) + ".csv");
    std::FILE *f = std::fopen(path.c_str(), "wb");
    const std::string head = "EMPLEADO,NOTE\n", record = "E1," + std::string(bytes - 3, 'n') + "\n";
    std::fwrite(head.data(), 1, head.size(), f);
    std::fwrite(record.data(), 1, record.size(), f);
    std::fclose(f);
    return path;
}

std::string short_file, long_file;

void read_record(benchmark::State &state, const std::string &path, std::size_t bytes)
{
    for (auto _ : state) {
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        veltro::cli::RequestInput input(fd, ',', -1, std::size_t{1} << 30);
        veltro::cli::CsvRecord header;
        veltro::cli::Piece piece;
        const bool whole = input.next(header) &&
                           input.next_piece(piece, 256, 1 << 20) == veltro::cli::RequestInput::Got::piece &&
                           piece.text.size() == bytes + 1;
        ::close(fd);
        if (!whole) state.SkipWithError("the record was not read whole");
        benchmark::DoNotOptimize(piece.text.data());
    }
    state.counters["bytes"] = static_cast<double>(bytes);
}

void BM_Short(benchmark::State &state) { read_record(state, short_file, short_bytes); }
void BM_Long(benchmark::State &state) { read_record(state, long_file, long_bytes); }

}  // namespace

int main(int argc, char **argv)
{
    long loans = 0;
    bool smoke = false;
    double min_time = 0;
    int repetitions = 0;
    CLI::App app{"What reading a long request record costs per byte, against a short one.", "veltro_reader_bench"};
    vbench::add_common_options(app, loans, "not used", smoke);
    app.add_option("--min-time", min_time, "seconds each benchmark runs at the least in a round");
    app.add_option("--repetitions", repetitions, "rounds (default 9; 1 with --smoke)");
    app.allow_extras();
    app.footer("Other arguments go to the benchmark library (--benchmark_filter=...).");
    if (std::optional<int> status = vbench::parse_arguments(app, argc, argv)) return *status;
    std::vector<std::string> kept;
    std::vector<char *> rest = vbench::passed_on(app, argv[0], kept);
    int rest_argc = static_cast<int>(rest.size());
    benchmark::Initialize(&rest_argc, rest.data());

    if (smoke) {
        short_bytes = std::size_t{1} << 20;
        long_bytes = std::size_t{4} << 20;
    }
    short_file = file_of(short_bytes);
    long_file = file_of(long_bytes);
    const double time = min_time > 0 ? min_time : smoke ? 0.01 : 0.3;
    const int reps = repetitions > 0 ? repetitions : smoke ? 1 : 9;
    const vbench::Results results =
        vbench::run_in_rounds({{"ShortRecord", BM_Short}, {"LongRecord", BM_Long}}, reps, time, benchmark::kMicrosecond);

    std::vector<double> per_short, per_long, ratio;
    for (int round = 1; round <= reps; ++round) {
        const vbench::Result *s = results.find("ShortRecord/" + std::to_string(round));
        const vbench::Result *l = results.find("LongRecord/" + std::to_string(round));
        if (!s || !l) {
            std::fprintf(stderr, "the reader benchmarks did not run\n");
            return 1;
        }
        per_short.push_back(s->ns / static_cast<double>(short_bytes));
        per_long.push_back(l->ns / static_cast<double>(long_bytes));
        ratio.push_back(per_long.back() / per_short.back());
    }
    const vbench::Spread ss = vbench::spread(per_short), sl = vbench::spread(per_long), sr = vbench::spread(ratio);
    const bool met = sr.median <= 1.6;
    std::printf("reading a record, median of %d rounds (min-max): %zu MiB %.2f ns (%.2f-%.2f), %zu MiB %.2f ns "
                "(%.2f-%.2f) per byte, long/short %.2f (%.2f-%.2f); goal: at most 1.6, %s%s\n",
                reps, short_bytes >> 20, ss.median, ss.min, ss.max, long_bytes >> 20, sl.median, sl.min, sl.max,
                sr.median, sr.min, sr.max, met ? "met" : "NOT met", smoke ? " (smoke run, sizes too small to judge)" : "");
    return met || smoke ? 0 : 1;
}
