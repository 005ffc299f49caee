/*
 * Scores each known name against the given text, by prefix or by an edit distance kept in one row,
 * and keeps the lowest.
 */
#include "nearest_name.h"

#include <algorithm>

namespace veltro::cli {

std::size_t edit_distance(std::string_view a, std::string_view b)
{
    std::vector<std::size_t> row(b.size() + 1);
    for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
    for (std::size_t i = 1; i <= a.size(); ++i) {
        // Holds the previous row's value at j - 1, which row[j - 1] has already lost when a
        // changed letter is priced.
        std::size_t diagonal = row[0];
        row[0] = i;
        for (std::size_t j = 1; j <= b.size(); ++j) {
            const std::size_t up = row[j];
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
            diagonal = up;
        }
    }
    return row[b.size()];
}

std::string nearest_name(std::string_view given, const std::vector<std::string> &known, std::size_t most)
{
    std::string best;
    std::size_t best_d = most + 1;
    for (const std::string &k : known) {
        // An empty `given` begins every name, so each scores 1.
        const std::size_t d = k.rfind(given, 0) == 0 ? 1 : edit_distance(given, k);
        if (d < best_d) {
            best_d = d;
            best = k;
        }
    }
    return best;
}

}  // namespace veltro::cli
