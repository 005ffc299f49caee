// What only the PostgreSQL back-end has: its schema, its session settings,
// its connection target and password, and a server that goes away.
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <veltro/dalvora.h>
#include <veltro/quenstil.h>
#include <veltro/runtime.h>
#include <veltro/veltro.h>

#include "test_db.h"

namespace {

using vtest::Kind;

#define VTEST_PG(var, with_schema) VTEST_DB(var, Kind::postgres, with_schema)

using vtest::lib_statement;

struct Fetched {
    std::string error, backend;
    int rows = 0;
    double last_valor = 0;
    int32_t last_fecha = 0;
};

Fetched run(const std::string &sql)
{
    Fetched f;
    dalvora_set_property(dalvora_file_instance(DALVORA_FILE_LIB), DALVORA_PROP_SQL, sql.c_str());
    f.error = dalvora_error();
    f.backend = dalvora_backend_error();
    dalvora_access *access = dalvora_access_instance(DALVORA_ACCESS_LIB);
    while (dalvora_access_ops_of(access)->next(access) == 0) {
        ++f.rows;
        f.last_valor = vr_load_real(dalvora_record(DALVORA_LIB), VR_LIB_VALOR);
        f.last_fecha = vr_load_date(dalvora_record(DALVORA_LIB), VR_LIB_FECHA);
    }
    return f;
}

std::string get_concept(const char *code)
{
    dalvora_clear(DALVORA_CMP);
    unsigned char *cmp = dalvora_record(DALVORA_CMP);
    std::memcpy(cmp + VR_CMP_CONCEPTO, code, std::strlen(code));
    dalvora_get(dalvora_file_instance(DALVORA_FILE_CMP), dalvora_key_instance(DALVORA_KEY_CMPLLAVE));
    return dalvora_error();
}

// Ends every session of the database but the tests' own.
void terminate_sessions(const vtest::TestDb &db)
{
    vtest::pg_exec(db.server_uri,
                   "SELECT count(pg_terminate_backend(pid)) FROM pg_stat_activity "
                   "WHERE datname = $1 AND pid <> pg_backend_pid()",
                   {db.name});
}

void allow_connections(const vtest::TestDb &db, bool allow)
{
    vtest::pg_exec(db.server_uri, "ALTER DATABASE " + db.name + " ALLOW_CONNECTIONS " + (allow ? "true" : "false"));
}

class Postgres : public ::testing::Test {
protected:
    void TearDown() override { dalvora_close(); }
};

TEST_F(Postgres, SchemaHasUnquotedNamesADateAndDoubleAmounts)
{
    VTEST_PG(db, true);
    std::string columns = vtest::pg_exec(
        db.target,
        "SELECT string_agg(table_name || '.' || column_name || ' ' || data_type || ' ' || is_nullable, ', ' "
        "ORDER BY table_name, ordinal_position) FROM information_schema.columns WHERE table_schema = 'public'");
    EXPECT_EQ(columns,
              "cmp.concepto text NO, cmp.cpto_i text NO, "
              "lib.empleado text NO, lib.n_prestamo text NO, lib.fecha date NO, lib.valor double precision NO, "
              "lib.marca text NO");
    EXPECT_EQ(vtest::pg_exec(db.target, "SELECT indexdef FROM pg_indexes WHERE tablename = 'lib'"),
              "CREATE INDEX lib_loan ON public.lib USING btree (empleado, n_prestamo, fecha)");
    EXPECT_EQ(vtest::pg_exec(db.target,
                             "SELECT string_agg(column_name, ',') FROM information_schema.key_column_usage "
                             "WHERE table_name = 'cmp'"),
              "concepto");
}

TEST_F(Postgres, SchemaIsCreatedOnceWhenManyHostsCreateItAtOnce)
{
    VTEST_PG(db, false);
    constexpr int n = 6;
    std::latch go(n);
    std::vector<std::string> messages(n);
    std::vector<std::thread> threads;
    for (int i = 0; i < n; ++i)
        threads.emplace_back([&, i] {
            go.arrive_and_wait();
            if (dalvora_create_database(db.target.c_str()) != DALVORA_OK) messages[i] = dalvora_message();
        });
    for (auto &t : threads) t.join();
    for (const auto &m : messages) EXPECT_EQ(m, "");
    EXPECT_EQ(vtest::pg_exec(db.target, "SELECT count(*) FROM pg_tables WHERE schemaname = 'public'"), "2");
}

TEST_F(Postgres, SessionSettingsHoldWhateverTheDatabaseSays)
{
    VTEST_PG(db, true);
    // Settings that would read a backslash as an escape, turn dates around
    // and round amounts, were the back-end to take them.
    db.add_payment("X\\", "L\\' OR 1=1 --", "2024-03-04", 0.1 + 0.2);
    db.add_payment("Y", "L", "2024-03-04", 1);
    db.add_payment("Núñez", "L", "2024-03-05", 2);
    for (const char *setting : {"standard_conforming_strings = off", "DateStyle = 'SQL, DMY'",
                                "extra_float_digits = -15", "client_encoding = 'LATIN1'", "escape_string_warning = on"})
        db.exec("ALTER DATABASE " + db.name + " SET " + setting);
    ASSERT_EQ(dalvora_open_database(db.target.c_str()), DALVORA_OK) << dalvora_message();
    Fetched f = run(lib_statement("X\\", "L\\' OR 1=1 --"));
    EXPECT_EQ(f.error, "") << f.backend;
    EXPECT_EQ(f.rows, 1);
    EXPECT_EQ(f.last_valor, 0.1 + 0.2);
    EXPECT_EQ(f.last_fecha, vtest::day(2024, 3, 4));
    f = run(lib_statement("Núñez", "L"));
    EXPECT_EQ(f.rows, 1);
    EXPECT_EQ(f.last_fecha, vtest::day(2024, 3, 5));
}

TEST_F(Postgres, OnlyOneStatementIsSent)
{
    VTEST_PG(db, true);
    db.add_payment("E001", "L001", "2024-04-30", 100000);
    ASSERT_EQ(dalvora_open_database(db.target.c_str()), DALVORA_OK) << dalvora_message();
    Fetched f = run("SELECT * FROM LIB; DELETE FROM LIB");
    EXPECT_EQ(f.error, "SQL statement failed");
    EXPECT_NE(f.backend.find("cannot insert multiple commands into a prepared statement"), std::string::npos)
        << f.backend;
    EXPECT_EQ(vtest::pg_exec(db.target, "SELECT count(*) FROM LIB"), "1");
}

TEST_F(Postgres, BytesThatAreNotUtf8FailTheStatementClearly)
{
    VTEST_PG(db, true);
    ASSERT_EQ(dalvora_open_database(db.target.c_str()), DALVORA_OK) << dalvora_message();
    Fetched f = run(lib_statement("N\xfa\xf1" "ez", "L001"));  // Latin-1, not UTF-8
    EXPECT_EQ(f.error, "SQL statement failed");
    EXPECT_NE(f.backend.find("invalid byte sequence for encoding \"UTF8\""), std::string::npos) << f.backend;
}

TEST_F(Postgres, EveryThreadHoldsItsOwnConnection)
{
    VTEST_PG(db, true);
    db.add_payment("E001", "L001", "2024-04-30", 100000);
    constexpr int n = 4;
    std::latch opened(n + 1), counted(1);
    std::vector<int> rows(n, -1);
    std::vector<std::thread> threads;
    for (int i = 0; i < n; ++i)
        threads.emplace_back([&, i] {
            if (dalvora_open_database(db.target.c_str()) == DALVORA_OK) rows[i] = run(lib_statement("E001", "L001")).rows;
            opened.count_down();
            counted.wait();
            dalvora_close();
        });
    opened.arrive_and_wait();
    std::string sessions = vtest::pg_exec(
        db.server_uri, "SELECT count(*) FROM pg_stat_activity WHERE datname = $1 AND application_name = 'veltro'",
        {db.name});
    counted.count_down();
    for (auto &t : threads) t.join();
    EXPECT_EQ(sessions, std::to_string(n));
    for (int r : rows) EXPECT_EQ(r, 1);
}

TEST_F(Postgres, OpenFailuresSayWhyWithoutThePassword)
{
    VTEST_PG(db, true);
    const std::string secret = "Wr0ng-s3cret";
    struct Case {
        const char *what;
        std::string target, words;
    };
    std::vector<Case> cases = {
        {"wrong password as a parameter", db.target + "&password=" + secret, "password authentication failed"},
        {"no such database", vtest::with_dbname(db.server_uri, "veltro_no_such_db"),
         "database \"veltro_no_such_db\" does not exist"},
        {"no server there", db.target + "&host=/nonexistent-veltro-socket", "/nonexistent-veltro-socket"},
        {"malformed, with a password", "postgresql://pay:" + secret + "@[::1/payroll", "postgresql://pay@[::1/payroll"},
    };
    // The password in the user part, where the URI has one.
    size_t at = db.target.find('@');
    if (at != std::string::npos && db.target.find('/', 13) > at && db.target.find(':', 13) > at) {
        std::string t = db.target;
        t.insert(at, ":" + secret);
        cases.push_back({"wrong password in the user part", t, "password authentication failed"});
    }
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(dalvora_open_database(c.target.c_str()), DALVORA_E_OPEN);
        std::string m = dalvora_message();
        EXPECT_EQ(m.find(secret), std::string::npos) << m;
        EXPECT_NE(m.find(c.words), std::string::npos) << m;
        EXPECT_EQ(m.rfind("cannot open database \"postgres", 0), 0u) << m;
        EXPECT_EQ(m.find('\n'), std::string::npos) << m;
    }
}

