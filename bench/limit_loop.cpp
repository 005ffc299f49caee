// The limit loop: the least work a batch of requests needs, to measure
// `veltro quote` against.
//
//   veltro_limit_loop --db DB [--threads N] REQUESTS > RESULTS
//
// HOW IT WORKS. The requests file is mapped whole and cut into blocks of
// about 64 KiB, each starting after a line end. Every thread holds its own
// connection, with two statements prepared once: the loan's scheduled
// payments (the same `SELECT *` as the per-call baseline) and the concept's
// parameter text. A thread takes the next block, splits its lines into
// fields, reads the numbers and dates, quotes each request with the
// baseline's hand-written arithmetic and appends the result row (the request
// line as given, then CUOTA, TASA_PERIODO and an empty ERROR) to the block's
// output. The reads of 256 requests share one transaction, and a concept is
// read once per transaction, as the command remembers it per batch. The
// blocks are written in file order, so that the output is the same for any
// number of threads; with one thread there is no other thread at all.
//
// It reads plain CSV only (no quoted fields, which the benchmark's requests
// never have) and stops with status 2 on anything it does not expect: it is
// a yardstick, not a host.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <sqlite3.h>

#include <veltro/runtime.h>

#include "text_rules.h"
#include "arguments.h"
#include "baseline_arithmetic.h"

namespace {

constexpr std::size_t block_bytes = 64 * 1024;
constexpr int transaction_rows = 256;

// The request columns the arithmetic reads, in the order of the Field enum.
constexpr std::array<const char *, 13> column_names = {"EMPLEADO", "N_PRESTAMO", "CONCEPTO", "F_INICIO", "VALOR",
                                                       "MONTO_BASE", "MONTO_DEDUC", "PLAZO", "AMORTIZACION", "I",
                                                       "PER_I", "PER_GR_K", "CALENDAR"};
enum Field { empleado, n_prestamo, concepto, f_inicio, valor, monto_base, monto_deduc, plazo, amortizacion, i_rate,
             per_i, per_gr_k, calendar };

struct Failure : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Splits a line at its commas into `fields`; false when it holds a quote.
bool split(std::string_view line, std::vector<std::string_view> &fields)
{
    fields.clear();
    std::size_t at = 0;
    for (;;) {
        const std::size_t comma = line.find(',', at);
        const std::string_view f =
            line.substr(at, comma == std::string_view::npos ? std::string_view::npos : comma - at);
        if (f.find('"') != std::string_view::npos) return false;
        fields.push_back(f);
        if (comma == std::string_view::npos) return true;
        at = comma + 1;
    }
}

// The value of parameter `name` in a concept's text: entries NAME=VALUE
// separated by ';' or line ends, names without regard to case or blanks,
// the first entry of a name counting.
std::string_view parameter(std::string_view text, std::string_view name)
{
    while (!text.empty()) {
        const std::size_t end = text.find_first_of(";\r\n");
        const std::string_view entry = text.substr(0, end);
        const std::size_t eq = entry.find('=');
        if (eq != std::string_view::npos && vrt::same_ignoring_case(vrt::trimmed(entry.substr(0, eq)), name))
            return vrt::trimmed(entry.substr(eq + 1));
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return {};
}

template <typename T> T number(std::string_view text, const char *column, long at)
{
    text = vrt::trimmed(text);
    T v{};
    const auto r = std::from_chars(text.data(), text.data() + text.size(), v);
    if (r.ec != std::errc() || r.ptr != text.data() + text.size())
        throw Failure("byte " + std::to_string(at) + ", column " + column + ": not a plain number");
    return v;
}

template <std::size_t N> void copy_text(char (&to)[N], std::string_view text, const char *column, long at)
{
    if (text.size() >= N)
        throw Failure("byte " + std::to_string(at) + ", column " + column + ": longer than the loop holds");
    std::memcpy(to, text.data(), text.size());
    to[text.size()] = '\0';
}

void append_number(std::string &out, double v)
{
    if (v == 0) {
        out += '0';
        return;
    }
    char buf[400];
    const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
    out.append(buf, r.ptr);
}

struct Input {
    const char *data = nullptr;
    std::size_t size = 0;
    std::size_t body = 0;  // where the first request line starts
    std::array<std::size_t, column_names.size()> at{};  // field index of each column
    std::size_t width = 0;
};

// One thread's connection, statements and remembered concepts.
struct Worker {
    sqlite3 *db = nullptr;
    sqlite3_stmt *rows = nullptr, *cpto = nullptr;
    struct Remembered {
        char code[4];
        char tip_int;
        int32_t nper;
    };
    std::vector<Remembered> concepts;  // of the present transaction
    std::vector<std::string_view> fields;
    int in_transaction = 0;  // requests read in the open transaction

    explicit Worker(const std::string &path)
    {
        if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK)
            throw Failure("cannot open " + path + ": " + sqlite3_errmsg(db));
        if (sqlite3_prepare_v2(db, vbench::baseline_statement, -1, &rows, nullptr) != SQLITE_OK ||
            sqlite3_prepare_v2(db, "SELECT CPTO_I FROM CMP WHERE CONCEPTO = ?1", -1, &cpto, nullptr) != SQLITE_OK)
            throw Failure(sqlite3_errmsg(db));
    }
    ~Worker()
    {
        sqlite3_finalize(rows);
        sqlite3_finalize(cpto);
        sqlite3_close(db);
    }
    Worker(const Worker &) = delete;
    Worker &operator=(const Worker &) = delete;

    void exec(const char *sql)
    {
        if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) throw Failure(sqlite3_errmsg(db));
    }
    void end_transaction()
    {
        if (in_transaction) exec("COMMIT");
        in_transaction = 0;
        concepts.clear();
    }

