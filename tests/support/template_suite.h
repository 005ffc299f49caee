// The statement-template tests that every back-end must pass alike, written
// once. Each back-end's test program instantiates the suite with its own
// table: the texts of its dialect, the values, and a database of its own
// holding the rows of add_payments_of. A text run through the back-end's
// templates must give what the same text run as it stands gives.
#ifndef VELTRO_TESTS_TEMPLATE_SUITE_H
#define VELTRO_TESTS_TEMPLATE_SUITE_H

#include <cstddef>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "host/dalvora/backend.h"

namespace vtest {

// A database made for one test; it goes with the last copy of `held`.
struct TemplateDb {
    std::shared_ptr<void> held;
    std::function<void(const std::string &sql)> exec;
    // The back-end on the database, keeping at most `templates` templates
    // (0: none, every text runs as it stands).
    std::function<std::unique_ptr<dalvora::Backend>(std::size_t templates)> open;
};

// One back-end's table of the suite.
struct TemplateBackend {
    const char *name;
    // Skips the test (or fails it, where the back-end is required) when
    // the back-end cannot be had; does nothing where it can.
    std::function<void()> require;
    std::function<TemplateDb()> make;
    // Texts of every odd kind, the module's own first (after_module_texts).
    std::vector<std::string> odd_texts;
    // Employees whose loans' texts go through one template.
    std::vector<std::string> employees;
    // Eight shapes, odd_texts[0], [shape_step], ..., through two templates.
    std::size_t shape_step;
    // A text run, `runs_before_change` times, before LIB is made again with
    // other columns by `rewrite_lib`, then left without MARCA, then dropped,
    // when it fails with `no_lib_message` ("": with whatever words).
    std::string changed_text;
    int runs_before_change;
    std::string rewrite_lib;
    std::string no_lib_message;
};

inline void PrintTo(const TemplateBackend &b, std::ostream *os) { *os << b.name; }

class StatementTemplates : public ::testing::TestWithParam<TemplateBackend> {
protected:
    TemplateDb db;  // declared first: the back-ends close before it goes
    std::unique_ptr<dalvora::Backend> plain, cached;

    void SetUp() override
    {
        GetParam().require();
        if (IsSkipped() || HasFailure()) return;
        db = GetParam().make();
        plain = db.open(0);
        cached = db.open(16);
        ASSERT_TRUE(plain && cached);
    }
};

}  // namespace vtest

#endif
