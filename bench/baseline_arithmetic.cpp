/*
 * Computes a loan's installment in three steps: the periodic rate from the interest type, the
 * present value of the scheduled payments at that rate, then an annuity on what remains of the
 * loan's amount, raised to an interest floor if that is higher. Rates and factors pass through the
 * runtime's decimal conversions between steps, so the order of storing and rounding affects the
 * result.
 */
#include "baseline_arithmetic.h"

#include <cmath>

#include <veltro/runtime.h>

#include "picture.h"
#include "rounding.h"

namespace vbench {

namespace {

double power(double base, double exponent) { return base > 0 ? std::pow(base, exponent) : 0.0; }

// Keeps the low 32 bits, so 2147483648 becomes -2147483648 without signed overflow.
int32_t wrap(int64_t v) { return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(v))); }

// The present value of the loan's scheduled payments at wInt, from the
// rows of a statement already bound.
double present_value(sqlite3_stmt *s, const Loan &l, vrt_decimal wInt)
{
    const bool actual = l.calendar[0] == 'J' && l.calendar[1] == '\0';
    int32_t ys = 0, ms = 0, ds = 0;
    if (!actual) vrt_date_ymd(l.f_inicio, &ys, &ms, &ds);
    const double base = vrt_decimal_sum_real(VRT_DECIMAL_ONE, wInt);
    double vlr_f = 0;
    while (sqlite3_step(s) == SQLITE_ROW) {
        // LIB's columns: EMPLEADO, N_PRESTAMO, FECHA, VALOR, MARCA.
        const unsigned char *marca = sqlite3_column_text(s, 4);
        int ml = sqlite3_column_bytes(s, 4);
        while (ml > 0 && marca[ml - 1] == ' ') --ml;
        // Rows whose MARCA is empty or all spaces do not count.
        if (ml == 0) continue;
        const double valor = sqlite3_column_double(s, 3);
        if (!(valor > 0)) continue;
        const int32_t fecha = vrt_date_parse_iso(reinterpret_cast<const char *>(sqlite3_column_text(s, 2)),
                                                 static_cast<size_t>(sqlite3_column_bytes(s, 2)));
        int32_t dias;
        if (actual) {
            dias = wrap(int64_t{fecha} - l.f_inicio + 1);
        } else {
            int32_t yp, mp, dp;
            vrt_date_ymd(fecha, &yp, &mp, &dp);
            // Months of 30 days, both ends counted: 15 January to 15 March gives 60 + 0 + 1 = 61.
            dias = wrap((int64_t{yp} - ys) * 360 + (int64_t{mp} - ms) * 30 + (dp - ds) + 1);
        }
        const double plazo = l.amortizacion != 0 ? dias / static_cast<double>(l.amortizacion) : 0.0;
        vrt_decimal fct = vrt_store_decimal(power(base, plazo));
        if (fct < 1) fct = 1;
        // Each payment is rounded before it is added, so the sum can differ from one rounded at
        // the end.
        vlr_f += vrt_round_whole(valor / vrt_decimal_real(fct));
    }
    sqlite3_reset(s);
    return vlr_f;
}

}  // namespace

double baseline_installment(sqlite3_stmt *s, const Loan &l, vrt_decimal *rate)
{
    const bool actual = l.calendar[0] == 'J' && l.calendar[1] == '\0';
    const double divisor = actual ? 365.0 : 360.0;
    int32_t nper = l.nper;
    vrt_decimal w;
    if (l.tip_int == 'A') {
        if (nper <= 0) nper = 2;
        w = vrt_picture_n15_8(l.i / 100.0);
        // The yearly rate is spread over nper compounding periods: 21 % with nper 2 gives about
        // 0.1, as 1.1 squared is 1.21.
        w = vrt_store_decimal(power(vrt_decimal_sum_real(VRT_DECIMAL_ONE, w), vrt_long_quotient_real(1, nper)) - 1.0);
    } else if (l.tip_int == 'E') {
        if (nper <= 0) nper = 24;
        w = vrt_picture_n15_8(l.i / 100.0);
        w = vrt_store_decimal(
            (power(vrt_decimal_sum_real(VRT_DECIMAL_ONE, w), vrt_long_quotient_real(1, nper)) - 1.0) * nper);
        w = vrt_picture_n15_8(vrt_decimal_times_long_real(w, l.per_i) / divisor);
    } else {
        // A nominal rate, taken in proportion: 12 % for 30 days of 360 gives 360 / 36000 = 0.01.
        w = vrt_picture_n15_8((l.i * l.per_i) / (divisor * 100.0));
    }
    double n = l.amortizacion != 0 ? vrt_long_quotient_real(wrap(int64_t{l.plazo} - l.per_gr_k), l.amortizacion)
                                   : 1.0;
    if (n == 0) n = 1.0;

    const double vlr_f = present_value(s, l, w);
    if (rate) *rate = w;

    const double wr = vrt_decimal_real(w);
    const double p = power(vrt_decimal_sum_real(VRT_DECIMAL_ONE, w), n);
    // A zero rate makes p 1 and would divide by zero, so the amount is split evenly; an infinite p
    // would give NaN, so the factor takes its limit, the rate.
    const double f = p == 1.0 ? 1.0 / n : p == HUGE_VAL ? wr : (wr * p) / (p - 1.0);
    double cuota = vrt_round_whole((l.valor - vlr_f) * vrt_decimal_real(vrt_store_decimal(f)));

    const double dias_ano = actual ? 365.25 : 360.0;
    const double tasa = l.i / 100.0 / dias_ano * l.per_i;
    double minimum = vrt_round_whole((l.monto_base - l.monto_deduc) * tasa);
    // The floor goes up to the next whole hundred: 12340 becomes 12400, while 12300 stays.
    const double hundreds = std::trunc(minimum / 100.0) * 100.0;
    if (minimum - hundreds > 0) minimum = hundreds + 100.0;
    if (minimum <= 0) minimum = 0;
    return minimum >= cuota ? minimum : cuota;
}

}  // namespace vbench
