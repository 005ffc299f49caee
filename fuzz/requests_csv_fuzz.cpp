// The command's request reading on arbitrary bytes. Read whole, or cut into
// pieces of records that are read apart as the workers read them, the input
// gives the same records, each with its line, in order, and rows turn into
// loan requests without a crash, whatever the quoting.
#include <string>
#include <vector>

#include <sys/mman.h>
#include <unistd.h>

#include "cli/csv_record.h"
#include "cli/record_cutter.h"
#include "cli/request.h"
#include "cli/request_input.h"

namespace {

using namespace veltro::cli;

std::string shown(const CsvRecord &r)
{
    std::string s = std::to_string(r.line) + ":" + std::to_string(r.size()) + ":";
    for (std::size_t i = 0; i < r.size(); ++i) s += std::string(r.field(i)) + '\x1f';
    return s + "!" + r.problem + std::to_string(r.problem_field);
}

// The bytes as a file to read from its start.
int file_of(const uint8_t *data, size_t size)
{
    const int fd = memfd_create("requests", 0);
    if (fd < 0) return -1;
    if (size && write(fd, data, size) != static_cast<ssize_t>(size)) {
        close(fd);
        return -1;
    }
    lseek(fd, 0, SEEK_SET);
    return fd;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1) return 0;
    // The first byte picks the delimiter and the size of the pieces.
    const char delimiter = ",;\t"[data[0] % 3];
    const std::size_t per_piece = 1 + data[0] / 3 % 7;
    ++data;
    --size;

    std::vector<std::string> whole;
    {
        const int fd = file_of(data, size);
        if (fd < 0) return 0;
        RequestInput input(fd, delimiter);
        CsvRecord record;
        Columns columns;
        bool have_header = false;
        long last_line = 0;
        while (input.next(record)) {
            // Each record begins on a later line than the one before: none is
            // given twice, none out of order.
            if (record.line <= last_line) __builtin_trap();
            last_line = record.line;
            std::size_t bytes = 0;
            for (std::size_t i = 0; i < record.size(); ++i) bytes += record.field(i).size();
            if (bytes > RecordCutter::max_record_bytes) __builtin_trap();
            if (!have_header) {
                std::vector<std::string> names;
                for (std::size_t i = 0; i < record.size(); ++i) names.emplace_back(record.field(i));
                have_header = map_columns(names, columns).empty();
            } else if (record.problem.empty()) {
                (void)fill_request(record, columns);
            }
            whole.push_back(shown(record));
            if (whole.size() > size + 1) __builtin_trap();  // never more records than bytes
        }
        close(fd);
    }

    std::vector<std::string> pieces;
    {
        const int fd = file_of(data, size);
        if (fd < 0) return 0;
        RequestInput input(fd, delimiter);
        RecordSplitter splitter(delimiter);
        Piece piece;
        while (input.next_piece(piece, per_piece, 64) == RequestInput::Got::piece) {
            PieceReader reader(piece, delimiter, splitter);
            CsvRecord record;
            while (reader.next(record)) pieces.push_back(shown(record));
        }
        close(fd);
    }
    if (pieces != whole) __builtin_trap();
    return 0;
}
