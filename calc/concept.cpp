/*
 * Fetches one concept record and takes three parameters that steer the rest of the calculation out
 * of its text. The fetch has to come first, because the parameters are all looked up in one local
 * copy of that text.
 */
#include "concept.h"

#include <cstring>

#include <veltro/dalvora_module.h>
#include <veltro/quenstil.h>

#include "numtext.h"
#include "call_observer.h"
#include "text_field.h"

namespace veltro {

namespace {

// A parameter's value, cut at the size of the parameter text itself.
struct Value {
    char text[VR_CMP_CPTO_I_SIZE + 1];
    size_t length;
};

void parameter(const char *name, const char *cpto_i, Value &v)
{
    size_t n = VARCPTGEN(name, "No", "No", cpto_i, 0, v.text, sizeof v.text);
    // The returned length may reach or pass the buffer's size; the stored one then stops at size -
    // 1, so views of v.text stay inside it.
    v.length = n < sizeof v.text ? n : sizeof v.text - 1;
}

}  // namespace

void read_concept(Call &c, const unsigned char *msp, unsigned char *cmp)
{
    dalvora_file *cmp_file = dalvora_file_instance(DALVORA_FILE_CMP);
    dalvora_key *key = dalvora_key_instance(DALVORA_KEY_CMPLLAVE);

    dalvora_clear(DALVORA_CMP);
    std::memcpy(cmp + VR_CMP_CONCEPTO, msp + VR_MSP_CONCEPTO, VR_CMP_CONCEPTO_SIZE);
    dalvora_get(cmp_file, key);
    // Drops the key copied above as well, so the parameters are then looked up in a cleared
    // record.
    if (*dalvora_error() != '\0') dalvora_clear(DALVORA_CMP);

    // The parameter text as a zero-terminated text, also when it fills its
    // whole field.
    static_assert(VR_CMP_CPTO_I_SIZE + 1 < 8192, "the parameter text lives on the stack");
    char cpto_i[VR_CMP_CPTO_I_SIZE + 1];
    std::string_view text = text_field(cmp, VR_CMP_CPTO_I, VR_CMP_CPTO_I_SIZE);
    std::memcpy(cpto_i, text.data(), text.size());
    cpto_i[text.size()] = '\0';

    Value v;
    parameter("MSP:Debug", cpto_i, v);
    // Only the low byte is kept: 257 gives 1, and 256 gives 0, which leaves the trace off.
    c.Debug = static_cast<uint8_t>(static_cast<uint32_t>(vrt_whole_long(vrt_text_number(v.text, v.length))) & 0xFFu);
    observe(c, CallStep::debug_text, std::string_view(v.text, v.length));
    parameter("MSP:TipInt", cpto_i, v);
    c.TipInt = v.length > 0 ? v.text[0] : ' ';
    observe(c, CallStep::type_text, std::string_view(v.text, v.length));
    parameter("MSP:NPer", cpto_i, v);
    c.NPer = vrt_whole_long(vrt_text_number(v.text, v.length));
}

}  // namespace veltro
