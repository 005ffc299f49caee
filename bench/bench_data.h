// The benchmarks' payroll: a database of loans with scheduled payments, and
// loan requests against it, all made up from the loan's number alone so that
// every run, and every program, sees the same data.
#ifndef VELTRO_BENCH_BENCH_DATA_H
#define VELTRO_BENCH_BENCH_DATA_H

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "fixture.h"

namespace vbench {

constexpr int payments_per_loan = 5;

// One loan request, as the host writes it into MSP:RECORD: the tests' own
// (vtest::fill_msp writes it), holding 0 in TASA_PERIODO.
using Request = vtest::Loan;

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
//
// With `other_tables` the file also holds what a payroll keeps beside its
// loans: its employees (EMPLEADOS) and their paid concepts of past months
// (NOMINA, history_per_loan rows a loan), written loan by loan with the
// payments so that the loans' pages lie spread among theirs, as in a file
// grown over years. At 100,000 loans the file is about 121 MB, against 40
// without; the loans, and so every quote, are the same.
constexpr int history_per_loan = 7;
void build_database(const std::string &path, long loans, bool other_tables = false);

// ISO text of a day number.
std::string iso_date(int32_t day);

// The requests as the command reads them: the header of a requests file,
// and a request's line (without its line end).
extern const char *const requests_header;
std::string request_line(const Request &r);

// The CUOTA column of the command's results for those requests (the field
// after the request's 13), row by row: -1 where a row has none.
std::vector<double> cuotas_of(const std::string &results);

// How many rows two CUOTA columns agree on, an installment in both; a row
// that one column has and the other lacks counts against them.
long agreeing(const std::vector<double> &a, const std::vector<double> &b);

// Creates a payroll of `loans` loans as the file `payroll.db` of `folder`,
// saying so on standard error; its path.
std::string build_payroll(const std::filesystem::path &folder, long loans);

}  // namespace vbench

#endif