    const Remembered &concept_of(const char *code)
    {
        for (const Remembered &r : concepts)
            if (std::strcmp(r.code, code) == 0) return r;
        Remembered r{};
        std::memcpy(r.code, code, sizeof r.code);
        r.tip_int = 'N';
        sqlite3_bind_text(cpto, 1, code, -1, SQLITE_STATIC);
        const int rc = sqlite3_step(cpto);
        if (rc == SQLITE_ROW) {
            const std::string_view text(reinterpret_cast<const char *>(sqlite3_column_text(cpto, 0)),
                                        static_cast<std::size_t>(sqlite3_column_bytes(cpto, 0)));
            const std::string_view tip = parameter(text, "MSP:TipInt");
            if (!tip.empty()) r.tip_int = vrt::ascii_upper(tip.front());
            const std::string_view nper = parameter(text, "MSP:NPer");
            r.nper = static_cast<int32_t>(std::strtol(std::string(nper).c_str(), nullptr, 10));
        } else if (rc != SQLITE_DONE) {
            throw Failure(sqlite3_errmsg(db));
        }
        sqlite3_reset(cpto);
        concepts.push_back(r);
        return concepts.back();
    }

    // Quotes the request lines of [from, to) of the input into `out`. A
    // failure names the line by its byte offset in the file: counting lines
    // would cost a pass over the input on one thread.
    void quote(const Input &in, std::size_t from, std::size_t to, std::string &out)
    {
        std::size_t at = from;
        while (at < to) {
            const void *nl = std::memchr(in.data + at, '\n', to - at);
            const std::size_t end = nl ? static_cast<std::size_t>(static_cast<const char *>(nl) - in.data) : to;
            std::string_view line(in.data + at, end - at);
            const long offset = static_cast<long>(at);
            at = end + 1;
            if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
            if (line.empty()) continue;
            if (!split(line, fields)) throw Failure("byte " + std::to_string(offset) + ": a quoted field");
            if (fields.size() != in.width)
                throw Failure("byte " + std::to_string(offset) + ": not as many values as the header");
            auto field = [&](Field f) { return fields[in.at[f]]; };
            vbench::Loan l{};
            copy_text(l.empleado, field(empleado), "EMPLEADO", offset);
            copy_text(l.n_prestamo, field(n_prestamo), "N_PRESTAMO", offset);
            copy_text(l.concepto, field(concepto), "CONCEPTO", offset);
            copy_text(l.calendar, field(calendar), "CALENDAR", offset);
            const std::string_view start = vrt::trimmed(field(f_inicio));
            l.f_inicio = vrt_date_parse_iso(start.data(), start.size());
            if (l.f_inicio == 0) throw Failure("byte " + std::to_string(offset) + ", column F_INICIO: not a date");
            l.valor = number<double>(field(valor), "VALOR", offset);
            l.monto_base = number<double>(field(monto_base), "MONTO_BASE", offset);
            l.monto_deduc = number<double>(field(monto_deduc), "MONTO_DEDUC", offset);
            l.i = number<double>(field(i_rate), "I", offset);
            l.plazo = number<int32_t>(field(plazo), "PLAZO", offset);
            l.amortizacion = number<int32_t>(field(amortizacion), "AMORTIZACION", offset);
            l.per_i = number<int32_t>(field(per_i), "PER_I", offset);
            l.per_gr_k = number<int32_t>(field(per_gr_k), "PER_GR_K", offset);

            if (in_transaction == transaction_rows) end_transaction();
            if (in_transaction++ == 0) exec("BEGIN");
            const Remembered &c = concept_of(l.concepto);
            l.tip_int = c.tip_int;
            l.nper = c.nper;
            sqlite3_bind_text(rows, 1, l.empleado, -1, SQLITE_STATIC);
            sqlite3_bind_text(rows, 2, l.n_prestamo, -1, SQLITE_STATIC);
            vrt_decimal rate = 0;
            const double cuota = vbench::baseline_installment(rows, l, &rate);

            out.append(line);
            out += ',';
            append_number(out, cuota);
            out += ',';
            if (l.tip_int == 'E') append_number(out, vrt_decimal_real(rate));
            out += ",\n";
        }
    }
};

