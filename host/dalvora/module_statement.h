// The statement the module sends for a loan's scheduled payments, told from
// any other text.
//
// The module writes, for every call, exactly the text of lib_statement.h,
// whose pieces it shares with this reading of it. A back-end
// that read a loan's rows ahead may answer this text, and only this text,
// from them: one blank more or less, another case, another literal form, a
// text after it, and the text is run as it stands.
#ifndef VELTRO_DALVORA_MODULE_STATEMENT_H
#define VELTRO_DALVORA_MODULE_STATEMENT_H

#include <string>
#include <string_view>

#include "lib_statement.h"

namespace dalvora {

namespace detail {

// Reads a literal at the start of `s` into `value`; what follows it, or
// false when `s` does not start with a whole literal.
inline bool take_literal(std::string_view &s, std::string &value)
{
    if (s.empty() || s[0] != '\'') return false;
    value.clear();
    for (std::size_t i = 1; i < s.size(); ++i) {
        if (s[i] != '\'') {
            value.push_back(s[i]);
            continue;
        }
        if (i + 1 < s.size() && s[i + 1] == '\'') {
            value.push_back('\'');
            ++i;
            continue;
        }
        s.remove_prefix(i + 1);
        return true;
    }
    return false;
}

inline bool take(std::string_view &s, std::string_view piece)
{
    if (s.substr(0, piece.size()) != piece) return false;
    s.remove_prefix(piece.size());
    return true;
}

}  // namespace detail

// True when `sql` is the module's statement; its two values then go to
// `empleado` and `n_prestamo`.
inline bool module_statement_loan(std::string_view sql, std::string &empleado, std::string &n_prestamo)
{
    return detail::take(sql, vrt::lib_statement_head) && detail::take_literal(sql, empleado) &&
           detail::take(sql, vrt::lib_statement_middle) && detail::take_literal(sql, n_prestamo) &&
           detail::take(sql, vrt::lib_statement_tail) && sql.empty();
}

}  // namespace dalvora

#endif
