// The least a call must compute, written by hand: the module's arithmetic
// around the rows of one prepared, bound query of the loan's scheduled
// payments. The per-call benchmark and the limit loop both measure VELTRO
// against it, so it lives here once.
#ifndef VELTRO_BENCH_BASELINE_ARITHMETIC_H
#define VELTRO_BENCH_BASELINE_ARITHMETIC_H

#include <cstdint>

#include <sqlite3.h>

#include "decimal.h"

namespace vbench {

// A request held compactly, with its concept's parameters already read: all
// the hand-written arithmetic needs of it, so that fetching it costs the
// baseline no more than it must.
struct Loan {
    char empleado[16], n_prestamo[8], concepto[4], calendar[2];
    char tip_int;
    int32_t nper;
    int32_t f_inicio, plazo, amortizacion, per_i, per_gr_k;
    double valor, monto_base, monto_deduc, i;
};

// The statement both the baseline and the limit loop prepare; ?1 is the
// employee, ?2 the loan number.
inline const char *const baseline_statement =
    "SELECT * FROM LIB WHERE EMPLEADO = ?1 AND N_PRESTAMO = ?2 ORDER BY FECHA";

// The installment of the loan, from the rows of `rows`, a statement already
// bound to the loan (it is reset afterwards). When `rate` is given it
// receives the periodic rate, which the module writes to TASA_PERIODO for
// interest type E.
double baseline_installment(sqlite3_stmt *rows, const Loan &l, vrt_decimal *rate = nullptr);

}  // namespace vbench

#endif