TEST_F(Postgres, PasswordInTheUriWorksWithoutThePasswordFile)
{
    const char *password = std::getenv("VELTRO_TEST_PG_PASSWORD");
    if (!password) GTEST_SKIP() << "VELTRO_TEST_PG_PASSWORD is not set (scripts/with-postgres sets it)";
    VTEST_PG(db, true);
    db.add_payment("E001", "L001", "2024-04-30", 100000);
    std::string passfile = std::getenv("PGPASSFILE") ? std::getenv("PGPASSFILE") : "";
    ::setenv("PGPASSFILE", "/nonexistent-veltro-passfile", 1);
    dalvora_status st = dalvora_open_database((db.target + "&password=" + password).c_str());
    std::string m = dalvora_message();
    if (passfile.empty())
        ::unsetenv("PGPASSFILE");
    else
        ::setenv("PGPASSFILE", passfile.c_str(), 1);
    ASSERT_EQ(st, DALVORA_OK) << m;
    EXPECT_EQ(run(lib_statement("E001", "L001")).rows, 1);
}

TEST_F(Postgres, TheEnvironmentFillsWhatTheUriLeavesOut)
{
    VTEST_PG(db, true);
    db.add_payment("E001", "L001", "2024-04-30", 100000);
    vtest::PgWhere where = vtest::pg_where(db.target);
    const std::vector<std::pair<const char *, std::string>> env = {
        {"PGHOST", where.host}, {"PGPORT", where.port}, {"PGUSER", where.user}, {"PGDATABASE", db.name}};
    for (const auto &[name, value] : env) ::setenv(name, value.c_str(), 1);
    dalvora_status st = dalvora_open_database("postgresql://");
    std::string m = dalvora_message();
    for (const auto &[name, value] : env) ::unsetenv(name);
    ASSERT_EQ(st, DALVORA_OK) << m;
    EXPECT_EQ(run(lib_statement("E001", "L001")).rows, 1);
}

