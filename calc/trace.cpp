// Composing trace lines.
//
// A line is built in a fixed buffer of the record's width and copied into the
// calling thread's RRU:Linea, blank-filled; a longer line is cut at the width.
// Nothing is allocated. Forms of the values: a REAL with 15 significant
// digits ("%.15g"), a DECIMAL as that REAL, a LONG as a plain integer, a
// DATE as dd.mm.yyyy (empty for no date), a text as held.
#include "trace.h"

#include <charconv>
#include <cstring>
#include <string_view>

#include <veltro/dalvora_module.h>

#include "picture.h"
#include "real_text.h"
#include "text_field.h"

namespace veltro::trace {

namespace {

class Line {
public:
    Line &lit(std::string_view s) { return put(s); }
    Line &text(std::string_view s) { return put(s); }
    Line &ch(char c) { return put(std::string_view(&c, 1)); }
    Line &lng(int32_t v)
    {
        char buf[16];
        auto r = std::to_chars(buf, buf + sizeof buf, v);
        return put(std::string_view(buf, static_cast<size_t>(r.ptr - buf)));
    }
    Line &real(double v)
    {
        // Written in place where the line has room for all the text may
        // touch; near the width, through a copy that is cut there.
        if (VR_RRU_LINEA_SIZE - len_ >= VRT_REAL_TEXT15_SIZE) {
            len_ += vrt_real_text15(v, buf_ + len_);
            return *this;
        }
        char buf[VRT_REAL_TEXT15_SIZE];
        return put(std::string_view(buf, vrt_real_text15(v, buf)));
    }
    Line &dec(vrt_decimal d) { return real(vrt_decimal_real(d)); }
    Line &date(int32_t day)
    {
        char buf[17];
        size_t n = vrt_picture_d6(day, buf);
        return put(std::string_view(buf, n));
    }

    // Assigns the line to RRU:Linea and appends the record.
    void append()
    {
        unsigned char *rru = dalvora_record(DALVORA_RRU);
        dalvora_file *file = dalvora_file_instance(DALVORA_FILE_RRU);
        if (!rru || !file) return;
        std::memcpy(rru + VR_RRU_LINEA, buf_, len_);
        std::memset(rru + VR_RRU_LINEA + len_, ' ', VR_RRU_LINEA_SIZE - len_);
        // The blanks just written need not be looked for again.
        dalvora_append_first(file, VR_RRU_LINEA + len_);
    }

private:
    Line &put(std::string_view s)
    {
        // The whole piece where it fits, so that a literal's copy has its
        // size known here and takes no call.
        if (s.size() <= VR_RRU_LINEA_SIZE - len_) {
            std::memcpy(buf_ + len_, s.data(), s.size());
            len_ += s.size();
            return *this;
        }
        const size_t n = VR_RRU_LINEA_SIZE - len_;
        std::memcpy(buf_ + len_, s.data(), n);
        len_ += n;
        return *this;
    }

