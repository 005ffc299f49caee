// A host that quotes a requests file as `veltro quote` does, and announces
// each batch's loans to the data library first (dalvora_prefetch): the
// PostgreSQL benchmark's stand-in for the command until the command itself
// announces them.
//
// HOW IT WORKS. The requests are read whole, cut into batches of 256 rows and
// handed to N workers in turn; each worker binds its own database, and for
// each batch begins it, announces its loans (unless --no-prefetch), quotes
// its rows and ends it. The results are written in the order read, as the
// command writes them: the request row, then CUOTA, TASA_PERIODO, ERROR. A
// row the module stops on says so in ERROR, in words of its own.
//
//   veltro_prefetch_host --db DB [--jobs N] [--no-prefetch] < REQUESTS > RESULTS
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <veltro/dalvora.h>
#include <veltro/records.h>
#include <veltro/runtime.h>
#include <veltro/veltro.h>

#include "cli/csv_reader.h"
#include "cli/csv_writer.h"
#include "cli/number_text.h"
#include "cli/request.h"

using namespace veltro::cli;

namespace {

constexpr std::size_t batch_rows = 256;
constexpr uint64_t no_tasa_bits = 0x7ff8'0000'7e1a'0001ULL;

thread_local std::string stop_message;
void on_stop(const char *message, void *) { stop_message = message ? message : "?"; }

struct Batch {
    std::size_t first = 0, count = 0;
    std::string out;
};

std::string field(const CsvRecord &row, const Columns &columns, Field f)
{
    const std::size_t at = columns.at[static_cast<std::size_t>(f)];
    return at < row.fields.size() ? row.fields[at] : std::string();
}

void quote_row(const CsvRecord &row, const Columns &columns, std::string &out)
{
    std::string cuota, tasa, error;
    Filled f = fill_request(row, columns);
    if (f.ok) {
        unsigned char *msp = dalvora_record(DALVORA_MSP);
        if (!f.has_tasa) {
            double sentinel;
            std::memcpy(&sentinel, &no_tasa_bits, sizeof sentinel);
            vr_store_real(msp, VR_MSP_TASA_PERIODO, sentinel);
        }
        stop_message.clear();
        VELTRO();
        const double c = vr_load_real(msp, VR_MSP_CUOTA), t = vr_load_real(msp, VR_MSP_TASA_PERIODO);
        uint64_t bits;
        std::memcpy(&bits, &t, sizeof bits);
        if (!stop_message.empty()) {
            error = "line " + std::to_string(row.line) + ": stopped: " + stop_message;
        } else {
            cuota = whole_text(c);
            if (bits != no_tasa_bits && std::isfinite(t)) tasa = real_text(t);
        }
    } else {
        error = f.error;
    }
    const std::size_t width = columns.names.size();
    for (std::size_t i = 0; i < width; ++i)
        csv_append_field(out, i < row.fields.size() ? std::string_view(row.fields[i]) : std::string_view(), i == 0);
    csv_append_field(out, cuota, width == 0);
    csv_append_field(out, tasa, false);
    csv_append_field(out, error, false);
    out += '\n';
}

}  // namespace

int main(int argc, char **argv)
{
    std::string db;
    unsigned jobs = 1;
    bool prefetch = true;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--db" && i + 1 < argc) db = argv[++i];
        else if (a == "--jobs" && i + 1 < argc) jobs = static_cast<unsigned>(std::stoul(argv[++i]));
        else if (a == "--no-prefetch") prefetch = false;
        else {
            std::fprintf(stderr, "usage: veltro_prefetch_host --db DB [--jobs N] [--no-prefetch] < REQUESTS\n");
            return 2;
        }
    }
    CsvReader reader(stdin);
    CsvRecord header;
    Columns columns;
    if (db.empty() || !reader.next(header) || !map_columns(header.fields, columns).empty()) {
        std::fprintf(stderr, "veltro_prefetch_host: no database, or no header naming the columns\n");
        return 2;
    }
    std::vector<CsvRecord> rows;
    for (CsvRecord r; reader.next(r);) rows.push_back(std::move(r));
    std::vector<Batch> batches;
    for (std::size_t at = 0; at < rows.size(); at += batch_rows)
        batches.push_back({at, std::min(batch_rows, rows.size() - at), {}});

    vrt_set_stop_handler(on_stop, nullptr);  // it reports on the stopping thread
    std::atomic<std::size_t> next{0};
    std::atomic<bool> failed{false};
    auto worker = [&] {
        vrt_thread_start();
        if (dalvora_open_database(db.c_str()) != DALVORA_OK) {
            std::fprintf(stderr, "veltro_prefetch_host: %s\n", dalvora_message());
            failed = true;
        }
        std::vector<std::string> texts;
        std::vector<dalvora_loan_key> keys;
        for (std::size_t b; !failed && (b = next++) < batches.size();) {
            Batch &batch = batches[b];
            dalvora_begin_batch();
            if (prefetch) {
                texts.clear();
                keys.clear();
                for (std::size_t r = batch.first; r < batch.first + batch.count; ++r)
                    for (Field f : {Field::empleado, Field::n_prestamo, Field::concepto})
                        texts.push_back(field(rows[r], columns, f));
                for (std::size_t k = 0; k + 2 < texts.size(); k += 3)
                    keys.push_back({texts[k].c_str(), texts[k + 1].c_str(), texts[k + 2].c_str()});
                dalvora_prefetch(keys.data(), keys.size());
            }
            for (std::size_t r = batch.first; r < batch.first + batch.count; ++r) quote_row(rows[r], columns, batch.out);
            dalvora_end_batch();
        }
        dalvora_close();
        vrt_thread_end();
    };
    std::vector<std::thread> workers;
    for (unsigned j = 0; j < jobs; ++j) workers.emplace_back(worker);
    for (auto &w : workers) w.join();
    if (failed) return 2;

    std::string head;
    for (std::size_t i = 0; i < header.fields.size(); ++i) csv_append_field(head, header.fields[i], i == 0);
    csv_append_field(head, "CUOTA", header.fields.empty());
    csv_append_field(head, "TASA_PERIODO", false);
    csv_append_field(head, "ERROR", false);
    head += '\n';
    std::fwrite(head.data(), 1, head.size(), stdout);
    for (const Batch &b : batches) std::fwrite(b.out.data(), 1, b.out.size(), stdout);
    return std::fflush(stdout) == 0 ? 0 : 2;
}