TEST_F(Postgres, ALostConnectionIsMadeAnewOnceAndThenFailsClearly)
{
    VTEST_PG(db, true);
    db.add_concept("P01", "MSP:TipInt=N");
    db.add_payment("E001", "L001", "2024-04-30", 100000);
    ASSERT_EQ(dalvora_open_database(db.target.c_str()), DALVORA_OK) << dalvora_message();
    ASSERT_EQ(run(lib_statement("E001", "L001")).rows, 1);

    // Sessions end, the server stays: the next calls go on as if nothing happened.
    terminate_sessions(db);
    Fetched f = run(lib_statement("E001", "L001"));
    EXPECT_EQ(f.error, "") << f.backend;
    EXPECT_EQ(f.rows, 1);
    terminate_sessions(db);
    EXPECT_EQ(get_concept("P01"), "");

    // The database goes away: each call fails with the reason.
    allow_connections(db, false);
    terminate_sessions(db);
    for (int i = 0; i < 2; ++i) {
        f = run(lib_statement("E001", "L001"));
        EXPECT_EQ(f.error, "SQL statement failed");
        EXPECT_EQ(f.rows, 0);
        EXPECT_NE(f.backend.find("the connection to the database was lost and cannot be made again"),
                  std::string::npos)
            << f.backend;
        EXPECT_NE(f.backend.find("is not currently accepting connections"), std::string::npos) << f.backend;
    }
    EXPECT_EQ(get_concept("P01"), "Read failed");

    // Back again. The statement right after a get that failed for want of
    // a connection still fails, so that no installment is made without its
    // concept; the calls after it succeed.
    allow_connections(db, true);
    f = run(lib_statement("E001", "L001"));
    EXPECT_EQ(f.error, "SQL statement failed");
    EXPECT_NE(f.backend.find("is not currently accepting connections"), std::string::npos) << f.backend;
    EXPECT_EQ(get_concept("P01"), "");
    f = run(lib_statement("E001", "L001"));
    EXPECT_EQ(f.error, "") << f.backend;
    EXPECT_EQ(f.rows, 1);
}

