// The statement the module sends for a loan's scheduled payments, spelled
// once for the module that writes it and the data library that tells it from
// any other text (and answers it from a batch's read-ahead).
//
// The text is exactly
//   SELECT * FROM LIB  WHERE  LIB.EMPLEADO = 'e' AND  LIB.N_PRESTAMO = 'l' ORDER BY LIB.FECHA
// that is lib_statement_head, the employee as a literal, lib_statement_middle,
// the loan number as a literal, lib_statement_tail; each literal is
// single-quoted with its quotes doubled. The two blanks after LIB, after
// WHERE and after AND are the module's own.
#ifndef VELTRO_COMMON_LIB_STATEMENT_H
#define VELTRO_COMMON_LIB_STATEMENT_H

#include <string_view>

namespace vrt {

inline constexpr std::string_view lib_statement_head = "SELECT * FROM LIB  WHERE  LIB.EMPLEADO = ";
inline constexpr std::string_view lib_statement_middle = " AND  LIB.N_PRESTAMO = ";
inline constexpr std::string_view lib_statement_tail = " ORDER BY LIB.FECHA";

}  // namespace vrt

#endif
