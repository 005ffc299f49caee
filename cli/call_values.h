// The working values of the calls a thread makes, as the module made them,
// seen through the module's observer (calc/call_observer.h) instead of read
// back from a trace or worked out again.
//
// A ValuesWatch installs itself for the calling thread for as long as it
// lives; every call of VELTRO on that thread in the meantime fills the
// CallValues it was given, which start() readies for the next call. Only
// numbers and short texts are kept, unless `keep_rows` asks for every row of
// LIB the call fetched (explain's table); the notes need only counts.
#ifndef VELTRO_CLI_CALL_VALUES_H
#define VELTRO_CLI_CALL_VALUES_H

#include <cstdint>
#include <string>
#include <vector>

#include "calc/call_observer.h"

namespace veltro::cli {

// A row of LIB as the call fetched it, and what the call made of it.
struct SeenRow {
    int32_t fecha = 0;
    double valor = 0;
    std::string marca;
    CallStep outcome = CallStep::payment;  // row_unmarked, row_not_positive or payment (taken)
    double dias = 0, Plazo = 0, Cuota = 0;  // of a row taken
    vrt_decimal FctCmp = 0;
};

struct CallValues {
    bool keep_rows = false;  // set by the user: keep every row fetched in `rows`

    // What the last call made known, up to the step it reached; reset by start().
    bool seen = false;            // the call reached its parameters
    CallStep reached = CallStep::debug_text;  // the last step seen
    bool out_of_memory = false;   // something could not be kept: the values are not whole
    std::string debug_text, type_text;  // the parameters' texts as read
    uint8_t Debug = 0;
    char TipInt = ' ';
    int32_t NPer_read = 0, NPer = 0;
    bool NPer_assumed = false;
    double Divisor_i = 0, n_r_k = 0;
    vrt_decimal wInt = 0, WFACT = 0;
    long fetched = 0, taken = 0;   // rows the statement gave; rows the call took
    long before_start = 0;         // rows taken dated before MSP:F_INICIO
    int32_t earliest = 0;          // the earliest of those
    std::vector<SeenRow> rows;     // with keep_rows
    double Vlr_F = 0, VlrIni = 0, Valor = 0;
    double cuota_annuity = 0;      // MSP:Cuota before the floor
    double PerI = 0, DiasAno = 0, TasaPer = 0, balance = 0, interest = 0, CuotaMin = 0;
    double cuota = 0;              // MSP:Cuota after the floor

    // The watching thread's LIB:RECORD and MSP:RECORD, looked up once a call
    // rather than at every row the call takes.
    const unsigned char *lib = nullptr, *msp = nullptr;

    void start();
};

// Observes the calling thread's calls into `values` while it lives.
class ValuesWatch {
public:
    explicit ValuesWatch(CallValues &values);
    ~ValuesWatch();
    ValuesWatch(const ValuesWatch &) = delete;
    ValuesWatch &operator=(const ValuesWatch &) = delete;

private:
    CallObserver observer_;
    const void *before_;
};

}  // namespace veltro::cli

#endif
