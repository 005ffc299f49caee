// A whole VELTRO call on arbitrary MSP, CMP and LIB record bytes: NaN,
// infinities, huge values and texts without terminator included. The call
// must not crash, and where every amount it reads is finite, so are the
// amounts it writes.
#include <cfloat>
#include <cmath>
#include <cstring>

#include <fuzzer/FuzzedDataProvider.h>

#include <veltro/dalvora.h>
#include <veltro/records.h>
#include <veltro/runtime.h>
#include <veltro/veltro.h>

#include "fake_dalvora.h"

namespace {
int stops = 0;
void on_stop(const char *, void *) { ++stops; }
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    FuzzedDataProvider in(data, size);
    fake::reset();
    fake::Host &h = fake::host();
    static const bool handler_set = (vrt_set_stop_handler(on_stop, nullptr), true);
    (void)handler_set;

    unsigned char *msp = dalvora_record(DALVORA_MSP);
    std::vector<unsigned char> m = in.ConsumeBytes<unsigned char>(VR_MSP_SIZE);
    std::memset(msp, 0, VR_MSP_SIZE);
    if (!m.empty()) std::memcpy(msp, m.data(), m.size());
    h.get_fails = in.ConsumeBool();
    h.query_fails = in.ConsumeProbability<double>() < 0.05;
    std::string text = in.ConsumeRandomLengthString(VR_CMP_CPTO_I_SIZE + 100);
    h.cpto_i.assign(text.begin(), text.end());
    bool finite = true;
    for (double v : {vr_load_real(msp, VR_MSP_VALOR), vr_load_real(msp, VR_MSP_MONTO_BASE),
                     vr_load_real(msp, VR_MSP_MONTO_DEDUC), vr_load_real(msp, VR_MSP_I)})
        finite &= std::isfinite(v);
    while (in.remaining_bytes() > 0 && h.rows.size() < 64) {
        std::vector<unsigned char> row = in.ConsumeBytes<unsigned char>(VR_LIB_SIZE);
        row.resize(VR_LIB_SIZE);
        finite &= std::isfinite(vr_load_real(row.data(), VR_LIB_VALOR));
        h.rows.push_back(std::move(row));
    }

    const double before = 123.25;
    vr_store_real(msp, VR_MSP_CUOTA, before);
    vr_store_real(msp, VR_MSP_TASA_PERIODO, before);
    int stops_before = stops;
    VELTRO();

    const double cuota = vr_load_real(msp, VR_MSP_CUOTA);
    if (stops != stops_before) {
        if (cuota != before) __builtin_trap();  // a stopped call writes nothing
        return 0;
    }
    if (finite && (!std::isfinite(cuota) || !std::isfinite(vr_load_real(msp, VR_MSP_TASA_PERIODO)))) __builtin_trap();
    if (cuota != std::floor(cuota) || cuota < -DBL_MAX) __builtin_trap();
    for (const std::string &line : h.appended)
        if (line.size() != VR_RRU_LINEA_SIZE) __builtin_trap();
    return 0;
}
