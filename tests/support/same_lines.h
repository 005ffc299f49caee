// Two long texts compared line by line: a failure names the first line that
// differs and shows both sides of it, not two texts of thousands of lines.
#ifndef VELTRO_TESTS_SAME_LINES_H
#define VELTRO_TESTS_SAME_LINES_H

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vtest {

// The text cut at each LF; the piece after the last one (empty when the text
// ends with a line end) is a line too, so that equal lines mean equal texts.
inline std::vector<std::string> lines_with_ends(const std::string &text)
{
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (std::size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
        lines.push_back(text.substr(start, nl - start));
    lines.push_back(text.substr(start));
    return lines;
}

// EXPECT_TRUE(vtest::same_lines(got, expected)).
inline ::testing::AssertionResult same_lines(const std::string &got, const std::string &expected)
{
    if (got == expected) return ::testing::AssertionSuccess();
    const auto g = lines_with_ends(got), e = lines_with_ends(expected);
    const auto [at, _] = std::mismatch(g.begin(), g.end(), e.begin(), e.end());
    const std::size_t k = static_cast<std::size_t>(at - g.begin());
    auto shown = [](const std::vector<std::string> &lines, std::size_t i) {
        return i < lines.size() ? "\"" + lines[i] + "\"" : std::string("(no such line)");
    };
    return ::testing::AssertionFailure() << "the first line that differs is line " << k + 1 << " (of " << g.size()
                                         << ", " << e.size() << " expected):\n  got      " << shown(g, k)
                                         << "\n  expected " << shown(e, k);
}

}  // namespace vtest

#endif
