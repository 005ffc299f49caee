// A payroll database of either kind, made for one test and gone after it.
//
// The SQLite kind is a file in a temporary folder. The PostgreSQL kind is a
// database of its own on the server that VELTRO_TEST_PG_URI names (as
// scripts/with-postgres sets it), created for the test and dropped after it.
// Without that variable the PostgreSQL cases are skipped with a message that
// says so, and fail when VELTRO_REQUIRE_PG is set, as it is in CI; so are the
// cases that need the password of the server's user.
#ifndef VELTRO_TESTS_POSTGRES_TEST_DB_H
#define VELTRO_TESTS_POSTGRES_TEST_DB_H

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fixture.h"

struct pg_conn;  // the client library's PGconn

namespace vtest {

enum class Kind { sqlite, postgres };

const char *kind_name(Kind kind);
inline void PrintTo(Kind kind, std::ostream *os) { *os << kind_name(kind); }

struct TestDb {
    Kind kind;
    std::string target;  // what dalvora_open_database takes

    TestDb(Kind kind, bool with_schema);
    ~TestDb();
    TestDb(const TestDb &) = delete;
    TestDb &operator=(const TestDb &) = delete;

    // Runs SQL of the test's own (not through the library under test).
    void exec(const std::string &sql) const;
    void add_concept(const std::string &code, const std::string &cpto_i) const;
    void add_payment(const std::string &empleado, const std::string &n_prestamo, const std::string &fecha,
                     double valor, const std::string &marca = "S") const;

    // PostgreSQL only: the database's name, and the server's URI.
    std::string name;
    std::string server_uri;

private:
    std::unique_ptr<TempDir> dir_;
};

// The server's URI, or null when the tests have none.
const char *pg_server_uri();
bool pg_required();
std::string pg_absent_message();
// The password of the server's user (VELTRO_TEST_PG_PASSWORD, as
// scripts/with-postgres sets it), or null when the tests have none.
const char *pg_password();
std::string pg_no_password_message();

// The URI of another database on the same server.
std::string with_dbname(const std::string &uri, const std::string &dbname);

// Where a URI's connection ends up: the host (or socket folder), port and
// user that the client library chose.
struct PgWhere {
    std::string host, port, user;
};
PgWhere pg_where(const std::string &uri);

// Runs SQL on the server as the tests' own connection; the first value of
// the first row, "" when there is none. Throws with the server's message.
std::string pg_exec(const std::string &uri, const std::string &sql, const std::vector<std::string> &params = {});

// A session of the tests' own that stays open, to hold a lock or a
// transaction while the library under test works.
class PgSession {
public:
    explicit PgSession(const std::string &uri);
    ~PgSession();
    PgSession(const PgSession &) = delete;
    PgSession &operator=(const PgSession &) = delete;
    // As pg_exec, on this session.
    std::string exec(const std::string &sql);

private:
    ::pg_conn *conn_;
};

// The statement on LIB exactly as the module builds it for a loan.
std::string lib_statement(const std::string &empleado, const std::string &n_prestamo);

}  // namespace vtest

// Makes `var` a TestDb of `kind`, or skips (fails in CI) the test when that
// kind cannot be had here.
#define VTEST_DB(var, kind, with_schema)                                           \
    if ((kind) == ::vtest::Kind::postgres && !::vtest::pg_server_uri()) {          \
        if (::vtest::pg_required()) FAIL() << ::vtest::pg_absent_message();        \
        GTEST_SKIP() << ::vtest::pg_absent_message();                              \
    }                                                                              \
    ::vtest::TestDb var((kind), (with_schema))

// Makes `var` the server user's password, or skips (fails in CI) the test
// when the tests have none.
#define VTEST_PG_PASSWORD(var)                                                     \
    const char *var = ::vtest::pg_password();                                      \
    if (!var) {                                                                    \
        if (::vtest::pg_required()) FAIL() << ::vtest::pg_no_password_message();   \
        GTEST_SKIP() << ::vtest::pg_no_password_message();                         \
    }

#endif
