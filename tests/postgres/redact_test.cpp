// Targets and messages as they may be shown: never with a password, and
// with every other character of the message as it was.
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
        // An '@' or '?' of the password's own, not encoded: all of it is hidden.
        {"postgresql://pay:p@ss@db/payroll", "postgresql://pay@db/payroll"},
        {"postgresql://pay:p@s@s@db/payroll?port=5433", "postgresql://pay@db/payroll?port=5433"},
        {"postgresql://pay:p?ss@db/payroll", "postgresql://pay@db/payroll"},
        {"postgresql://pay:pa/ss@db/payroll", "postgresql://pay@db/payroll"},
        {"postgresql://pay:p/a/s@s@db/payroll?port=5433", "postgresql://pay@db/payroll?port=5433"},
        {"postgresql://pay:Horse@Battery:Staple/Correct?zebra=1&giraffe@db/payroll", "postgresql://pay@db/payroll"},
        {"postgresql://pay:Horse@Battery/Staple@db/payroll", "postgresql://pay@db/payroll"},
        {"postgresql://pay:Horse/Battery?Staple@db/payroll", "postgresql://pay@db/payroll"},
        {"postgresql://db/payroll?password=Horse&Battery", "postgresql://db/payroll"},
        {"postgresql://db/payroll?password=Horse&Battery&sslmode=require", "postgresql://db/payroll?sslmode=require"},
        // An '@' in a named parameter's value is the value's.
        {"postgresql://pay:pw@db/payroll?application_name=me@work",
         "postgresql://pay@db/payroll?application_name=me@work"},
        {"postgresql://db:5432/a@b", "postgresql://db:5432/a@b"},  // a port, not a password
        {"postgresql://[::1]:5432/a@b", "postgresql://[::1]:5432/a@b"},
        {"postgresql://db/payroll?user=pay&password=s3cret&sslmode=require",
         "postgresql://db/payroll?user=pay&sslmode=require"},
        {"postgresql://db/payroll?password=s3cret", "postgresql://db/payroll"},
        {"postgresql://db/payroll?pass%77ord=s3cret&port=5433", "postgresql://db/payroll?port=5433"},
        {"postgresql:///payroll?host=/run/pg&password=x&password=y", "postgresql:///payroll?host=/run/pg"},
        {"postgresql://pay:pw@db/payroll?password=other", "postgresql://pay@db/payroll"},
        {"postgresql://pay@db/payroll", "postgresql://pay@db/payroll"},
        {"postgresql://db/a@b", "postgresql://db/a@b"},  // an '@' after the host is no user part
        {"postgresql://", "postgresql://"},
        // The client library's keyword form.
        {"host=db dbname=payroll user=pay password=s3cret", "host=db dbname=payroll user=pay"},
        {"password = 's3 \\'cret'  host=db", "host=db"},
        {"host=db password=two words port=5433", "host=db port=5433"},
        {"host=db dbname=payroll", "host=db dbname=payroll"},
        {"run=3/payroll.db", "run=3/payroll.db"},  // a file name: "run" is no keyword
        {"payroll.db", "payroll.db"},
        {"pay:s3cret@db", "pay:s3cret@db"},  // a file name, not a URI
    };
    for (const auto &c : cases) EXPECT_EQ(dalvora::redact_target(c.target), c.shown) << c.target;
}

TEST(ScrubMessage, ChangesOnlyWhatRepeatsTheTarget)
{
    const struct {
        const char *what, *target, *message, *shown;
    } cases[] = {
        {"a one-letter password leaves the server's words whole", "postgresql://pay:o@/postgres?host=/nowhere",
         "connection to server on socket \"/nowhere/.s.PGSQL.5432\" failed: No such file or directory",
         "connection to server on socket \"/nowhere/.s.PGSQL.5432\" failed: No such file or directory"},
        {"a password that is also the database's name", "postgresql://pay:payroll@db/payroll",
         "FATAL:  database \"payroll\" does not exist", "FATAL:  database \"payroll\" does not exist"},
        {"the whole target quoted", "postgresql://pay:s3cret@[::1/payroll",
         "end of string reached when looking for matching \"]\" in IPv6 host address in URI: "
         "\"postgresql://pay:s3cret@[::1/payroll\"",
         "end of string reached when looking for matching \"]\" in IPv6 host address in URI: "
         "\"postgresql://pay@[::1/payroll\""},
        {"an '@' of the password's own, read as part of the host", "postgresql://pay:p@ss@nohost.invalid/x",
         "could not translate host name \"ss@nohost.invalid\" to address: Name or service not known",
         "could not translate host name \"***@nohost.invalid\" to address: Name or service not known"},
        {"a '/' of the password's own, read as the end of the host", "postgresql://pay:pa/ss@db/x",
         "invalid integer value \"pa\" for connection option \"port\"",
         "invalid integer value \"***\" for connection option \"port\""},
        {"an '@' and a '/' of the password's own", "postgresql://pay:Horse@Battery/Staple@db/x",
         "could not translate host name \"Battery\" to address: Name or service not known",
         "could not translate host name \"***\" to address: Name or service not known"},
        {"an '&' of a password parameter's own", "postgresql://db/x?password=Horse&Battery",
         "missing key/value separator \"=\" in URI query parameter: \"Battery\"",
         "missing key/value separator \"=\" in URI query parameter: \"***\""},
        {"a password the client library cannot decode", "postgresql://pay:ab%zz@db/x",
         "invalid percent-encoded token: \"ab%zz\"", "invalid percent-encoded token: \"***\""},
        {"a password parameter the client library cannot decode", "postgresql://db/x?password=q%zz",
         "invalid percent-encoded token: \"q%zz\"", "invalid percent-encoded token: \"***\""},
        {"a quoted piece elsewhere in an unreadable target", "postgresql://pay:ab%zz@db/x?sslmode=%yy",
         "invalid percent-encoded token: \"%yy\"", "invalid percent-encoded token: \"%yy\""},
        {"words of an unquoted password the client library reads apart", "host=db password=two words",
         "missing \"=\" after \"words\" in connection info string",
         "missing \"=\" after \"***\" in connection info string"},
        {"not a URI", "pay:s3cret@db", "s3cret \"s3cret\"", "s3cret \"s3cret\""},
    };
    for (const auto &c : cases) EXPECT_EQ(dalvora::scrub_message(c.message, c.target), c.shown) << c.what;
}

}  // namespace
