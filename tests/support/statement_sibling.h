// The same shape of statement with other values: what runs between two runs
// of a text, to show that a template kept from the first serves the second.
#ifndef VELTRO_TESTS_STATEMENT_SIBLING_H
#define VELTRO_TESTS_STATEMENT_SIBLING_H

#include <string>

#include "host/dalvora/statement_template.h"

namespace vtest {

// The text with its literals replaced by 'E2' and 'O''Brien' in turn, or
// "SELECT 1" when it gives no template.
inline std::string sibling_statement(const std::string &sql)
{
    dalvora::StatementTemplate t;
    if (!dalvora::make_template(sql, t)) return "SELECT 1";
    std::string s;
    std::size_t k = 0;
    for (char c : t.text) {
        if (c == '?')
            s += k++ % 2 ? "'O''Brien'" : "'E2'";
        else
            s += c;
    }
    return s;
}

}  // namespace vtest

#endif
