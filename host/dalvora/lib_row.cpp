#include "lib_row.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

#include <veltro/records.h>
#include <veltro/runtime.h>

#include "record_fields.h"
#include "text_rules.h"

namespace dalvora {

namespace {

const char *column_name(LibColumn column)
{
    switch (column) {
    case LibColumn::empleado: return "EMPLEADO";
    case LibColumn::n_prestamo: return "N_PRESTAMO";
    case LibColumn::fecha: return "FECHA";
    case LibColumn::valor: return "VALOR";
    case LibColumn::marca: return "MARCA";
    case LibColumn::none: break;
    }
    return "?";
}

void store_cut(unsigned char *rec, size_t off, size_t size, std::string_view text)
{
    std::memset(rec + off, 0, size);
    if (!text.empty()) std::memcpy(rec + off, text.data(), text.size() < size ? text.size() : size);
}

// The fixed reasons a value cannot be read.
const char *const not_a_date = "is not a date";
const char *const not_a_stored_date = "is not a date (a date is stored as a text YYYY-MM-DD)";
const char *const not_of_the_date_form = "is not a date of the form YYYY-MM-DD";
const char *const not_an_existing_date = "is not a date that exists";
const char *const not_an_amount = "is not an amount";
const char *const not_a_number = "is not a number";
const char *const not_a_finite_number = "is not a finite number";
const char *const has_a_zero_byte = "has a zero byte, where a record's text would end";
const char *const not_a_mark = "is not a mark (a payment that does not count has a blank one)";
// Spelled with the field's size, once.
const std::string longer_than_marca =
    "is longer than the " + std::to_string(VR_LIB_MARCA_SIZE) + " bytes of LIB:Marca";

// A date is a text of exactly the form YYYY-MM-DD that names a day that
// exists: no time of day, no blanks, no other order of its parts.
const char *store_fecha(unsigned char *rec, const StoredValue &v)
{
    if (v.kind == StoredValue::null_value) return not_a_date;
    if (v.kind != StoredValue::text_value) return not_a_stored_date;
    const std::string_view t = v.text;
    if (t.size() != 10 || t[4] != '-' || t[7] != '-') return not_of_the_date_form;
    int part[3] = {0, 0, 0};
    static const int starts[] = {0, 5, 8}, ends[] = {4, 7, 10};
    for (int k = 0; k < 3; ++k) {
        for (int i = starts[k]; i < ends[k]; ++i) {
            const char c = t[static_cast<std::size_t>(i)];
            if (c < '0' || c > '9') return not_of_the_date_form;
            part[k] = part[k] * 10 + (c - '0');
        }
    }
    const int32_t day = vrt_date_from_ymd(part[0], part[1], part[2]);
    if (day == 0) return not_an_existing_date;
    vr_store_date(rec, VR_LIB_FECHA, day);
    return nullptr;
}

// An amount is a number the database holds as a number. A text is refused
// whatever it holds: "1.000.000" or "1,5" would otherwise read as some other
// amount than the one meant. A NULL is refused too: an unknown amount is not
// an amount of 0.
const char *store_valor(unsigned char *rec, const StoredValue &v)
{
    switch (v.kind) {
    case StoredValue::null_value: return not_an_amount;
    case StoredValue::text_value:
    case StoredValue::blob_value: return not_a_number;
    case StoredValue::integer_value:
    case StoredValue::real_value: break;
    }
    if (!std::isfinite(v.number)) return not_a_finite_number;
    vr_store_real(rec, VR_LIB_VALOR, v.number);
    return nullptr;
}

// A value as a message shows it: its kind, and texts quoted as SQL writes
// them, cut when very long and kept on one line.
std::string shown(const StoredValue &v)
{
    switch (v.kind) {
    case StoredValue::null_value: return "NULL";
    case StoredValue::integer_value: {
        if (!v.text.empty()) return "the integer " + std::string(v.text);
        char buf[32];
        std::snprintf(buf, sizeof buf, "%.0f", v.number);
        return "the integer " + std::string(buf);
    }
    case StoredValue::real_value: {
        if (!v.text.empty()) return "the real " + std::string(v.text);
        if (std::isinf(v.number)) return v.number > 0 ? "the real Inf" : "the real -Inf";
        char buf[32];
        auto r = std::to_chars(buf, buf + sizeof buf, v.number);
        return "the real " + std::string(buf, r.ptr);
    }
    case StoredValue::blob_value: {
        char n[32];
        std::snprintf(n, sizeof n, "%zu", v.text.size());
        return "a blob of " + std::string(n) + " bytes";
    }
    case StoredValue::text_value: break;
    }
    constexpr size_t longest = 60;
    std::string out = "the text '";
    const std::string_view t = v.text.size() > longest ? v.text.substr(0, longest) : v.text;
    for (char c : t) {
        if (c == '\'') out += '\'';
        if (c == '\0')
            out += "\\0";  // a message is a C text: a zero byte would end it
        else
            out += (c == '\n' || c == '\r' || c == '\t') ? ' ' : c;
    }
    out += v.text.size() > longest ? "'..." : "'";
    return out;
}

std::string text_of(const unsigned char *rec, size_t off, size_t size)
{
    return std::string(vrt::text_field(rec, off, size));
}

}  // namespace

LibColumn lib_column(std::string_view name)
{
    if (vrt::same_ignoring_case(name, "EMPLEADO")) return LibColumn::empleado;
    if (vrt::same_ignoring_case(name, "N_PRESTAMO")) return LibColumn::n_prestamo;
    if (vrt::same_ignoring_case(name, "FECHA")) return LibColumn::fecha;
    if (vrt::same_ignoring_case(name, "VALOR")) return LibColumn::valor;
    if (vrt::same_ignoring_case(name, "MARCA")) return LibColumn::marca;
    return LibColumn::none;
}

std::string lib_missing_columns(const std::vector<LibColumn> &columns)
{
    static const LibColumn needed[] = {LibColumn::empleado, LibColumn::n_prestamo, LibColumn::fecha,
                                       LibColumn::valor, LibColumn::marca};
    std::string missing;
    for (LibColumn n : needed) {
        bool found = false;
        for (LibColumn c : columns) found = found || c == n;
        if (!found) missing += (missing.empty() ? "" : ", ") + std::string(column_name(n));
    }
    return missing;
}

std::string lib_columns_error(const std::string &missing)
{
    return "the rows of LIB lack the column(s) " + missing + " that the module reads";
}

const char *lib_store(unsigned char *rec, LibColumn column, const StoredValue &v)
{
    // A NULL text is an empty one; a blob's bytes are taken as its text.
    const std::string_view text = v.kind == StoredValue::null_value ? std::string_view() : v.text;
    switch (column) {
    case LibColumn::empleado: store_cut(rec, VR_LIB_EMPLEADO, VR_LIB_EMPLEADO_SIZE, text); break;
    case LibColumn::n_prestamo: store_cut(rec, VR_LIB_N_PRESTAMO, VR_LIB_N_PRESTAMO_SIZE, text); break;
    case LibColumn::marca: {
        // Whether a payment counts turns on its mark alone, so a mark is
        // never read otherwise than it is stored. A NULL is no mark at all,
        // as a NULL VALOR is no amount.
        if (v.kind == StoredValue::null_value) return not_a_mark;
        // The record's text would end at the zero byte, and a mark such as
        // "\0PRIMA" would read as blank: a payment skipped without a word.
        if (text.find('\0') != std::string_view::npos) return has_a_zero_byte;
        // Cut to the field, a mark of blanks and then "PRIMA" would read as
        // blank. Blanks past the field may go, as the module drops them
        // anyway (a CHAR(20) column pads its marks with them); anything else
        // there fails the statement, as a CPTO_I too long fails the get.
        if (text.size() > VR_LIB_MARCA_SIZE &&
            text.find_first_not_of(' ', VR_LIB_MARCA_SIZE) != std::string_view::npos)
            return longer_than_marca.c_str();
        store_cut(rec, VR_LIB_MARCA, VR_LIB_MARCA_SIZE, text);
        break;
    }
    case LibColumn::fecha: return store_fecha(rec, v);
    case LibColumn::valor: return store_valor(rec, v);
    case LibColumn::none: break;
    }
    return nullptr;
}

bool lib_store_plain(unsigned char *rec, LibColumn column, const PlainValue &v, DateMemo &dates)
{
    const std::string_view text(v.text ? v.text : "", v.length);
    switch (column) {
    case LibColumn::empleado:
    case LibColumn::n_prestamo: {
        const size_t off = column == LibColumn::empleado ? VR_LIB_EMPLEADO : VR_LIB_N_PRESTAMO;
        const size_t size = column == LibColumn::empleado ? VR_LIB_EMPLEADO_SIZE : VR_LIB_N_PRESTAMO_SIZE;
        if (!text.empty()) std::memcpy(rec + off, text.data(), text.size() < size ? text.size() : size);
        return true;
    }
    case LibColumn::marca:
        if (text.size() > VR_LIB_MARCA_SIZE || text.find('\0') != std::string_view::npos) return false;
        if (!text.empty()) std::memcpy(rec + VR_LIB_MARCA, text.data(), text.size());
        return true;
    case LibColumn::fecha: {
        // Every date is ten bytes long; a text of any other length is not one.
        if (text.size() != sizeof(DateMemo::Slot::text)) return false;
        const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
        DateMemo::Slot &s =
            dates.slot[(byte(3) * 31u + byte(6) * 7u + byte(8) * 3u + byte(9)) % DateMemo::slots];
        if (s.day != 0 && std::memcmp(s.text, text.data(), text.size()) == 0) {
            vr_store_date(rec, VR_LIB_FECHA, s.day);
            return true;
        }
        StoredValue stored;
        stored.kind = StoredValue::text_value;
        stored.text = text;
        if (store_fecha(rec, stored) != nullptr) return false;
        std::memcpy(s.text, text.data(), text.size());
        s.day = vr_load_date(rec, VR_LIB_FECHA);
        return true;
    }
    case LibColumn::valor:
        if (!std::isfinite(v.number)) return false;
        vr_store_real(rec, VR_LIB_VALOR, v.number);
        return true;
    case LibColumn::none: return true;
    }
    return false;
}

std::string lib_too_many_rows_error(const unsigned char *rec)
{
    return "employee \"" + text_of(rec, VR_LIB_EMPLEADO, VR_LIB_EMPLEADO_SIZE) + "\", loan \"" +
           text_of(rec, VR_LIB_N_PRESTAMO, VR_LIB_N_PRESTAMO_SIZE) + "\" has more than " +
           std::to_string(lib_rows_limit) + " scheduled payments in LIB, the most one statement on LIB may give";
}

std::string lib_row_error(const unsigned char *rec, LibColumn column, const StoredValue &v, const char *why)
{
    std::string out = "the scheduled payment of employee \"" + text_of(rec, VR_LIB_EMPLEADO, VR_LIB_EMPLEADO_SIZE) +
                      "\", loan \"" + text_of(rec, VR_LIB_N_PRESTAMO, VR_LIB_N_PRESTAMO_SIZE) + "\"";
    const int32_t day = vr_load_date(rec, VR_LIB_FECHA);
    if (column != LibColumn::fecha && day != 0) {
        int32_t y, m, d;
        vrt_date_ymd(day, &y, &m, &d);
        char date[16];
        std::snprintf(date, sizeof date, "%04d-%02d-%02d", static_cast<int>(y), static_cast<int>(m),
                      static_cast<int>(d));
        out += " dated ";
        out += date;
    }
    out += " cannot be read: ";
    out += column_name(column);
    out += v.kind == StoredValue::null_value ? " is NULL" : " holds " + shown(v);
    out += ", which ";
    out += why;
    return out;
}

}  // namespace dalvora
