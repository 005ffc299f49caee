// The words of the explanation's steps (explain_steps.inc), for the report.
#ifndef VELTRO_CLI_EXPLAIN_STEPS_H
#define VELTRO_CLI_EXPLAIN_STEPS_H

#include <string>
#include <string_view>

namespace veltro::cli {

struct ExplainStep {
    std::string_view key;
    std::string_view words;
};

inline constexpr ExplainStep explain_steps[] = {
#define VELTRO_STEP(key, words) {key, words},
#include "explain_steps.inc"
#undef VELTRO_STEP
};

// The words of the step `key`: a key not in the table fails the build.
consteval std::string_view step_words(std::string_view key)
{
    for (const ExplainStep &s : explain_steps)
        if (s.key == key) return s.words;
    throw "not a step of the explanation";  // at compile time, a build error
}

}  // namespace veltro::cli

#endif