// Some whole lines of the input, and their results once done.
struct Block {
    std::size_t from, to;
    std::string out;
    bool done = false;
};

std::vector<Block> blocks_of(const Input &in)
{
    std::vector<Block> blocks;
    std::size_t at = in.body;
    while (at < in.size) {
        std::size_t to = std::min(in.size, at + block_bytes);
        if (to < in.size) {
            const void *nl = std::memchr(in.data + to, '\n', in.size - to);
            to = nl ? static_cast<std::size_t>(static_cast<const char *>(nl) - in.data) + 1 : in.size;
        }
        blocks.push_back({at, to, {}, false});
        at = to;
    }
    return blocks;
}

Input map_input(const char *path)
{
    const int fd = open(path, O_RDONLY);
    if (fd < 0) throw Failure(std::string("cannot open ") + path + ": " + std::strerror(errno));
    struct stat st;
    if (fstat(fd, &st) != 0 || st.st_size == 0) throw Failure(std::string("cannot read ") + path);
    Input in;
    in.size = static_cast<std::size_t>(st.st_size);
    void *p = mmap(nullptr, in.size, PROT_READ, MAP_PRIVATE, fd, 0);
    close(fd);
    if (p == MAP_FAILED) throw Failure(std::string("cannot map ") + path + ": " + std::strerror(errno));
    in.data = static_cast<const char *>(p);

    const char *nl = static_cast<const char *>(std::memchr(in.data, '\n', in.size));
    std::string_view header(in.data, nl ? static_cast<std::size_t>(nl - in.data) : in.size);
    in.body = nl ? static_cast<std::size_t>(nl - in.data) + 1 : in.size;
    if (!header.empty() && header.back() == '\r') header.remove_suffix(1);
    std::vector<std::string_view> names;
    if (!split(header, names)) throw Failure("the header holds a quote");
    in.width = names.size();
    for (std::size_t c = 0; c < column_names.size(); ++c) {
        auto it = std::find_if(names.begin(), names.end(),
                               [&](std::string_view n) { return vrt::same_ignoring_case(vrt::trimmed(n), column_names[c]); });
        if (it == names.end()) throw Failure(std::string("the column ") + column_names[c] + " is missing");
        in.at[c] = static_cast<std::size_t>(it - names.begin());
    }
    return in;
}

