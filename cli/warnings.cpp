#include "warnings.h"

#include <cmath>
#include <cstdio>
#include <initializer_list>
#include <iterator>
#include <string_view>
#include <tuple>

#include <veltro/dalvora.h>
#include <veltro/quenstil.h>
#include <veltro/records.h>
#include <veltro/runtime.h>

#include "captured_call.h"
#include "number_text.h"
#include "record_text.h"

namespace veltro::cli {

namespace {


// Appends one note, made of pieces appended in turn: most rows that have a
// note have this one, and its text is built where it goes.
void add(std::string &notes, std::initializer_list<std::string_view> pieces)
{
    if (!notes.empty()) notes += note_separator;
    for (std::string_view p : pieces) notes += p;
}

void add(std::string &notes, const std::string &note) { add(notes, {std::string_view(note)}); }


// The interest type as the module reads it from the concept's text.
char interest_type(const unsigned char *cmp)
{
    char cpto_i[VR_CMP_CPTO_I_SIZE + 1];
    const std::string_view t = field_text(cmp, VR_CMP_CPTO_I, VR_CMP_CPTO_I_SIZE);
    t.copy(cpto_i, t.size());
    cpto_i[t.size()] = '\0';
    char value[8];
    VARCPTGEN("MSP:TipInt", "No", "No", cpto_i, 0, value, sizeof value);
    return value[0] ? value[0] : ' ';
}

// The type of the concept a call asked for, read from its text once per
// batch: within one the text cannot change.
char memo_type(TypeMemo &types, std::string_view code, const unsigned char *cmp)
{
    for (std::size_t i = 0; i < types.used; ++i)
        if (std::string_view(types.entries[i].code, types.entries[i].length) == code) return types.entries[i].type;
    const char type = interest_type(cmp);
    if (types.used < std::size(types.entries) && code.size() <= sizeof types.entries[0].code) {
        TypeMemo::Entry &e = types.entries[types.used++];
        code.copy(e.code, code.size());
        e.length = code.size();
        e.type = type;
    }
    return type;
}

}  // namespace

void watch_row(const unsigned char *lib, void *context)
{
    auto *w = static_cast<RowWatch *>(context);
    ++w->fetched;
    // Only the rows the module takes: a mark, and an amount above zero.
    if (without_trailing_blanks(field_text(lib, VR_LIB_MARCA, VR_LIB_MARCA_SIZE)).empty()) return;
    if (!(vr_load_real(lib, VR_LIB_VALOR) > 0)) return;
    const int32_t fecha = vr_load_date(lib, VR_LIB_FECHA);
    if (fecha >= w->start) return;
    if (w->before_start++ == 0 || fecha < w->earliest) w->earliest = fecha;
}

void call_notes(const RowWatch &watch, TypeMemo &types, double cuota, std::string &notes)
{
    const unsigned char *msp = dalvora_record(DALVORA_MSP);
    const unsigned char *cmp = dalvora_record(DALVORA_CMP);
    notes.clear();

    if (dalvora_concept_found() == 0)
        add(notes, "concept \"" + std::string(field_text(msp, VR_MSP_CONCEPTO, VR_MSP_CONCEPTO_SIZE)) +
                       "\" is not in CMP: its parameters took their defaults");

    const std::string_view calendar = without_trailing_blanks(field_text(msp, VR_MSP_CALENDAR, VR_MSP_CALENDAR_SIZE));
    std::string_view trimmed = calendar;
    while (!trimmed.empty() && trimmed.front() == ' ') trimmed.remove_prefix(1);
    if (calendar != "J" && (trimmed == "J" || trimmed == "j"))
        add(notes, "CALENDAR \"" + std::string(calendar) + "\" is not \"J\": a 360-day year was used");

    const char type = memo_type(types, field_text(msp, VR_MSP_CONCEPTO, VR_MSP_CONCEPTO_SIZE), cmp);
    if (std::string_view("AEN aen").find(type) == std::string_view::npos)
        add(notes, std::string("interest type \"") + type + "\" is not A, E or N: the simple proration was applied");

    if (watch.before_start > 0) {
        char count[24];
        const int n = std::snprintf(count, sizeof count, "%ld", watch.before_start);
        add(notes, {std::string_view(count, static_cast<std::size_t>(n)),
                    " scheduled payment(s) are dated before the loan's start ", iso_date(watch.start),
                    " (the earliest ", iso_date(watch.earliest), "): they count for more than their amount"});
    }

    // The statement on LIB compares the loan's keys as the database compares
    // texts, blanks included: a padded export's "1001 " finds none of the
    // payments of "1001", and the loan quotes as if it had none.
    if (watch.fetched == 0)
        for (const auto &[name, offset, size] : {std::tuple{"EMPLEADO", VR_MSP_EMPLEADO, VR_MSP_EMPLEADO_SIZE},
                                                 std::tuple{"N_PRESTAMO", VR_MSP_N_PRESTAMO, VR_MSP_N_PRESTAMO_SIZE}}) {
            const std::string_view key = field_text(msp, offset, size);
            if (!key.empty() && (key.front() == ' ' || key.back() == ' '))
                add(notes, {name, " \"", key, "\" has blanks around it, which LIB's rows are compared with: no "
                                              "scheduled payment was found for the loan"});
        }

    // The floor and an installment of 0 are told apart from the call's own
    // figures. A floor is a whole hundred, so only such installments can have
    // been raised to it.
    const bool maybe_floor = cuota > 0 && cuota < 9e18 && static_cast<long long>(cuota) % 100 == 0;
    if (maybe_floor || cuota <= 0) {
        std::string lines;
        TraceFigures f;
        if (!call_captured(lines, f).empty() || f.cuota != cuota) {
            add(notes, "the call's figures could not be read back to explain its installment");
        } else if (maybe_floor && f.cuota > f.cuota_annuity) {
            add(notes, "the installment was raised to the interest floor: " + whole_text(f.cuota) + " instead of " +
                           whole_text(f.cuota_annuity));
        } else if (cuota <= 0 && f.n_r_k < 0) {
            add(notes, "the installment is 0: the grace (" +
                           std::to_string(vr_load_long(msp, VR_MSP_PER_GR_K)) +
                           " days) is not shorter than the term (" + std::to_string(vr_load_long(msp, VR_MSP_PLAZO)) +
                           " days)");
        } else if (cuota <= 0 && f.VlrIni <= 0) {
            add(notes, "the installment is 0: the scheduled payments (present value " + real_text(f.Vlr_F) +
                           ") cover the loan amount (" + real_text(f.Valor) + ")");
        }
    }
}

}  // namespace veltro::cli
