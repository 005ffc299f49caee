#include "warnings.h"

#include <cstdio>
#include <initializer_list>
#include <string_view>
#include <tuple>

#include <veltro/dalvora.h>
#include <veltro/records.h>

#include "calc/text_field.h"
#include "interest_types.h"
#include "number_text.h"
#include "real_text.h"
#include "record_text.h"
#include "shown_text.h"

namespace veltro::cli {

namespace {

// Appends one note, made of pieces appended in turn: most rows that have a
// note have this one, and its text is built where it goes.
void add(std::string &notes, std::initializer_list<std::string_view> pieces)
{
    if (!notes.empty()) notes += note_separator;
    for (std::string_view p : pieces) notes += p;
}

// The view names the list's overload for every compiler: with the string
// itself in braces, one resolves the call back to this function.
void add(std::string &notes, const std::string &note) { add(notes, {std::string_view(note)}); }

std::string days(int32_t n) { return std::to_string(n) + " days"; }

// A REAL at the 15 digits the module rounds at, as explain shows it.
std::string fifteen_digits(double v)
{
    char buf[VRT_REAL_TEXT15_SIZE];
    return std::string(buf, vrt_real_text15(v, buf));
}

// What the call read otherwise than the request or the concept seems to
// mean: a concept that is not there, a calendar basis that is almost "J", an
// interest type with no rule of its own.
void note_what_was_read(const unsigned char *msp, const CallValues &v, std::string &notes)
{
    if (dalvora_concept_found() == 0)
        add(notes, "concept " + shown(field_text(msp, VR_MSP_CONCEPTO, VR_MSP_CONCEPTO_SIZE)) +
                       " is not in CMP: its parameters took their defaults");

    const std::string_view calendar = without_trailing_blanks(field_text(msp, VR_MSP_CALENDAR, VR_MSP_CALENDAR_SIZE));
    std::string_view trimmed = calendar;
    while (!trimmed.empty() && trimmed.front() == ' ') trimmed.remove_prefix(1);
    if (!actual_days(msp) && (trimmed == "J" || trimmed == "j"))
        add(notes, "CALENDAR \"" + std::string(calendar) + "\" is not \"J\": a 360-day year was used");

    // The module takes the type's first byte; the note shows the whole
    // character it begins, so that a CSV never holds half of one.
    if (const char key = vrt::interest_type_key(v.TipInt);
        key != vrt::compound_interest && key != vrt::effective_interest && key != 'N' && key != '\0')
        add(notes, "interest type " + shown(first_character(v.type_text)) +
                       " is not A, E or N: the simple proration was applied");
}

// The scheduled payments: some dated before the loan's start, or none found
// for keys padded with blanks.
void note_payments(const unsigned char *msp, const CallValues &v, std::string &notes)
{
    if (v.before_start > 0) {
        char count[24];
        const int n = std::snprintf(count, sizeof count, "%ld", v.before_start);
        add(notes, {std::string_view(count, static_cast<std::size_t>(n)),
                    " scheduled payment(s) are dated before the loan's start ",
                    iso_date(vr_load_date(msp, VR_MSP_F_INICIO)), " (the earliest ", iso_date(v.earliest),
                    "): they count for more than their amount"});
    }

    // The statement on LIB compares the loan's keys as the database compares
    // texts, blanks included: a padded export's "1001 " finds none of the
    // payments of "1001", and the loan quotes as if it had none.
    if (v.fetched != 0) return;
    for (const auto &[name, offset, size] : {std::tuple{"EMPLEADO", VR_MSP_EMPLEADO, VR_MSP_EMPLEADO_SIZE},
                                             std::tuple{"N_PRESTAMO", VR_MSP_N_PRESTAMO, VR_MSP_N_PRESTAMO_SIZE}}) {
        const std::string_view key = field_text(msp, offset, size);
        if (!key.empty() && (key.front() == ' ' || key.back() == ' '))
            add(notes, {name, " ", shown(key), " has blanks around it, which LIB's rows are compared with: no "
                                               "scheduled payment was found for the loan"});
    }
}

// The count of installments: no amortization period, or a term shorter
// than one period.
void note_installment_count(const unsigned char *msp, const CallValues &v, std::string &notes)
{
    const int32_t plazo = vr_load_long(msp, VR_MSP_PLAZO);
    const int32_t grace = vr_load_long(msp, VR_MSP_PER_GR_K);
    const int32_t amortizacion = vr_load_long(msp, VR_MSP_AMORTIZACION);
    if (amortizacion == 0)
        add(notes, "AMORTIZACION is 0: the loan was taken as one installment, and the scheduled payments at their "
                   "full amount");
    else if (v.n_r_k > 0 && v.n_r_k < 1)
        add(notes, (grace == 0 ? "the term (" + days(plazo) : "the term less the grace (" + days(plazo - grace)) +
                       ") is shorter than one installment period (" + days(amortizacion) + "): it was taken as " +
                       fifteen_digits(v.n_r_k) + " of an installment, which raises the installment");
}

// The installment itself: from a negative amount, raised to the floor, 0 and
// why, or below the interest it was raised for.
void note_installment(const unsigned char *msp, const CallValues &v, double cuota, std::string &notes)
{
    if (v.Valor < 0) {
        add(notes, std::string(cuota <= 0 ? "the installment is 0: " : "") + "the loan amount is negative (" +
                       real_text(v.Valor) + ")");
    }

    // The pieces of a note are appended where it goes: a note joined first
    // would be a string made and freed on every row that has one.
    if (cuota > 0 && cuota > v.cuota_annuity) {
        add(notes, {"the installment was raised to the interest floor: ", whole_text(cuota), " instead of ",
                    whole_text(v.cuota_annuity)});
    } else if (cuota <= 0 && v.n_r_k < 0) {
        add(notes, {"the installment is 0: the grace (", days(vr_load_long(msp, VR_MSP_PER_GR_K)),
                    ") is not shorter than the term (", days(vr_load_long(msp, VR_MSP_PLAZO)), ")"});
    } else if (cuota <= 0 && v.VlrIni <= 0 && v.Valor >= 0) {
        add(notes, {"the installment is 0: the scheduled payments (present value ", real_text(v.Vlr_F),
                    ") cover the loan amount (", real_text(v.Valor), ")"});
    }

    // Raising to a whole hundred in REALs this large can fall short of the
    // interest itself: the floor is kept as the module computes it, and said.
    if (v.interest > 0 && cuota < v.interest)
        add(notes, {"the installment ", whole_text(cuota), " is below the interest of one period (",
                    whole_text(v.interest), "): a REAL this large holds no whole hundred above it"});
}

}  // namespace

void call_notes(const CallValues &v, double cuota, std::string &notes)
{
    const unsigned char *msp = dalvora_record(DALVORA_MSP);
    notes.clear();
    note_what_was_read(msp, v, notes);
    note_payments(msp, v, notes);
    note_installment_count(msp, v, notes);
    note_installment(msp, v, cuota, notes);
}

}  // namespace veltro::cli
