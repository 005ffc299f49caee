// The working values of one call of VELTRO.
//
// They are created at the start of a call with the values below and end with
// it: the module keeps nothing from one call to the next. The names are the
// ones the trace shows.
#ifndef VELTRO_CALC_CALL_H
#define VELTRO_CALC_CALL_H

#include <cstdint>

#include "decimal.h"
#include "interest_types.h"

namespace veltro {

constexpr std::size_t sentencia_size = 10040;  // with its terminating zero

struct CallObserver;  // call_observer.h

struct Call {
    uint8_t Debug = 0;       // trace switch: tracing while not 0
    char TipInt = ' ';       // interest type, as read
    int32_t NPer = 0;        // compounding periods per year
    double Divisor_i = 0;    // days of the year for prorating a rate
    double n_r_k = 0;        // number of installments, not necessarily whole
    vrt_decimal wInt = 0;    // periodic rate
    vrt_decimal WFACT = 0;   // annuity factor
    vrt_decimal FctCmp = 0;  // compound factor of one scheduled payment
    double Vlr_F = 0;        // present value of the scheduled payments
    double VlrIni = 0;       // amount to amortize
    double CuotaMin = 0;     // floor of the installment
    char SentenciaSQL[sentencia_size];  // empty at the start: see Call()

    // Present value of the scheduled payments, per accepted row.
    double dias = 0;
    double Plazo = 0;
    double Cuota = 0;

    // Interest floor.
    double PerI = 0;
    double DiasAno = 0;
    double TasaPer = 0;
    int32_t Centenas = 0;
    double balance = 0;   // MSP:MONTO_BASE - MSP:MONTO_DEDUC
    double interest = 0;  // balance x TasaPer, rounded: CuotaMin before the hundreds

    // The host's observer of this call, or null (call_observer.h).
    const CallObserver *observer = nullptr;

    // Only the first byte of SentenciaSQL makes it empty; clearing all of it
    // on every call would be work for nothing.
    Call() { SentenciaSQL[0] = '\0'; }
};

}  // namespace veltro

#endif
