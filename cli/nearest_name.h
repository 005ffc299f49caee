// The name that was probably meant, for "did you mean ...?" hints: the
// known name a given one is nearest to by edit distance (a letter added,
// dropped or changed, each one step).
#ifndef VELTRO_CLI_NEAREST_NAME_H
#define VELTRO_CLI_NEAREST_NAME_H

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace veltro::cli {

// The number of single-letter edits that turn `a` into `b`.
std::size_t edit_distance(std::string_view a, std::string_view b);

// The known name nearest to `given`, at most `most` edits away; a known name
// that `given` begins counts as one edit. "" when none is that near; the
// first of equally near ones.
std::string nearest_name(std::string_view given, const std::vector<std::string> &known, std::size_t most = 2);

}  // namespace veltro::cli

#endif
