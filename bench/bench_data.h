// The benchmarks' payroll: a database of loans with scheduled payments, and
// loan requests against it, all made up from the loan's number alone so that
// every run, and every program, sees the same data.
#ifndef VELTRO_BENCH_BENCH_DATA_H
#define VELTRO_BENCH_BENCH_DATA_H

#include <cstdint>
#include <string>

namespace vbench {

constexpr int payments_per_loan = 5;

// One loan request, as the host writes it into MSP:RECORD.
struct Request {
    std::string empleado, n_prestamo, concepto, calendar;
    int32_t f_inicio;  // day number
    double valor, monto_base, monto_deduc, i;
    int32_t plazo, amortizacion, per_i, per_gr_k;
};

// The concept of each request; their parameter texts, with tracing off.
struct Concept {
    const char *code;
    const char *cpto_i;
    char tip_int;
    int32_t nper;
};
extern const Concept concepts[4];

// The request for loan `loan` (0 .. loans-1).
Request request_of(long loan);

// The loan the r-th request of a batch asks for: every loan in turn, in an
// order that jumps about the file as a payroll run's loans would.
long loan_of_request(long r, long loans);

// Creates the database at `path` (which must not exist): the concepts, and
// payments_per_loan scheduled payments for each of `loans` loans. Throws
// std::runtime_error on failure.
void build_database(const std::string &path, long loans);

// ISO text of a day number.
std::string iso_date(int32_t day);

}  // namespace vbench

#endif
