#include "quote_row.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <new>

#include <veltro/dalvora.h>
#include <veltro/records.h>
#include <veltro/runtime.h>
#include <veltro/veltro.h>

#include "warnings.h"

namespace veltro::cli {

namespace {

// MSP:TASA_PERIODO holds this NaN when the request gave no value: the module
// writes a finite rate or nothing, so the NaN still being there afterwards
// means the field was left alone.
constexpr uint64_t no_tasa_bits = 0x7ff8'0000'7e1a'0001ULL;

// The thread's CallStop is one of the runtime's thread instances: a
// thread_local with a destructor would make the C library allocate, and end
// the process when it cannot, the first time a thread touched it.
void stop_init(void *p) { new (p) CallStop(); }
void stop_fini(void *p) { static_cast<CallStop *>(p)->~CallStop(); }
const vrt_instance_type stop_type = {sizeof(CallStop), stop_init, stop_fini};

// Called by the runtime, from C: nothing may leave it but by returning. The
// call's thread made its CallStop before the call.
void on_stop(const char *message, void *)
{
    auto *stop = static_cast<CallStop *>(vrt_instance(&stop_type));
    if (!stop) return;
    stop->stopped = true;
    try {
        stop->message = message ? message : "";
    } catch (const std::bad_alloc &) {
        stop->message_lost = true;
    }
}

void start_call(CallStop &stop)
{
    stop.stopped = stop.message_lost = false;
    stop.message.clear();
}

void check_stop(const CallStop &stop)
{
    if (stop.message_lost) throw std::bad_alloc();
}

uint64_t real_bits(double v)
{
    uint64_t u;
    std::memcpy(&u, &v, sizeof u);
    return u;
}

}  // namespace

void install_stop_handler() { vrt_set_stop_handler(on_stop, nullptr); }

CallStop &call_stop()
{
    auto *stop = static_cast<CallStop *>(vrt_instance(&stop_type));
    if (!stop) throw std::bad_alloc();
    return *stop;
}

std::string trace_lost_error(long line, unsigned long lost, const std::string &why)
{
    // The installment stands, but the trace that was asked for is short:
    // the row says so rather than pass as complete.
    return "line " + std::to_string(line) + ": the installment was computed, but " + std::to_string(lost) +
           " of its trace lines could not be written: " + why;
}

void quote_row(const CsvRecord &row, const Columns &columns, bool warnings, CallValues &values, RowResult &r)
{
    // Cleared field by field: the texts keep their storage for the next row.
    r.computed = r.has_tasa = false;
    r.cuota = r.tasa = 0;
    r.error.clear();
    r.warning.clear();
    r.trace_records = 0;
    Filled f = fill_request(row, columns);
    if (!f.ok) {
        r.error = std::move(f.error);
        return;
    }
    unsigned char *msp = dalvora_record(DALVORA_MSP);
    if (!f.has_tasa) {
        double sentinel;
        std::memcpy(&sentinel, &no_tasa_bits, sizeof sentinel);
        vr_store_real(msp, VR_MSP_TASA_PERIODO, sentinel);
    }
    CallStop &stop = call_stop();
    start_call(stop);
    const unsigned long records_before = dalvora_trace_records();
    const unsigned long failed_before = dalvora_trace_failed();
    if (warnings) {
        values.start();
        ValuesWatch watch(values);
        VELTRO();
    } else {
        VELTRO();
    }
    if (values.out_of_memory) throw std::bad_alloc();
    r.trace_records = dalvora_trace_records() - records_before;
    const unsigned long trace_lost = dalvora_trace_failed() - failed_before;
    const double c = vr_load_real(msp, VR_MSP_CUOTA);
    const double t = vr_load_real(msp, VR_MSP_TASA_PERIODO);
    check_stop(stop);
    if (stop.stopped && dalvora_concept_found() < 0) {
        // The module stops at the statement on LIB, but the read that
        // failed was the concept's.
        r.error = "line " + std::to_string(row.line) + ": the concept \"" +
                  std::string(field_of(row, columns.at[static_cast<std::size_t>(Field::concepto)])) +
                  "\" could not be read, so no installment was computed: " + stop.message;
        return;
    }
    if (stop.stopped) {
        r.error = "line " + std::to_string(row.line) + ": the payments already scheduled for employee \"" +
                  std::string(field_of(row, columns.at[static_cast<std::size_t>(Field::empleado)])) + "\", loan \"" +
                  std::string(field_of(row, columns.at[static_cast<std::size_t>(Field::n_prestamo)])) +
                  "\" could not be read, so no installment was computed: " + stop.message;
        return;
    }
    if (!std::isfinite(c)) {
        r.error = "line " + std::to_string(row.line) + ": the calculation gave no finite installment";
        return;
    }
    r.computed = true;
    r.cuota = c;
    if (real_bits(t) != no_tasa_bits && std::isfinite(t)) {
        r.has_tasa = true;
        r.tasa = t;
    }
    if (trace_lost) r.error = trace_lost_error(row.line, trace_lost, dalvora_trace_error());
    if (warnings) call_notes(values, c, r.warning);
}

}  // namespace veltro::cli
