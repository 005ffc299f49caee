// The statement-template tests of every back-end (template_suite.h).
#include "template_suite.h"

#include "template_runs.h"

namespace vtest {

TEST_P(StatementTemplates, OddTextsGiveTheSameRowsAsTheTextItself)
{
    for (const std::string &sql : GetParam().odd_texts) expect_same_through_templates(*plain, *cached, sql);
}

TEST_P(StatementTemplates, ManyValuesThroughOneTemplate)
{
    expect_many_values_alike(*plain, *cached, GetParam().employees);
}

TEST_P(StatementTemplates, MoreShapesThanItKeeps)
{
    auto few = db.open(2);
    ASSERT_TRUE(few);
    const TemplateBackend &b = GetParam();
    for (int round = 0; round < 3; ++round) {
        for (std::size_t i = 0; i < 8; ++i) {
            const std::string &sql = b.odd_texts.at(i * b.shape_step);
            SCOPED_TRACE(sql);
            EXPECT_EQ(run(*few, sql), run(*plain, sql));
        }
    }
}

TEST_P(StatementTemplates, RowsLeftUnreadAreNotCarriedIntoTheNextStatement)
{
    expect_unread_rows_dropped(*plain, *cached, GetParam().odd_texts.at(0));
}

// The table changes between two runs of a text: "*" now stands for other
// columns than when the template was prepared, and then for none.
TEST_P(StatementTemplates, AChangedTableIsReadAsItIsNow)
{
    const TemplateBackend &b = GetParam();
    const std::string &sql = b.changed_text;
    for (int i = 0; i < b.runs_before_change; ++i) ASSERT_EQ(run(*cached, sql), run(*plain, sql));
    db.exec(b.rewrite_lib);
    Outcome want = run(*plain, sql);
    ASSERT_TRUE(want.ok) << want.message;
    EXPECT_EQ(run(*cached, sql), want);
    // One column fewer: the rows lack what the module reads.
    db.exec("ALTER TABLE LIB DROP COLUMN MARCA");
    want = run(*plain, sql);
    EXPECT_EQ(want.message, "the rows of LIB lack the column(s) MARCA that the module reads");
    EXPECT_EQ(run(*cached, sql), want);
    db.exec("DROP TABLE LIB");
    want = run(*plain, sql);
    EXPECT_FALSE(want.ok);
    if (!b.no_lib_message.empty()) {
        EXPECT_EQ(want.message, b.no_lib_message);
    }
    EXPECT_EQ(run(*cached, sql), want);
}

}  // namespace vtest