    char buf_[VR_RRU_LINEA_SIZE];
    size_t len_ = 0;
};

std::string_view calendar(const unsigned char *msp) { return text_field(msp, VR_MSP_CALENDAR, VR_MSP_CALENDAR_SIZE); }

}  // namespace

void t1_parameters(const Call &c, const unsigned char *msp, const unsigned char *cmp)
{
    Line()
        .lit(" MSP:TipInt ").ch(c.TipInt)
        .lit(" MSP:CALENDAR ").text(calendar(msp))
        .lit(" MSP:PLAZO ").lng(vr_load_long(msp, VR_MSP_PLAZO))
        .lit(" MSP:PER_GR_K ").lng(vr_load_long(msp, VR_MSP_PER_GR_K))
        .lit(" MSP:AMORTIZACION ").lng(vr_load_long(msp, VR_MSP_AMORTIZACION))
        .lit(" CMP:CPTO_I ").text(text_field(cmp, VR_CMP_CPTO_I, VR_CMP_CPTO_I_SIZE))
        .append();
}

void t2_terms(const Call &c, int32_t nper_read, const unsigned char *msp)
{
    Line()
        .lit(" MSP:TipInt ").ch(c.TipInt)
        .lit(" MSP:NPer ").lng(nper_read)
        .lit(" MSP:I ").real(vr_load_real(msp, VR_MSP_I))
        .lit(" MSP:PLAZO ").lng(vr_load_long(msp, VR_MSP_PLAZO))
        .lit(" MSP:PER_GR_K ").lng(vr_load_long(msp, VR_MSP_PER_GR_K))
        .lit(" MSP:PER_I ").lng(vr_load_long(msp, VR_MSP_PER_I))
        .append();
}

void t3_period_count(const Call &c) { Line().lit(" Se Asume  MSP:NPer ").lng(c.NPer).append(); }

void t4_rate(const Call &c, const unsigned char *msp)
{
    Line()
        .lit(" Calcula wInt ").dec(c.wInt)
        .lit(" n_r_k$ ").real(c.n_r_k)
        .lit(" MSP:NPer ").lng(c.NPer)
        .lit(" MSP:Per_I ").lng(vr_load_long(msp, VR_MSP_PER_I))
        .lit(" Divisor_i$ ").real(c.Divisor_i)
        .append();
}

void t5_dates(const Call &c, const unsigned char *msp, const unsigned char *lib)
{
    Line().lit(" ").append();
    Line()
        .lit(" LIB:Fecha ").date(vr_load_date(lib, VR_LIB_FECHA))
        .lit(" MSP:F_Inicio ").date(vr_load_date(msp, VR_MSP_F_INICIO))
        .lit(" dias$ ").real(c.dias)
        .lit(" MSP:Amortizacion ").lng(vr_load_long(msp, VR_MSP_AMORTIZACION))
        .append();
}

void t6_factor(const Call &c)
{
    Line()
        .lit(" Plazo$ ").real(c.Plazo)
        .lit(" wInt ").dec(c.wInt)
        .lit(" dias$ ").real(c.dias)
        .lit(" FctCmp ").dec(c.FctCmp)
        .append();
}

void t7_present_value(const Call &c, const unsigned char *lib)
{
    Line()
        .lit(" Cuota$ ").real(c.Cuota)
        .lit(" LIB:Valor ").real(vr_load_real(lib, VR_LIB_VALOR))
        .lit(" FctCmp ").dec(c.FctCmp)
        .lit(" Vlr_F$ ").real(c.Vlr_F)
        .append();
}

void t8_sum(const Call &c) { Line().lit(" Cuota$ ").real(c.Cuota).lit(" Vlr_F$ ").real(c.Vlr_F).append(); }

void t9_annuity(const Call &c, const unsigned char *msp)
{
    Line()
        .lit(" WFACT ").dec(c.WFACT)
        .lit(" wInt ").dec(c.wInt)
        .lit(" n_r_k$ ").real(c.n_r_k)
        .lit(" MSP:Valor ").real(vr_load_real(msp, VR_MSP_VALOR))
        .lit(" Vlr_f$ ").real(c.Vlr_F)
        .append();
}

void t10_installment(const Call &c, const unsigned char *msp)
{
    Line()
        .lit(" MSP:Cuota ").real(vr_load_real(msp, VR_MSP_CUOTA))
        .lit(" VlrIni$ ").real(c.VlrIni)
        .lit(" WFACT ").dec(c.WFACT)
        .lit(" WINT ").dec(c.wInt)
        .append();
}

void t11_final(const Call &c, const unsigned char *msp)
{
    Line().lit("  cuota calculada MSP:Cuota ").real(vr_load_real(msp, VR_MSP_CUOTA)).lit(" VlrIni$ ").real(c.VlrIni).append();
}

}  // namespace veltro::trace
