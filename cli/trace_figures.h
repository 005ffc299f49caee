// The figures of one call, read back from the trace lines the module wrote
// for it.
//
// The command never computes an installment a second way to explain it: it
// captures the call's own trace records (dalvora_capture_trace) and reads
// the values off them. The lines are labelled values, " LABEL value LABEL
// value ...", in a fixed order:
//   T1 concept parameters, T2 loan terms, T3 (when NPer was assumed),
//   T4 periodic rate, then per accepted payment a blank line and T5 to T8,
//   then T9 annuity factor, T10 installment, T11 installment after the floor.
// Values are written in the module's default form of a REAL (up to 15
// significant digits), which reads back as the double the module printed.
#ifndef VELTRO_CLI_TRACE_FIGURES_H
#define VELTRO_CLI_TRACE_FIGURES_H

#include <string>
#include <string_view>
#include <vector>

namespace veltro::cli {

struct TracedPayment {
    std::string fecha;  // as the trace shows it: dd.mm.yyyy
    double dias = 0, Plazo = 0, FctCmp = 0, Cuota = 0, valor = 0, Vlr_F_before = 0, Vlr_F = 0;
};

struct TraceFigures {
    char TipInt = ' ';
    long NPer_read = 0;  // as read from the concept (T2)
    bool NPer_assumed = false;  // T3: the rule assumed 24 periods
    double wInt = 0, n_r_k = 0, Divisor_i = 0;
    long NPer = 0;  // as used (T4)
    std::vector<TracedPayment> payments;
    double WFACT = 0, Valor = 0, Vlr_F = 0;
    double cuota_annuity = 0;  // MSP:Cuota before the floor (T10)
    double VlrIni = 0;
    double cuota = 0;  // MSP:Cuota after the floor (T11)
};

// Reads the lines of one call (as captured: each ends with a line end).
// Empty on success, else what could not be read.
std::string read_trace_figures(std::string_view lines, TraceFigures &figures);

}  // namespace veltro::cli

#endif
