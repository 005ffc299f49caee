// Quoting one request row on the calling thread: its texts into MSP:RECORD,
// the call, and what came out of it.
#ifndef VELTRO_CLI_QUOTE_ROW_H
#define VELTRO_CLI_QUOTE_ROW_H

#include <string>

#include "csv_record.h"
#include "request.h"
#include "call_values.h"

namespace veltro::cli {

struct RowResult {
    bool computed = false;  // CUOTA holds an installment
    double cuota = 0;
    bool has_tasa = false;  // TASA_PERIODO holds a value (given, or written by the call)
    double tasa = 0;
    std::string error;    // why the row has no result; empty on success
    std::string warning;  // notes on a computed result (warnings.h)
    unsigned long trace_records = 0;  // trace records the call made
};

// Makes the module's stop fail the row of the thread that stopped, instead
// of ending the process. Once, before any call.
void install_stop_handler();

// Whether the calling thread's calls since the last reset stopped, and with
// which message.
struct CallStop {
    bool stopped = false;
    std::string message;
    bool message_lost = false;  // no memory to keep it: the call ran out of memory
};
// The calling thread's; throws std::bad_alloc when memory for it cannot be had.
CallStop &call_stop();

// Quotes `row`. With `warnings`, the call is observed into `values` and
// notes are looked for. `result`'s and `values`' texts keep their storage
// from row to row.
void quote_row(const CsvRecord &row, const Columns &columns, bool warnings, CallValues &values, RowResult &result);

// The error of a row whose installment stands but whose trace lines were
// lost (`lost` of them).
std::string trace_lost_error(long line, unsigned long lost, const std::string &why);

}  // namespace veltro::cli

#endif