std::string stop_message;
void keep_stop(const char *message, void *) { stop_message = message; }

TEST_F(Postgres, ABatchWhoseServerGoesAwayLosesNoRow)
{
    VTEST_PG(db, true);
    // A concept whose parameters change the installment: computed without
    // them, a call would give another figure.
    db.add_concept("PA", "MSP:TipInt=a;MSP:NPer=12");
    db.add_payment("E001", "L001", "2024-04-30", 100000, "S");
    ASSERT_EQ(dalvora_open_database(db.target.c_str()), DALVORA_OK) << dalvora_message();
    vrt_set_stop_handler(keep_stop, nullptr);
    auto quote = [&] {
        vtest::Loan loan;
        loan.concepto = "PA";
        stop_message.clear();
        vtest::fill_msp(loan);
        VELTRO();
        return vtest::msp_cuota();
    };
    const double right = quote();
    ASSERT_EQ(stop_message, "");
    ASSERT_NE(right, -12345);

    std::vector<double> cuotas;
    std::vector<std::string> stops;
    for (int call = 0; call < 8; ++call) {
        if (call == 2) {
            allow_connections(db, false);
            terminate_sessions(db);
        }
        if (call == 5) allow_connections(db, true);
        if (call == 6) terminate_sessions(db);  // a session ended, the server still there
        cuotas.push_back(quote());
        stops.push_back(stop_message);
    }
    vrt_set_stop_handler(nullptr, nullptr);
    for (int call = 0; call < 8; ++call) {
        SCOPED_TRACE(call);
        if (call >= 2 && call < 5) {
            EXPECT_EQ(stops[call].rfind("SQL statement failed INS the concept \"PA\" could not be read from CMP: "
                                        "the connection to the database was lost",
                                        0),
                      0u)
                << stops[call];
            EXPECT_EQ(cuotas[call], -12345);  // left as the host had it: no figure made up
        } else {
            EXPECT_EQ(stops[call], "");
            EXPECT_EQ(cuotas[call], right);
        }
    }
}

}  // namespace
