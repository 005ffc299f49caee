#include "warnings.h"

#include <cmath>
#include <cstdio>
#include <string_view>

#include <veltro/dalvora.h>
#include <veltro/quenstil.h>
#include <veltro/records.h>
#include <veltro/runtime.h>

#include "captured_call.h"
#include "number_text.h"

namespace veltro::cli {

namespace {

std::string_view text_of(const unsigned char *rec, std::size_t off, std::size_t size)
{
    return std::string_view(reinterpret_cast<const char *>(rec + off), vr_text_length(rec, off, size));
}

std::string_view without_trailing_blanks(std::string_view s)
{
    while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
    return s;
}

std::string iso(int32_t day)
{
    int32_t y, m, d;
    vrt_date_ymd(day, &y, &m, &d);
    if (y < 0 || y > 9999) return std::to_string(y) + "-" + std::to_string(m) + "-" + std::to_string(d);
    char buf[10] = {static_cast<char>('0' + y / 1000), static_cast<char>('0' + y / 100 % 10),
                    static_cast<char>('0' + y / 10 % 10), static_cast<char>('0' + y % 10), '-',
                    static_cast<char>('0' + m / 10), static_cast<char>('0' + m % 10), '-',
                    static_cast<char>('0' + d / 10), static_cast<char>('0' + d % 10)};
    return std::string(buf, sizeof buf);
}

void add(std::string &notes, const std::string &note)
{
    if (!notes.empty()) notes += note_separator;
    notes += note;
}

// The interest type as the module reads it from the concept's text.
char interest_type(const unsigned char *cmp)
{
    char cpto_i[VR_CMP_CPTO_I_SIZE + 1];
    const std::string_view t = text_of(cmp, VR_CMP_CPTO_I, VR_CMP_CPTO_I_SIZE);
    t.copy(cpto_i, t.size());
    cpto_i[t.size()] = '\0';
    char value[8];
    VARCPTGEN("MSP:TipInt", "No", "No", cpto_i, 0, value, sizeof value);
    return value[0] ? value[0] : ' ';
}

}  // namespace

void watch_row(const unsigned char *lib, void *context)
{
    auto *w = static_cast<RowWatch *>(context);
    // Only the rows the module takes: a mark, and an amount above zero.
    if (without_trailing_blanks(text_of(lib, VR_LIB_MARCA, VR_LIB_MARCA_SIZE)).empty()) return;
    if (!(vr_load_real(lib, VR_LIB_VALOR) > 0)) return;
    const int32_t fecha = vr_load_date(lib, VR_LIB_FECHA);
    if (fecha >= w->start) return;
    if (w->before_start++ == 0 || fecha < w->earliest) w->earliest = fecha;
}

std::string call_notes(const RowWatch &watch, double cuota)
{
    const unsigned char *msp = dalvora_record(DALVORA_MSP);
    const unsigned char *cmp = dalvora_record(DALVORA_CMP);
    std::string notes;

    if (dalvora_concept_found() == 0)
        add(notes, "concept \"" + std::string(text_of(msp, VR_MSP_CONCEPTO, VR_MSP_CONCEPTO_SIZE)) +
                       "\" is not in CMP: its parameters took their defaults");

    const std::string_view calendar = without_trailing_blanks(text_of(msp, VR_MSP_CALENDAR, VR_MSP_CALENDAR_SIZE));
    std::string_view trimmed = calendar;
    while (!trimmed.empty() && trimmed.front() == ' ') trimmed.remove_prefix(1);
    if (calendar != "J" && (trimmed == "J" || trimmed == "j"))
        add(notes, "CALENDAR \"" + std::string(calendar) + "\" is not \"J\": a 360-day year was used");

    const char type = interest_type(cmp);
    if (std::string_view("AEN aen").find(type) == std::string_view::npos)
        add(notes, std::string("interest type \"") + type + "\" is not A, E or N: the simple proration was applied");

    if (watch.before_start > 0)
        add(notes, std::to_string(watch.before_start) + " scheduled payment(s) are dated before the loan's start " +
                       iso(watch.start) + " (the earliest " + iso(watch.earliest) +
                       "): they count for more than their amount");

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
    return notes;
}

}  // namespace veltro::cli
