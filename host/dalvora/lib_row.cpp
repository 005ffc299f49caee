#include "lib_row.h"

#include <cstring>

#include <veltro/records.h>
#include <veltro/runtime.h>

namespace dalvora {

namespace {

bool same_name(std::string_view a, const char *b)
{
    size_t n = std::strlen(b);
    if (a.size() != n) return false;
    for (size_t i = 0; i < n; ++i) {
        char c = a[i];
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        if (c != b[i]) return false;
    }
    return true;
}

void store_cut(unsigned char *rec, size_t off, size_t size, const char *text, size_t len)
{
    std::memset(rec + off, 0, size);
    std::memcpy(rec + off, text, len < size ? len : size);
}

}  // namespace

LibColumn lib_column(std::string_view name)
{
    if (same_name(name, "EMPLEADO")) return LibColumn::empleado;
    if (same_name(name, "N_PRESTAMO")) return LibColumn::n_prestamo;
    if (same_name(name, "FECHA")) return LibColumn::fecha;
    if (same_name(name, "VALOR")) return LibColumn::valor;
    if (same_name(name, "MARCA")) return LibColumn::marca;
    return LibColumn::none;
}

void lib_store_text(unsigned char *rec, LibColumn column, const char *text, std::size_t length)
{
    if (!text) length = 0;
    switch (column) {
    case LibColumn::empleado: store_cut(rec, VR_LIB_EMPLEADO, VR_LIB_EMPLEADO_SIZE, text, length); break;
    case LibColumn::n_prestamo: store_cut(rec, VR_LIB_N_PRESTAMO, VR_LIB_N_PRESTAMO_SIZE, text, length); break;
    case LibColumn::marca: store_cut(rec, VR_LIB_MARCA, VR_LIB_MARCA_SIZE, text, length); break;
    case LibColumn::fecha: vr_store_date(rec, VR_LIB_FECHA, vrt_date_parse_iso(text, length)); break;
    case LibColumn::valor:
    case LibColumn::none: break;
    }
}

void lib_store_valor(unsigned char *rec, double value) { vr_store_real(rec, VR_LIB_VALOR, value); }

}  // namespace dalvora
