// Filling LIB:RECORD from a fetched row, column by column name.
#ifndef VELTRO_DALVORA_LIB_ROW_H
#define VELTRO_DALVORA_LIB_ROW_H

#include <cstddef>
#include <string_view>

namespace dalvora {

enum class LibColumn { none, empleado, n_prestamo, fecha, valor, marca };

// The field a column fills, by its name without regard to case; columns of
// other names fill nothing.
LibColumn lib_column(std::string_view name);

// Stores a column's value given as text (every column but VALOR). A text too
// long for its field is cut to the field; a FECHA that is not YYYY-MM-DD is
// stored as "no date".
void lib_store_text(unsigned char *lib_record, LibColumn column, const char *text, std::size_t length);

// Stores VALOR.
void lib_store_valor(unsigned char *lib_record, double value);

}  // namespace dalvora

#endif
