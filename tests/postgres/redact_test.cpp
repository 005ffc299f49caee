// Targets and messages as they may be shown: never with a password.
#include <string>

#include <gtest/gtest.h>

#include "target_redact.h"

namespace {

TEST(RedactTarget, RemovesThePasswordWhereverTheUriCarriesIt)
{
    const struct {
        const char *target, *shown;
    } cases[] = {
        {"postgresql://pay:s3cret@db.example:5432/payroll", "postgresql://pay@db.example:5432/payroll"},
        {"postgres://pay:s3cret@db/payroll?sslmode=require", "postgres://pay@db/payroll?sslmode=require"},
        {"postgresql://pay:@db/payroll", "postgresql://pay@db/payroll"},
        {"postgresql://:s3cret@db/payroll", "postgresql://@db/payroll"},
        {"postgresql://pay:p%40ss%3Aw@db/payroll", "postgresql://pay@db/payroll"},
        {"postgresql://pay:a:b@db/payroll", "postgresql://pay@db/payroll"},
        {"postgresql://db/payroll?user=pay&password=s3cret&sslmode=require",
         "postgresql://db/payroll?user=pay&sslmode=require"},
        {"postgresql://db/payroll?password=s3cret", "postgresql://db/payroll"},
        {"postgresql://db/payroll?pass%77ord=s3cret&port=5433", "postgresql://db/payroll?port=5433"},
        {"postgresql:///payroll?host=/run/pg&password=x&password=y", "postgresql:///payroll?host=/run/pg"},
        {"postgresql://pay@db/payroll", "postgresql://pay@db/payroll"},
        {"postgresql://db/a@b", "postgresql://db/a@b"},  // an '@' after the host is no user part
        {"postgresql://", "postgresql://"},
        {"payroll.db", "payroll.db"},
        {"pay:s3cret@db", "pay:s3cret@db"},  // a file name, not a URI
    };
    for (const auto &c : cases) EXPECT_EQ(dalvora::redact_target(c.target), c.shown) << c.target;
}

TEST(ScrubMessage, ReplacesTheUriAndAnyCopyOfThePassword)
{
    const std::string uri = "postgresql://pay:p%40ss-word@db/payroll?password=other-secret";
    EXPECT_EQ(dalvora::scrub_message("invalid URI: \"" + uri + "\"", uri), "invalid URI: \"postgresql://pay@db/payroll\"");
    EXPECT_EQ(dalvora::scrub_message("token \"p%40ss-word\" and p@ss-word and other-secret", uri),
              "token \"***\" and *** and ***");
    EXPECT_EQ(dalvora::scrub_message("nothing secret here", uri), "nothing secret here");
    EXPECT_EQ(dalvora::scrub_message("s3cret", "pay:s3cret@db"), "s3cret");  // not a URI
}

}  // namespace
