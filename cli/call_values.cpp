/*
 * Copies a call's working values into a CallValues while the call runs. A ValuesWatch installs the
 * callback for as long as it lives, and the callback sorts each step's values into their fields.
 * The row and installment amounts are read from the thread's own records, so the watch must be
 * made on the thread that makes the call.
 */
#include "call_values.h"

#include <new>

#include <veltro/dalvora.h>
#include <veltro/records.h>

#include "record_text.h"

namespace veltro::cli {

namespace {

// Copies the row out of LIB at once, since the next fetch reuses the record. The working values
// are taken for a payment only: at a skipped row the Call still holds those of an earlier one.
void keep_row(CallValues &v, CallStep outcome, const Call &c)
{
    const unsigned char *lib = v.lib;
    if (!lib) return;
    SeenRow r;
    r.fecha = vr_load_date(lib, VR_LIB_FECHA);
    r.valor = vr_load_real(lib, VR_LIB_VALOR);
    r.marca = std::string(field_text(lib, VR_LIB_MARCA, VR_LIB_MARCA_SIZE));
    r.outcome = outcome;
    if (outcome == CallStep::payment) {
        r.dias = c.dias;
        r.Plazo = c.Plazo;
        r.FctCmp = c.FctCmp;
        r.Cuota = c.Cuota;
    }
    v.rows.push_back(std::move(r));
}

void note_date(CallValues &v)
{
    const unsigned char *lib = v.lib, *msp = v.msp;
    if (!lib || !msp) return;
    const int32_t fecha = vr_load_date(lib, VR_LIB_FECHA);
    if (fecha >= vr_load_date(msp, VR_MSP_F_INICIO)) return;
    // The first early date is taken whatever it is, because earliest starts at 0, itself no date
    // seen. Dates 990, 995 and 980 against a start of 1000 give a count of 3 and an earliest of
    // 980.
    if (v.before_start++ == 0 || fecha < v.earliest) v.earliest = fecha;
}

double msp_real(const CallValues &v, std::size_t offset) { return v.msp ? vr_load_real(v.msp, offset) : 0; }

// Called by the module in the middle of a call: nothing may leave it.
void seen(void *context, CallStep step, const Call &c, std::string_view detail)
{
    auto &v = *static_cast<CallValues *>(context);
    // Set outside the try, so the last step is known even when memory runs out in it.
    v.reached = step;
    try {
        switch (step) {
        case CallStep::debug_text: v.debug_text.assign(detail); break;
        case CallStep::type_text: v.type_text.assign(detail); break;
        case CallStep::parameters:
            v.seen = true;
            v.Debug = c.Debug;
            v.TipInt = c.TipInt;
            v.NPer_read = c.NPer;
            break;
        case CallStep::nper_assumed: v.NPer_assumed = true; break;
        case CallStep::rate:
            v.NPer = c.NPer;
            v.Divisor_i = c.Divisor_i;
            v.n_r_k = c.n_r_k;
            v.wInt = c.wInt;
            break;
        case CallStep::row_unmarked:
        case CallStep::row_not_positive:
        case CallStep::payment:
            // Skipped rows count as fetched too, so fetched less taken is the number skipped.
            ++v.fetched;
            if (step == CallStep::payment) {
                ++v.taken;
                note_date(v);
            }
            if (v.keep_rows) keep_row(v, step, c);
            break;
        case CallStep::annuity: v.WFACT = c.WFACT; break;
        case CallStep::installment:
            v.Vlr_F = c.Vlr_F;
            v.VlrIni = c.VlrIni;
            v.Valor = msp_real(v, VR_MSP_VALOR);
            // Must be read at this step: the interest floor may overwrite MSP:Cuota before the
            // last one.
            v.cuota_annuity = msp_real(v, VR_MSP_CUOTA);
            break;
        case CallStep::floor:
            v.PerI = c.PerI;
            v.DiasAno = c.DiasAno;
            v.TasaPer = c.TasaPer;
            v.balance = c.balance;
            v.interest = c.interest;
            v.CuotaMin = c.CuotaMin;
            v.cuota = msp_real(v, VR_MSP_CUOTA);
            break;
        }
    } catch (const std::bad_alloc &) {
        // The call goes on, but a text or row may be missing from the values.
        v.out_of_memory = true;
    }
}

}  // namespace

// Leaves keep_rows and the record pointers as they are.
void CallValues::start()
{
    seen = out_of_memory = NPer_assumed = false;
    reached = CallStep::debug_text;
    debug_text.clear();
    type_text.clear();
    Debug = 0;
    TipInt = ' ';
    NPer_read = NPer = 0;
    Divisor_i = n_r_k = 0;
    wInt = WFACT = 0;
    fetched = taken = before_start = 0;
    earliest = 0;
    rows.clear();
    Vlr_F = VlrIni = Valor = cuota_annuity = 0;
    PerI = DiasAno = TasaPer = balance = interest = CuotaMin = cuota = 0;
}

// The observer points at both values and this object, so values must outlive the watch.
ValuesWatch::ValuesWatch(CallValues &values) : observer_{seen, &values}, before_(dalvora_call_observer())
{
    values.lib = dalvora_record(DALVORA_LIB);
    values.msp = dalvora_record(DALVORA_MSP);
    dalvora_set_call_observer(&observer_);
}

// Putting back the earlier observer lets watches nest, if they end in reverse order.
ValuesWatch::~ValuesWatch() { dalvora_set_call_observer(before_); }

}  // namespace veltro::cli
