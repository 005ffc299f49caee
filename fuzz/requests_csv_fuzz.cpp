// The command's request reader on arbitrary bytes: every record comes back
// with its line, fields that are within bounds, and rows turned into loan
// requests without a crash, whatever the quoting.
#include <cstdio>
#include <string>

#include "cli/csv_reader.h"
#include "cli/request.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::FILE *in = fmemopen(const_cast<uint8_t *>(data), size, "rb");
    if (!in) return 0;
    veltro::cli::CsvReader reader(in);
    veltro::cli::CsvRecord record;
    veltro::cli::Columns columns;
    bool have_header = false;
    long last_line = 0;
    size_t records = 0;
    while (reader.next(record)) {
        // Each record begins on a later line than the one before: none is
        // given twice, none out of order.
        if (record.line <= last_line) __builtin_trap();
        last_line = record.line;
        size_t bytes = 0;
        for (const std::string &f : record.fields) bytes += f.size();
        if (bytes > veltro::cli::CsvReader::max_record_bytes) __builtin_trap();
        if (!have_header) {
            have_header = veltro::cli::map_columns(record.fields, columns).empty();
            if (!have_header) break;
        } else if (record.problem.empty()) {
            (void)veltro::cli::fill_request(record, columns);
        }
        if (++records > size + 1) __builtin_trap();  // never more records than bytes
    }
    std::fclose(in);
    return 0;
}