void write_all(std::string_view s)
{
    while (!s.empty()) {
        const ssize_t n = write(1, s.data(), s.size());
        if (n <= 0) throw Failure(std::string("cannot write the results: ") + std::strerror(errno));
        s.remove_prefix(static_cast<std::size_t>(n));
    }
}

int run(const std::string &db, unsigned threads, const char *requests)
{
    const Input in = map_input(requests);
    write_all(std::string(in.data, in.body - (in.body > 0 && in.data[in.body - 1] == '\n' ? 1 : 0))
                  .append(",CUOTA,TASA_PERIODO,ERROR\n"));
    std::vector<Block> blocks = blocks_of(in);

    if (threads == 1) {
        Worker w(db);
        std::string out;
        for (const Block &b : blocks) {
            out.clear();
            w.quote(in, b.from, b.to, out);
            write_all(out);
        }
        w.end_transaction();
        return 0;
    }

    // A thread takes the next block; the main thread writes them in order,
    // and a thread waits when it runs too far ahead of the writing.
    std::mutex m;
    std::condition_variable done_cv, room_cv;
    std::size_t next = 0, written = 0;
    const std::size_t window = 8 * threads;
    std::string failure;
    auto work = [&] {
        try {
            Worker w(db);
            for (;;) {
                std::size_t k;
                {
                    std::unique_lock<std::mutex> g(m);
                    room_cv.wait(g, [&] { return next < written + window || !failure.empty(); });
                    if (next == blocks.size() || !failure.empty()) break;
                    k = next++;
                }
                w.quote(in, blocks[k].from, blocks[k].to, blocks[k].out);
                {
                    std::lock_guard<std::mutex> g(m);
                    blocks[k].done = true;
                }
                done_cv.notify_all();
            }
            w.end_transaction();
        } catch (const std::exception &e) {
            std::lock_guard<std::mutex> g(m);
            if (failure.empty()) failure = e.what();
        }
        done_cv.notify_all();
        room_cv.notify_all();
    };
    std::vector<std::thread> pool;
    for (unsigned t = 0; t < threads; ++t) pool.emplace_back(work);
    std::string write_failure;
    for (std::size_t k = 0; k < blocks.size(); ++k) {
        {
            std::unique_lock<std::mutex> g(m);
            done_cv.wait(g, [&] { return blocks[k].done || !failure.empty(); });
            if (!failure.empty()) break;
        }
        try {
            write_all(blocks[k].out);
        } catch (const std::exception &e) {
            std::lock_guard<std::mutex> g(m);
            failure = e.what();
            break;
        }
        std::string().swap(blocks[k].out);
        {
            std::lock_guard<std::mutex> g(m);
            written = k + 1;
        }
        room_cv.notify_all();
    }
    room_cv.notify_all();
    for (std::thread &t : pool) t.join();
    if (!failure.empty()) throw Failure(failure);
    return 0;
}

}  // namespace

int main(int argc, char **argv)
{
    std::string db, requests;
    unsigned threads = 1;
    CLI::App app{"The least work a batch of requests needs, to measure veltro quote against; the results go to "
                 "standard output.",
                 "veltro_limit_loop"};
    app.add_option("--db", db, "the payroll database, a SQLite file")->required();
    app.add_option("--threads", threads, "threads, each with its own connection (default 1)");
    app.add_option("REQUESTS", requests, "the requests CSV file")->required();
    if (std::optional<int> status = vbench::parse_arguments(app, argc, argv)) return *status;
    threads = std::max(1u, threads);
    // As the host data library does: SQLite's memory statistics take one
    // process-wide lock per allocation, on which the threads would queue.
    sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
    try {
        return run(db, threads, requests.c_str());
    } catch (const std::exception &e) {
        std::fprintf(stderr, "veltro_limit_loop: %s\n", e.what());
        return 2;
    }
}
