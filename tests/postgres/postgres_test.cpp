// What only the PostgreSQL back-end has: its schema and what init makes of
// an existing database, its session settings, the server's locks, timeouts
// and schema changes, values of its own types that the module cannot read,
// its connection target and password, and a server that goes away.
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include <sys/resource.h>

#include <gtest/gtest.h>

#include <veltro/dalvora.h>
#include <veltro/quenstil.h>
#include <veltro/runtime.h>
#include <veltro/veltro.h>

#include "file_layer.h"
#include "test_db.h"

namespace {

using vtest::Kind;

// With true the tables CMP and LIB exist before the test begins; with false the database starts
// without them, and the test makes its own tables or has dalvora_create_database do it.
#define VTEST_PG(var, with_schema) VTEST_DB(var, Kind::postgres, with_schema)

using vtest::lib_statement;

// What one statement on LIB gave. The module's short words go to error and the detail behind them
// to backend; both are empty on success. The two last_ fields come from the final row and stay 0
// when there is none, so look at rows before trusting them.
struct Fetched {
    std::string error, backend;
    int rows = 0;
    double last_valor = 0;
    int32_t last_fecha = 0;
};

// Runs the text through the library and unpacks the last record it gave. A record is a block of
// raw bytes, so VALOR and FECHA are loaded from their offsets in it; the earlier rows are counted
// but not decoded.
Fetched run(const std::string &sql)
{
    const vtest::LibRows r = vtest::run_on_lib(sql);
    Fetched f{r.error, r.backend, static_cast<int>(r.rows.size())};
    // Calling back() on an empty vector is undefined, and a failed statement gives no rows, so the
    // defaults of 0 stand in that case.
    if (!r.rows.empty()) {
        const auto *last = reinterpret_cast<const unsigned char *>(r.rows.back().data());
        f.last_valor = vr_load_real(last, VR_LIB_VALOR);
        f.last_fecha = vr_load_date(last, VR_LIB_FECHA);
    }
    return f;
}

// The error of the concept's get.
std::string get_concept(const char *code) { return vtest::get_concept(code).error; }

// Ends every session of the database but the tests' own.
void terminate_sessions(const vtest::TestDb &db)
{
    // The count() makes the server call pg_terminate_backend for each matching session and still
    // give back one value. Leaving out pg_backend_pid() keeps the query from ending the session it
    // runs in.
    vtest::pg_exec(db.server_uri,
                   "SELECT count(pg_terminate_backend(pid)) FROM pg_stat_activity "
                   "WHERE datname = $1 AND pid <> pg_backend_pid()",
                   {db.name});
}

// Refusing connections stops new sessions but leaves the open ones running. To cut the library
// off, call this with false first and terminate_sessions second: the other way round, the library
// could connect again between the two steps.
void allow_connections(const vtest::TestDb &db, bool allow)
{
    // ALTER DATABASE takes no bound parameters, so the name is joined into the text here, unlike
    // in terminate_sessions, where it is passed as $1.
    vtest::pg_exec(db.server_uri, "ALTER DATABASE " + db.name + " ALLOW_CONNECTIONS " + (allow ? "true" : "false"));
}

// The library keeps its open database between calls, so one left open would reach into the next
// test. TearDown also runs after a failed ASSERT has left the test body early, which a close at
// the end of the body would not.
class Postgres : public ::testing::Test {
protected:
    void TearDown() override { dalvora_close(); }
};

// PostgreSQL folds unquoted names to lower case, so finding cmp and lib in the catalog shows that
// the tables were made without quotes, and the module's upper-case unquoted statements find them.
TEST_F(Postgres, SchemaHasUnquotedNamesADateAndDoubleAmounts)
{
    VTEST_PG(db, true);
    // The whole layout is folded into one string, ordered by table and column position, so a
    // column added, dropped, moved, retyped or made nullable shows up as a difference in a single
    // comparison.
    std::string columns = vtest::pg_exec(
        db.target,
        "SELECT string_agg(table_name || '.' || column_name || ' ' || data_type || ' ' || is_nullable, ', ' "
        "ORDER BY table_name, ordinal_position) FROM information_schema.columns WHERE table_schema = 'public'");
    EXPECT_EQ(columns,
              "cmp.concepto text NO, cmp.cpto_i text NO, "
              "lib.empleado text NO, lib.n_prestamo text NO, lib.fecha date NO, lib.valor double precision NO, "
              "lib.marca text NO");
    // VALOR and MARCA sit in INCLUDE rather than in the key: the order stays that of employee,
    // loan and date, while a read of a loan's payments can find all five columns in the index.
    EXPECT_EQ(vtest::pg_exec(db.target, "SELECT string_agg(indexdef, '; ') FROM pg_indexes WHERE tablename = 'lib'"),
              "CREATE INDEX lib_payments ON public.lib USING btree (empleado, n_prestamo, fecha) INCLUDE (valor, marca)");
    EXPECT_EQ(vtest::pg_exec(db.target,
                             "SELECT string_agg(column_name, ',') FROM information_schema.key_column_usage "
                             "WHERE table_name = 'cmp'"),
              "concepto");
}

// A new database refuses what the module could not read, and takes the
// extremes it can.
TEST_F(Postgres, NewTablesRefuseWhatTheModuleCannotRead)
{
    VTEST_PG(db, true);
    // This is the longest text the field holds, 4096 bytes. One more letter makes 4097 and is
    // refused. The other refused text has 4095 letters and an ñ, which UTF-8 writes in two bytes:
    // 4096 characters, but 4097 bytes.
    const std::string fits(VR_CMP_CPTO_I_SIZE, 'p');
    const struct {
        std::string sql;
        const char *refusal;  // empty: taken
    } cases[] = {
        {"INSERT INTO LIB VALUES ('E1', 'L1', '2024-04-30', 'NaN', 'S')", "lib_valor_finite"},
        {"INSERT INTO LIB VALUES ('E1', 'L1', '2024-04-30', 'Infinity', 'S')", "lib_valor_finite"},
        {"INSERT INTO LIB VALUES ('E1', 'L1', '2024-04-30', '-Infinity', 'S')", "lib_valor_finite"},
        {"INSERT INTO LIB VALUES ('E1', 'L1', '10000-01-01', 1, 'S')", "lib_fecha_in_range"},
        {"INSERT INTO LIB VALUES ('E1', 'L1', '0001-12-31 BC', 1, 'S')", "lib_fecha_in_range"},
        {"INSERT INTO CMP VALUES ('P2', '" + fits + "p')", "cmp_cpto_i_fits"},
        {"INSERT INTO CMP VALUES ('P3', '" + std::string(VR_CMP_CPTO_I_SIZE - 1, 'p') + "\xc3\xb1')",
         "cmp_cpto_i_fits"},  // bytes count, not characters
        {"INSERT INTO LIB VALUES ('E1', 'L1', '0001-01-01', -1.7976931348623157e308, 'S')", ""},
        {"INSERT INTO LIB VALUES ('E1', 'L1', '9999-12-31', 5e-324, 'S')", ""},
        {"INSERT INTO CMP VALUES ('P1', '" + fits + "')", ""},
    };
    for (const auto &c : cases) {
        // Some of these statements carry a text of over 4000 letters, so the trace shows no more
        // than the first 70 characters.
        SCOPED_TRACE(c.sql.substr(0, 70));
        // Stays empty when the insert goes through, so one variable serves both the refused and
        // the accepted cases.
        std::string error;
        try {
            db.exec(c.sql);
        } catch (const std::exception &e) {
            error = e.what();
        }
        // The constraint's name is looked for in its quotes, so a row refused for some other
        // reason, such as a bad type or another check, does not pass for the refusal meant here.
        if (*c.refusal)
            EXPECT_NE(error.find(std::string("violates check constraint \"") + c.refusal + "\""), std::string::npos)
                << error;
        else
            EXPECT_EQ(error, "");
    }
}

// A database of an older init, or made by hand: init adds the covering
// index once, or gives the one an older init made today's name, and running
// it again changes nothing. An index of the shop's own keeps its name, a
// view is left alone, and a batch reading all the while makes init wait for
// nothing: no step takes a lock that a reader's conflicts with.
TEST_F(Postgres, InitAddsTheCoveringIndexOnce)
{
    // With no row to join, string_agg gives NULL, which coalesce turns into the empty text that
    // the view case expects. The table lib_rows is listed as well, so an index put on the table
    // beneath the view would be noticed.
    const std::string indexes = "SELECT coalesce(string_agg(indexname || ' ' || indexdef, '; ' ORDER BY indexname), '') "
                                "FROM pg_indexes WHERE tablename IN ('cmp', 'lib', 'lib_rows')";
    const std::string tables = "CREATE TABLE CMP(CONCEPTO TEXT PRIMARY KEY, CPTO_I TEXT NOT NULL DEFAULT '');"
                               "CREATE TABLE LIB(EMPLEADO TEXT NOT NULL, N_PRESTAMO TEXT NOT NULL, FECHA DATE NOT NULL, "
                               "VALOR DOUBLE PRECISION NOT NULL, MARCA TEXT NOT NULL DEFAULT '');";
    const std::string cmp_pkey = "cmp_pkey CREATE UNIQUE INDEX cmp_pkey ON public.cmp USING btree (concepto); ";
    const std::string three_columns = "lib_loan CREATE INDEX lib_loan ON public.lib USING btree (empleado, n_prestamo, fecha); ";
    const std::string payments = "lib_payments CREATE INDEX lib_payments ON public.lib USING btree (empleado, n_prestamo, "
                                 "fecha) INCLUDE (valor, marca)";
    // Each case holds the schema found by init and the full list of indexes expected after it. The
    // list is ordered by index name, so the expected texts have to be joined in that order:
    // cmp_pkey, lib_loan, lib_payments.
    const struct {
        std::string what, schema, indexes;
    } cases[] = {
        {"the first init's", tables + "CREATE INDEX LIB_LOAN ON LIB(EMPLEADO, N_PRESTAMO, FECHA);",
         cmp_pkey + three_columns + payments},
        {"the first init's, completed by a later one",
         tables + "CREATE INDEX LIB_LOAN ON LIB(EMPLEADO, N_PRESTAMO, FECHA);"
                  "CREATE INDEX LIB_LOAN_COVERING ON LIB(EMPLEADO, N_PRESTAMO, FECHA) INCLUDE (VALOR, MARCA);",
         cmp_pkey + three_columns + payments},
        {"a later init's", tables + "CREATE INDEX LIB_LOAN ON LIB(EMPLEADO, N_PRESTAMO, FECHA) INCLUDE (VALOR, MARCA);",
         cmp_pkey + payments},
        {"today's", tables + "CREATE INDEX LIB_PAYMENTS ON LIB(EMPLEADO, N_PRESTAMO, FECHA) INCLUDE (VALOR, MARCA);",
         cmp_pkey + payments},
        {"a later init's, the name taken by an index of the shop's own",
         tables + "CREATE INDEX LIB_LOAN ON LIB(EMPLEADO, N_PRESTAMO, FECHA) INCLUDE (VALOR, MARCA);"
                  "CREATE INDEX LIB_PAYMENTS ON LIB(FECHA);",
         cmp_pkey +
             "lib_loan CREATE INDEX lib_loan ON public.lib USING btree (empleado, n_prestamo, fecha) INCLUDE (valor, "
             "marca); lib_payments CREATE INDEX lib_payments ON public.lib USING btree (fecha)"},
        {"the shop's own under the name of the older one, of another shape",
         tables + "CREATE INDEX LIB_LOAN ON LIB(EMPLEADO, N_PRESTAMO, FECHA, VALOR, MARCA);",
         cmp_pkey + "lib_loan CREATE INDEX lib_loan ON public.lib USING btree (empleado, n_prestamo, fecha, valor, marca)"},
        {"the shop's own under today's name, of another shape", tables + "CREATE INDEX LIB_PAYMENTS ON LIB(FECHA);",
         cmp_pkey + "lib_payments CREATE INDEX lib_payments ON public.lib USING btree (fecha)"},
        {"made by hand, with an index of its own that covers",
         "CREATE TABLE CMP(CONCEPTO TEXT, CPTO_I TEXT);"
         "CREATE TABLE LIB(MARCA TEXT, VALOR REAL, FECHA TEXT, N_PRESTAMO TEXT, EMPLEADO TEXT);"
         "CREATE INDEX MINE ON LIB(EMPLEADO, N_PRESTAMO, FECHA, VALOR, MARCA);",
         "mine CREATE INDEX mine ON public.lib USING btree (empleado, n_prestamo, fecha, valor, marca)"},
        {"LIB a view",
         "CREATE TABLE CMP(CONCEPTO TEXT, CPTO_I TEXT);"
         "CREATE TABLE LIB_ROWS(EMPLEADO TEXT, N_PRESTAMO TEXT, FECHA DATE, VALOR FLOAT8, MARCA TEXT);"
         "CREATE VIEW LIB AS SELECT * FROM LIB_ROWS;",
         ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Every case gets a database of its own, since the schemas reuse the same table and index
        // names.
        VTEST_PG(db, false);
        db.exec(c.schema);
        vtest::PgSession batch(db.target);
        // ACCESS SHARE is the lock a plain SELECT takes, and it conflicts with ACCESS EXCLUSIVE
        // alone. The transaction stays open until the end of this turn, so a step of init that
        // asked for the stronger lock could not get it while both runs of init are under way.
        batch.exec("BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY; LOCK TABLE CMP, LIB IN ACCESS SHARE MODE");
        ASSERT_EQ(dalvora_create_database(db.target.c_str()), DALVORA_OK) << dalvora_message();
        EXPECT_EQ(vtest::pg_exec(db.target, indexes), c.indexes);
        // The second run finds its own work in place. A second index under another name, or
        // another rename, would change the list compared below.
        ASSERT_EQ(dalvora_create_database(db.target.c_str()), DALVORA_OK) << dalvora_message();
        EXPECT_EQ(vtest::pg_exec(db.target, indexes), c.indexes);
    }
}

// Tables that lack a column the module reads stop init, which names them
// and leaves the database as it was: not even a missing table is made.
TEST_F(Postgres, InitOnTablesLackingAColumnNamesThemAndChangesNothing)
{
    // Gives the tables with their columns as one line, such as
    // lib(empleado,n_prestamo,fecha,valor), so that the state before and after init can be
    // compared as two strings.
    const std::string tables = "SELECT string_agg(table_name || '(' || (SELECT string_agg(column_name, ',' ORDER BY "
                               "ordinal_position) FROM information_schema.columns c WHERE c.table_name = t.table_name) "
                               "|| ')', ' ' ORDER BY table_name) FROM information_schema.tables t "
                               "WHERE table_schema = 'public'";
    // In the first case CMP is missing altogether, and init would normally make it; the unchanged
    // listing shows that it is not made when LIB is found wanting. The second case shows that both
    // tables are checked before init gives up, and that the message names them together.
    const struct {
        const char *schema, *why;
    } cases[] = {
        {"CREATE TABLE LIB(EMPLEADO TEXT, N_PRESTAMO TEXT, FECHA DATE, VALOR FLOAT8)",
         "the table LIB lacks the column(s) MARCA that the module reads"},
        {"CREATE TABLE CMP(CONCEPTO TEXT, TEXTO TEXT); CREATE TABLE LIB(EMPLEADO TEXT, N_PRESTAMO TEXT, FECHA DATE)",
         "the table CMP lacks the column(s) CPTO_I that the module reads; "
         "the table LIB lacks the column(s) VALOR, MARCA that the module reads"},
        {"CREATE TABLE CMP(\"CONCEPTO\" TEXT, CPTO_I TEXT)",  // a quoted name the module's statement cannot find
         "the table CMP lacks the column(s) CONCEPTO that the module reads"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.schema);
        VTEST_PG(db, false);
        db.exec(c.schema);
        const std::string before = vtest::pg_exec(db.target, tables);
        EXPECT_EQ(dalvora_create_database(db.target.c_str()), DALVORA_E_SQL);
        EXPECT_EQ(std::string(dalvora_message()), "cannot create the tables in \"" + db.target + "\": " + c.why);
        EXPECT_EQ(vtest::pg_exec(db.target, tables), before);
        // None of these schemas has a key or an index, so anything counted here would be left over
        // from an init that stopped halfway.
        EXPECT_EQ(vtest::pg_exec(db.target, "SELECT count(*) FROM pg_indexes WHERE schemaname = 'public'"), "0");
    }
}

// Two hosts may both find the tables missing and both set out to make them. Whoever comes second
// must still get DALVORA_OK, not an error about a table that already exists.
TEST_F(Postgres, SchemaIsCreatedOnceWhenManyHostsCreateItAtOnce)
{
    VTEST_PG(db, false);
    constexpr int n = 6;
    // The latch lets the threads go once all six have arrived, so that their calls overlap instead
    // of running one after the other as the threads start.
    std::latch go(n);
    std::vector<std::string> messages(n);
    std::vector<std::thread> threads;
    for (int i = 0; i < n; ++i)
        threads.emplace_back([&, i] {
            go.arrive_and_wait();
            // The message is fetched in the thread that made the call and goes to that thread's
            // own element, so no two threads write the same string. The elements are read after
            // the joins.
            if (dalvora_create_database(db.target.c_str()) != DALVORA_OK) messages[i] = dalvora_message();
        });
    for (auto &t : threads) t.join();
    for (const auto &m : messages) EXPECT_EQ(m, "");
    EXPECT_EQ(vtest::pg_exec(db.target, "SELECT count(*) FROM pg_tables WHERE schemaname = 'public'"), "2");
}

// ALTER DATABASE SET gives defaults to sessions that start afterwards, so the library has to be
// opened after the loop. The values read then show whether its session overrides them.
TEST_F(Postgres, SessionSettingsHoldWhateverTheDatabaseSays)
{
    VTEST_PG(db, true);
    // Settings that would read a backslash as an escape, turn dates around
    // and round amounts, were the back-end to take them.
    db.add_payment("X\\", "L\\' OR 1=1 --", "2024-03-04", 0.1 + 0.2);
    // A second employee gives a misread literal something to bring back: were the loan's OR 1=1
    // taken as SQL, more than the one payment expected would match.
    db.add_payment("Y", "L", "2024-03-04", 1);
    // Under a LATIN1 client encoding the two bytes of each accented letter would be taken for two
    // characters, and the search for this name would find nothing.
    db.add_payment("Núñez", "L", "2024-03-05", 2);
    for (const char *setting : {"standard_conforming_strings = off", "DateStyle = 'SQL, DMY'",
                                "extra_float_digits = -15", "client_encoding = 'LATIN1'", "escape_string_warning = on"})
        db.exec("ALTER DATABASE " + db.name + " SET " + setting);
    ASSERT_EQ(dalvora_open_database(db.target.c_str()), DALVORA_OK) << dalvora_message();
    Fetched f = run(lib_statement("X\\", "L\\' OR 1=1 --"));
    EXPECT_EQ(f.error, "") << f.backend;
    EXPECT_EQ(f.rows, 1);
    // The sum 0.1 + 0.2 is 0.30000000000000004 as a double and needs 17 digits to survive as text.
    // Rounded to 0.3 by the database's setting, it would no longer compare equal.
    EXPECT_EQ(f.last_valor, 0.1 + 0.2);
    // Written the way the database asks, this day would read 04/03/2024, where day and month can
    // be mistaken for each other. Getting 4 March back shows that the order was settled by the
    // library's session.
    EXPECT_EQ(f.last_fecha, vtest::day(2024, 3, 4));
    f = run(lib_statement("Núñez", "L"));
    EXPECT_EQ(f.rows, 1);
    EXPECT_EQ(f.last_fecha, vtest::day(2024, 3, 5));
}

// A semicolon counts as the end of a statement where SQL sees it as one: not within a literal, as
// in 'E;1', and not as a reason to refuse when nothing but blanks follows it.
TEST_F(Postgres, OnlyOneStatementIsSent)
{
    VTEST_PG(db, true);
    db.add_payment("E001", "L001", "2024-04-30", 100000);
    db.add_payment("E;1", "L001", "2024-04-30", 100000);
    ASSERT_EQ(dalvora_open_database(db.target.c_str()), DALVORA_OK) << dalvora_message();
    const char *const refused = "the SQL text holds more than one statement, and only one is run";
    const struct {
        std::string sql;
        const char *backend;
        int rows;
    } cases[] = {
        {"SELECT * FROM LIB; DELETE FROM LIB", refused, 0},
        {"SELECT * FROM LIB;SELECT * FROM LIB", refused, 0},
        {"SELECT * FROM LIB WHERE EMPLEADO = 'E;1'; ", "", 1},  // a closing semicolon ends the one statement
        {lib_statement("E;1", "L001"), "", 1},
        // The server's own words where they say what is wrong.
        {"SELECT * FROM LIB; SELEKT 1", "ERROR:  syntax error at or near \"SELEKT\" at character 20", 0},
    };
    // The short error is the same for each refusal, so the backend text is what tells the module's
    // own refusal from the server's syntax error. Character 20 is where SELEKT starts, counted
    // from 1 in the whole text.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.sql);
        Fetched f = run(c.sql);
        EXPECT_EQ(f.backend, c.backend);
        EXPECT_EQ(f.error, *c.backend ? "SQL statement failed" : "");
        EXPECT_EQ(f.rows, c.rows);
    }
    // Both payments are still there, so the DELETE behind the first semicolon was not run, and
    // neither was the SELECT before it allowed to carry it along.
    EXPECT_EQ(vtest::pg_exec(db.target, "SELECT count(*) FROM LIB"), "2");
}

TEST_F(Postgres, BytesThatAreNotUtf8FailTheStatementClearly)
{
    VTEST_PG(db, true);
    ASSERT_EQ(dalvora_open_database(db.target.c_str()), DALVORA_OK) << dalvora_message();
    // The literal is split in two because a hex escape takes as many hex digits as follow: joined
    // up, the e of "ez" would become part of \xf1.
    Fetched f = run(lib_statement("N\xfa\xf1" "ez", "L001"));  // Latin-1, not UTF-8
    EXPECT_EQ(f.error, "SQL statement failed");
    EXPECT_NE(f.backend.find("invalid byte sequence for encoding \"UTF8\""), std::string::npos) << f.backend;
}

// A connection belongs to the thread that opened it, so four threads that open the same target
// must show up on the server as four sessions, and each has to close its own.
TEST_F(Postgres, EveryThreadHoldsItsOwnConnection)
{
    VTEST_PG(db, true);
    db.add_payment("E001", "L001", "2024-04-30", 100000);
    constexpr int n = 4;
    // The first latch counts the four workers and the main thread, the second holds the workers
    // back. Together they keep all four connections open while the main thread counts them;
    // without the second, a worker could close before the count.
    std::latch opened(n + 1), counted(1);
    std::vector<int> rows(n, -1);
    std::vector<std::thread> threads;
    for (int i = 0; i < n; ++i)
        threads.emplace_back([&, i] {
            if (dalvora_open_database(db.target.c_str()) == DALVORA_OK) rows[i] = run(lib_statement("E001", "L001")).rows;
            // Counted down whether or not the open succeeded. A worker whose open failed leaves -1
            // in its element, which fails the test below instead of leaving the main thread
            // waiting.
            opened.count_down();
            counted.wait();
            dalvora_close();
        });
    opened.arrive_and_wait();
    std::string sessions = vtest::pg_exec(
        db.server_uri, "SELECT count(*) FROM pg_stat_activity WHERE datname = $1 AND application_name = 'veltro'",
        {db.name});
    // The workers are let go and joined before anything is checked, since they cannot finish until
    // this count falls to zero.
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
    // What must be in the message differs by case: the server's reason, the socket directory that
    // was tried, or, for the address with an unclosed bracket that cannot be parsed, the target
    // with its password taken out.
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
        // The secret is looked for in the whole message, because it could come back in the quoted
        // target or in the client library's own words.
        EXPECT_EQ(m.find(secret), std::string::npos) << m;
        EXPECT_NE(m.find(c.words), std::string::npos) << m;
        // Calling rfind with position 0 tests for a prefix: the message has to begin with these
        // words. The next check holds it to a single line, though the client library ends its
        // messages with line breaks.
        EXPECT_EQ(m.rfind("cannot open database \"postgres", 0), 0u) << m;
        EXPECT_EQ(m.find('\n'), std::string::npos) << m;
    }
}

TEST_F(Postgres, PasswordInTheUriWorksWithoutThePasswordFile)
{
    VTEST_PG_PASSWORD(password);
    VTEST_PG(db, true);
    db.add_payment("E001", "L001", "2024-04-30", 100000);
    // The value is copied into a string before the variable is changed, since the pointer getenv
    // gives may no longer hold after a setenv. An unset variable and an empty one are treated
    // alike, and both end up unset.
    std::string passfile = std::getenv("PGPASSFILE") ? std::getenv("PGPASSFILE") : "";
    ::setenv("PGPASSFILE", "/nonexistent-veltro-passfile", 1);
    dalvora_status st = dalvora_open_database((db.target + "&password=" + password).c_str());
    // The message is kept and the environment put back before the ASSERT below, which may leave
    // the test; otherwise later tests would run with a password file that does not exist.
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
    // These four variables are the client library's own defaults for host, port, user and
    // database. The password is not among them, so it has to come from wherever the other tests'
    // connections find it.
    const std::vector<std::pair<const char *, std::string>> env = {
        {"PGHOST", where.host}, {"PGPORT", where.port}, {"PGUSER", where.user}, {"PGDATABASE", db.name}};
    for (const auto &[name, value] : env) ::setenv(name, value.c_str(), 1);
    dalvora_status st = dalvora_open_database("postgresql://");
    std::string m = dalvora_message();
    // Cleared before the ASSERT, so that a failed open does not leave other tests with these
    // defaults.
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
    // A first call that works proves there is a connection to lose; without it, the calls below
    // would test opening instead of recovery.
    ASSERT_EQ(run(lib_statement("E001", "L001")).rows, 1);

    // Sessions end, the server stays: the next calls go on as if nothing happened.
    terminate_sessions(db);
    Fetched f = run(lib_statement("E001", "L001"));
    EXPECT_EQ(f.error, "") << f.backend;
    EXPECT_EQ(f.rows, 1);
    // The sessions are ended once more so that this time the get is the first to meet the dead
    // connection. The statement and the get each have to recover by themselves.
    terminate_sessions(db);
    EXPECT_EQ(get_concept("P01"), "");

    // The database goes away: each call fails with the reason.
    allow_connections(db, false);
    terminate_sessions(db);
    // The second turn shows that a failed attempt to connect leaves the library able to try again
    // and to give the full reason again, not a vaguer error.
    for (int i = 0; i < 2; ++i) {
        f = run(lib_statement("E001", "L001"));
        EXPECT_EQ(f.error, "SQL statement failed");
        EXPECT_EQ(f.rows, 0);
        EXPECT_NE(f.backend.find("the connection to the database was lost and cannot be made again"),
                  std::string::npos)
            << f.backend;
        EXPECT_NE(f.backend.find("is not currently accepting connections"), std::string::npos) << f.backend;
    }
    // This failure is kept for the next statement, which is why the first statement after the
    // database is back still fails.
    EXPECT_EQ(get_concept("P01"), "Read failed");

    // Back again. The statement right after a get that failed for want of
    // a connection still fails, so that no installment is made without its
    // concept; the calls after it succeed.
    allow_connections(db, true);
    f = run(lib_statement("E001", "L001"));
    EXPECT_EQ(f.error, "SQL statement failed");
    EXPECT_NE(f.backend.find("is not currently accepting connections"), std::string::npos) << f.backend;
    // A get that succeeds clears the kept failure, so the same statement goes through right after
    // it.
    EXPECT_EQ(get_concept("P01"), "");
    f = run(lib_statement("E001", "L001"));
    EXPECT_EQ(f.error, "") << f.backend;
    EXPECT_EQ(f.rows, 1);
}

// The handler is a plain function and cannot capture a test's local variable, so the message
// travels through this one. Tests clear it before a call: an empty text afterwards means that the
// call did not stop.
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
    // One whole call as a host makes it. The fields are filled anew each time, so the installment
    // starts at -12345 again, and a call that stops cannot show the figure of the call before it.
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
    // A baseline equal to the host's own starting value would make a stopped call and a good one
    // look the same below.
    ASSERT_NE(right, -12345);

    std::vector<double> cuotas;
    std::vector<std::string> stops;
    // Calls 0 and 1 find the server there, 2 to 4 find it gone, 5 finds it back, 6 has lost its
    // session but can connect again, and 7 is an ordinary call. So three of the eight must stop
    // and five must give the right figure.
    for (int call = 0; call < 8; ++call) {
        if (call == 2) {
            allow_connections(db, false);
            terminate_sessions(db);
        }
        // Call 5 succeeds at once, although the calls before it failed: each call gets its concept
        // first, and that successful get clears the failure kept from call 4.
        if (call == 5) allow_connections(db, true);
        if (call == 6) terminate_sessions(db);  // a session ended, the server still there
        cuotas.push_back(quote());
        stops.push_back(stop_message);
    }
    vrt_set_stop_handler(nullptr, nullptr);
    for (int call = 0; call < 8; ++call) {
        SCOPED_TRACE(call);
        // The stop carries the concept's failure even though LIB's statement reports it: the get
        // failed first, and the statement refuses to run on. Just the start is compared, since the
        // server's reason follows.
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

// Values of an existing database that the module cannot read fail the
// statement, naming the row, whatever the column's type.
TEST_F(Postgres, UnreadableValuesFailTheStatementNamingTheRow)
{
    const std::string row = "the scheduled payment of employee \"E1\", loan \"L1\"";
    const std::string not_iso = ", which is not a date of the form YYYY-MM-DD";
    // `why` follows "cannot be read: "; a row whose date was read is named by it.
    const struct {
        // A null valor stands for SQL NULL and must not be joined to a string, so the trace and
        // the insert below test for it.
        const char *fecha_type, *valor_type, *fecha, *valor;
        std::string why;
    } cases[] = {
        {"DATE", "MONEY", "2024-04-30", "1000", "VALOR holds the text '$1,000.00', which is not a number"},
        {"DATE", "TEXT", "2024-04-30", "1.000.000", "VALOR holds the text '1.000.000', which is not a number"},
        {"DATE", "TEXT", "2024-04-30", "1000.5", "VALOR holds the text '1000.5', which is not a number"},
        {"DATE", "NUMERIC", "2024-04-30", "NaN", "VALOR holds the real NaN, which is not a finite number"},
        {"DATE", "FLOAT8", "2024-04-30", "-Infinity", "VALOR holds the real -Infinity, which is not a finite number"},
        {"DATE", "FLOAT8", "2024-04-30", nullptr, "VALOR is NULL, which is not an amount"},
        {"TEXT", "FLOAT8", "2024-6-30", "1", "FECHA holds the text '2024-6-30'" + not_iso},
        {"TEXT", "FLOAT8", "30/06/2024", "1", "FECHA holds the text '30/06/2024'" + not_iso},
        {"TEXT", "FLOAT8", "2024-02-30", "1", "FECHA holds the text '2024-02-30', which is not a date that exists"},
        {"TEXT", "FLOAT8", "garbage", "1", "FECHA holds the text 'garbage'" + not_iso},
        {"INTEGER", "FLOAT8", "20240630", "1",
         "FECHA holds the integer 20240630, which is not a date (a date is stored as a text YYYY-MM-DD)"},
        {"DATE", "FLOAT8", "10000-01-01", "1", "FECHA holds the text '10000-01-01'" + not_iso},
        {"DATE", "FLOAT8", "0044-03-15 BC", "1", "FECHA holds the text '0044-03-15 BC'" + not_iso},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.fecha_type) + " " + c.fecha + ", " + c.valor_type + " " + (c.valor ? c.valor : "NULL"));
        // The column types change from case to case, so LIB is made anew in a new database each
        // time.
        VTEST_PG(db, false);
        db.exec(std::string("CREATE TABLE LIB(EMPLEADO TEXT, N_PRESTAMO TEXT, FECHA ") + c.fecha_type + ", VALOR " +
                c.valor_type + ", MARCA TEXT)");
        // A readable payment first: a bad row anywhere fails the whole statement.
        const std::string ft = c.fecha_type, vt = c.valor_type;
        // The extra row is added where the types can hold it and it reads well. An INTEGER date
        // would refuse its text, and in a MONEY or TEXT amount the 7 would itself be unreadable;
        // as the earlier of the two dates, it could then be the row named instead of the one under
        // test.
        if ((ft == "DATE" || ft == "TEXT") && (vt == "FLOAT8" || vt == "NUMERIC"))
            vtest::pg_exec(db.target, "INSERT INTO LIB VALUES ('E1', 'L1', $1, $2, 'S')", {"0001-01-01", "7"});
        // The number of values has to match the placeholders in the text: with a NULL amount the
        // statement has no $2, so just the date is passed.
        vtest::pg_exec(db.target,
                       std::string("INSERT INTO LIB VALUES ('E1', 'L1', $1, ") + (c.valor ? "$2" : "NULL") + ", 'S')",
                       c.valor ? std::vector<std::string>{c.fecha, c.valor} : std::vector<std::string>{c.fecha});
        ASSERT_EQ(dalvora_open_database(db.target.c_str()), DALVORA_OK) << dalvora_message();
        Fetched f = run(lib_statement("E1", "L1"));
        EXPECT_EQ(f.error, "SQL statement failed");
        // A complaint about VALOR means that the date was read, so the row is named with it, as
        // in: loan "L1" dated 2024-04-30 cannot be read. When FECHA is at fault there is no date
        // to name the row by.
        const std::string dated = c.why.rfind("VALOR", 0) == 0 ? std::string(" dated ") + c.fecha : "";
        EXPECT_EQ(f.backend, row + dated + " cannot be read: " + c.why);
        EXPECT_EQ(f.rows, 0);
        // Closed in every turn, before this turn's database goes out of scope; TearDown would come
        // too late for all of them.
        dalvora_close();
    }
}

TEST_F(Postgres, RowsWithoutAColumnTheModuleReadsFailTheStatement)
{
    VTEST_PG(db, false);
    db.exec("CREATE TABLE LIB(EMPLEADO TEXT, N_PRESTAMO TEXT, FECHA DATE, VALOR FLOAT8);"
            "INSERT INTO LIB VALUES ('E1', 'L1', '2024-04-30', 100000)");
    ASSERT_EQ(dalvora_open_database(db.target.c_str()), DALVORA_OK) << dalvora_message();
    // The columns are checked on the result itself, not on its rows: the search for "nobody"
    // matches no payment and is refused all the same, and SET, which returns no columns, is told
    // that all five are lacking.
    const struct {
        std::string sql, backend;
    } cases[] = {
        {lib_statement("E1", "L1"), "the rows of LIB lack the column(s) MARCA that the module reads"},
        {lib_statement("nobody", "L1"), "the rows of LIB lack the column(s) MARCA that the module reads"},
        {"SELECT FECHA, EMPLEADO FROM LIB", "the rows of LIB lack the column(s) N_PRESTAMO, VALOR, MARCA that the "
                                            "module reads"},
        {"SET search_path TO public", "the rows of LIB lack the column(s) EMPLEADO, N_PRESTAMO, FECHA, VALOR, "
                                      "MARCA that the module reads"},
        {"SELECT *, 'S' AS marca FROM LIB", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.sql);
        Fetched f = run(c.sql);
        // In the last case the alias marca supplies the column the table lacks, which shows that
        // the check looks at what a statement returns and not at how LIB was made.
        EXPECT_EQ(f.backend, c.backend);
        EXPECT_EQ(f.rows, c.backend.empty() ? 1 : 0);
    }
}

// The peak of the process's memory so far, in KiB.
long peak_kib()
{
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    // Linux gives this figure in KiB. It is a high-water mark that does not fall when memory is
    // freed, so the difference between two readings shows a new peak even if the memory is long
    // gone.
    return ru.ru_maxrss;
}

// The statement the library's session on the database ran last, as the
// server shows it.
std::string last_statement(const vtest::TestDb &db)
{
    // The server keeps a session's last query on show after it has finished, so this can be asked
    // while the library is idle. The filter on application_name leaves out the tests' own
    // sessions.
    return vtest::pg_exec(db.server_uri,
                          "SELECT query FROM pg_stat_activity WHERE datname = $1 AND application_name = 'veltro'",
                          {db.name});
}

// A loan of ten times more payments than the limit fails its statement
// naming it, however the statement is answered, and its rows are never held
// whole: they come one at a time and are dropped past the limit. Held
// whole, the client library's copy of them alone would take over 100 MB.
// Each way is a test of its own, so that each is measured in a process of
// its own (the peak only ever grows).
struct HugeLoanWay {
    // Becomes part of the test's name, so it must be unique in the table and made of letters and
    // digits alone.
    const char *name;
    std::string sql;
    // When true, the loan is announced through dalvora_prefetch before the statement is run, so
    // that its rows may already have been asked for.
    bool announced;
    // A piece of text to look for in the server's view of the last statement: $1 shows that the
    // literals were turned into parameters, 'E001' that the text went out as written.
    const char *sent;  // what the server shows of it; null: nothing was sent
};
const HugeLoanWay huge_loan_ways[] = {
    {"ThroughItsTemplate", lib_statement("E001", "L001"), false, "LIB.EMPLEADO = $1"},
    // A typed literal refuses the template.
    {"AsItsText", "SELECT * FROM LIB WHERE EMPLEADO = 'E001' AND N_PRESTAMO = 'L001' AND FECHA > DATE '0001-01-01' "
                  "ORDER BY FECHA",
     false, "EMPLEADO = 'E001'"},
    {"FromTheBatchsReadAhead", lib_statement("E001", "L001"), true, nullptr},
};

// The parameter is an index into huge_loan_ways. The class does not derive from Postgres, so it
// needs a TearDown of its own.
class HugeLoan : public ::testing::TestWithParam<std::size_t> {
protected:
    void TearDown() override { dalvora_close(); }
};

TEST_P(HugeLoan, FailsWithoutBeingHeldWhole)
{
    const HugeLoanWay &way = huge_loan_ways[GetParam()];
    VTEST_PG(db, true);
    // A million payments against a limit of 100000. The dates repeat after 3000 days, so each
    // falls on some 333 rows, and it is the number of rows, not of dates, that passes the limit.
    db.exec("INSERT INTO LIB SELECT 'E001', 'L001', DATE '2024-04-30' + (i % 3000), 1, 'S' "
            "FROM generate_series(1, 1000000) AS i");
    db.add_concept("P01", "");
    ASSERT_EQ(dalvora_open_database(db.target.c_str()), DALVORA_OK) << dalvora_message();
    // Read after the open, so that the cost of connecting is not counted. The growth allowed from
    // here is 64 MiB, well below the 100 MB and more that the rows would take if they were held
    // whole.
    const long before = peak_kib();
    // In a batch, so that the statement is the last the server saw.
    dalvora_begin_batch();
    if (way.announced) {
        const dalvora_loan_key key = {"E001", "L001", "P01"};
        dalvora_prefetch(&key, 1);
    }
    // Taken after the prefetch and before the statement. For the announced loan, finding the same
    // query on the server afterwards proves that the statement was answered without being sent.
    const std::string read_ahead = last_statement(db);
    Fetched f = run(way.sql);
    EXPECT_EQ(f.error, "SQL statement failed");
    EXPECT_EQ(f.backend, "employee \"E001\", loan \"L001\" has more than 100000 scheduled payments in LIB, the "
                         "most one statement on LIB may give");
    if (way.sent)
        EXPECT_NE(last_statement(db).find(way.sent), std::string::npos) << last_statement(db);
    else
        EXPECT_EQ(last_statement(db), read_ahead);
    dalvora_end_batch();
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    // The sanitizers keep freed memory for a while: their peak tells nothing.
    EXPECT_LT(peak_kib() - before, 64 * 1024);
#else
    (void)before;
#endif
}

// Range leaves out its end, so three ways give the parameters 0, 1 and 2, and an entry added to
// the table becomes a test without a change here.
INSTANTIATE_TEST_SUITE_P(Ways, HugeLoan, ::testing::Range<std::size_t>(0, std::size(huge_loan_ways)),
                         [](const ::testing::TestParamInfo<std::size_t> &way) {
                             return std::string(huge_loan_ways[way.param].name);
                         });

// The parameter text that the last get left in the module's CMP record. The field has a fixed
// width, so vr_text_length says how much of it is text.
std::string cpto_i()
{
    const unsigned char *cmp = dalvora_record(DALVORA_CMP);
    return std::string(reinterpret_cast<const char *>(cmp + VR_CMP_CPTO_I),
                       vr_text_length(cmp, VR_CMP_CPTO_I, VR_CMP_CPTO_I_SIZE));
}

// Codes compare as texts that ignore trailing blanks; a parameter text is
// taken whole or not at all.
TEST_F(Postgres, TheGetFindsACodeWithTrailingBlanksAndNeverCutsOrChooses)
{
    VTEST_PG(db, false);
    // Made by hand: init would refuse the over-long text.
    db.exec("CREATE TABLE CMP(CONCEPTO TEXT PRIMARY KEY, CPTO_I TEXT)");
    // The prefix "MSP:TipInt=E;" has 13 bytes, and 4096 blanks follow: 4109 in all. Nothing but
    // blanks would be lost by cutting it, and it is refused even so.
    const std::string fits(VR_CMP_CPTO_I_SIZE, 'f'), too_long = "MSP:TipInt=E;" + std::string(VR_CMP_CPTO_I_SIZE, ' ');
    // As TEXT keys, "PC" and "PC " are different values, so the primary key takes both. It is the
    // module, which ignores trailing blanks, that finds them to be the same code.
    for (const auto &[code, text] : std::vector<std::pair<std::string, std::string>>{
             {"PB  ", "padded"}, {"PC", "exact"}, {"PC ", "padded too"}, {"PD ", "one"}, {"PD  ", "two"},
             {"FITS", fits}, {"LONG", too_long}, {" PE", "leading"}})
        db.add_concept(code, text);
    ASSERT_EQ(dalvora_open_database(db.target.c_str()), DALVORA_OK) << dalvora_message();
    const struct {
        const char *key;
        const char *error;
        std::string backend, cpto_i;
    } cases[] = {
        {"PB", "", "", "padded"},
        {"PB ", "", "", "padded"},
        {"FITS", "", "", fits},
        {"PE", "Record not found", "", ""},  // leading blanks count
        {"PC", "Read failed",
         "the codes \"PC\" and \"PC \" of CMP differ only in trailing blanks: either could be the concept \"PC\"", ""},
        {"PD", "Read failed",
         "the codes \"PD \" and \"PD  \" of CMP differ only in trailing blanks: either could be the concept \"PD\"",
         ""},
        {"LONG", "Read failed", "the parameter text of concept \"LONG\" is 4109 bytes long, and CMP:CPTO_I holds at "
                                "most 4096", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.key);
        EXPECT_EQ(get_concept(c.key), c.error);
        EXPECT_EQ(dalvora_backend_error(), c.backend);
        // After a get that fails or finds nothing the field must be empty. "PE" comes right after
        // "FITS", so a text left standing from the earlier get would show here.
        EXPECT_EQ(cpto_i(), c.cpto_i);
    }
}

// A lock held past the wait fails the statement, or the get and then the
// call's statement, with the server's words; once it is gone, calls go on.
TEST_F(Postgres, ALockHeldPastTheWaitFailsWithTheServersWords)
{
    VTEST_PG(db, true);
    db.add_concept("P01", "MSP:TipInt=N");
    db.add_payment("E1", "L1", "2024-04-30", 100000);
    ::setenv("VELTRO_BUSY_TIMEOUT_MS", "50", 1);
    // The wait is set from the environment while the database is being opened: the variable is
    // gone again before the first statement, and the 50 ms still hold.
    dalvora_status st = dalvora_open_database(db.target.c_str());
    ::unsetenv("VELTRO_BUSY_TIMEOUT_MS");
    ASSERT_EQ(st, DALVORA_OK) << dalvora_message();
    // The statement's words point at the table; the get's, prepared, do not.
    const std::string lib_timeout = "ERROR:  canceling statement due to lock timeout at character 15",
                      cmp_timeout = "ERROR:  canceling statement due to lock timeout";
    for (const char *table : {"LIB", "CMP"}) {
        SCOPED_TRACE(table);
        vtest::PgSession writer(db.target);
        writer.exec(std::string("BEGIN; LOCK TABLE ") + table + " IN ACCESS EXCLUSIVE MODE");
        // With LIB locked the get still works and the statement fails for itself. With CMP locked
        // the get fails, and the statement then fails for the concept's sake, although nothing
        // holds LIB.
        const bool on_lib = std::string(table) == "LIB";
        EXPECT_EQ(get_concept("P01"), on_lib ? "" : "Read failed");
        EXPECT_EQ(dalvora_backend_error(), on_lib ? "" : cmp_timeout);
        Fetched f = run(lib_statement("E1", "L1"));
        EXPECT_EQ(f.error, "SQL statement failed");
        EXPECT_EQ(f.backend, on_lib ? lib_timeout : "the concept \"P01\" could not be read from CMP: " + cmp_timeout);
        // Ends the transaction and with it the lock. The get comes first below because, after a
        // lock on CMP, it has to clear the failure it left before a statement can succeed.
        writer.exec("ROLLBACK");
        EXPECT_EQ(get_concept("P01"), "");
        EXPECT_EQ(run(lib_statement("E1", "L1")).rows, 1);
    }
}

TEST_F(Postgres, AStatementTimeoutDuringTheGetFailsTheCall)
{
    VTEST_PG(db, false);
    // The view calls slowly() for its one row and so sleeps 5 seconds, far past the timeout of 50
    // ms. VOLATILE keeps the planner from working the function out beforehand. The timeout is a
    // default for new sessions, so the library is opened after it is set.
    db.exec("CREATE TABLE CMP_ROWS(CONCEPTO TEXT PRIMARY KEY, CPTO_I TEXT);"
            "INSERT INTO CMP_ROWS VALUES ('PA', 'MSP:TipInt=A;MSP:NPer=12');"
            "CREATE FUNCTION slowly() RETURNS boolean LANGUAGE sql VOLATILE AS $$ SELECT pg_sleep(5) IS NOT NULL $$;"
            "CREATE VIEW CMP AS SELECT * FROM CMP_ROWS WHERE slowly();"
            "CREATE TABLE LIB(EMPLEADO TEXT, N_PRESTAMO TEXT, FECHA DATE, VALOR FLOAT8, MARCA TEXT);"
            "ALTER DATABASE " + db.name + " SET statement_timeout = 50");
    ASSERT_EQ(dalvora_open_database(db.target.c_str()), DALVORA_OK) << dalvora_message();
    vrt_set_stop_handler(keep_stop, nullptr);
    vtest::Loan loan;
    loan.concepto = "PA";
    vtest::fill_msp(loan);
    // Cleared just before the call, so what is compared below can have come from this call alone.
    stop_message.clear();
    VELTRO();
    vrt_set_stop_handler(nullptr, nullptr);
    EXPECT_EQ(stop_message, "SQL statement failed INS the concept \"PA\" could not be read from CMP: ERROR:  "
                            "canceling statement due to statement timeout");
    EXPECT_EQ(vtest::msp_cuota(), -12345);  // left as the host had it
}

// A change of a table under a statement prepared on the server: the next
// call prepares it again and goes on, alone, in a batch (whose transaction
// the failure ends) and with the batch's loans announced.
TEST_F(Postgres, ASchemaChangeBetweenCallsPreparesTheStatementsAgain)
{
    VTEST_PG(db, true);
    db.add_concept("P01", "MSP:TipInt=N");
    db.add_payment("E1", "L1", "2024-04-30", 100000);
    ASSERT_EQ(dalvora_open_database(db.target.c_str()), DALVORA_OK) << dalvora_message();
    // Taken in order, two for each of the three ways, so the list must hold exactly six. The order
    // matters as well: NOTA has to be added before it is dropped, and dropped before it is added
    // again.
    const char *changes[] = {
        "ALTER TABLE CMP ALTER COLUMN CPTO_I TYPE VARCHAR(5000)",
        "ALTER TABLE LIB ADD COLUMN NOTA TEXT",
        "ALTER TABLE LIB ALTER COLUMN MARCA TYPE VARCHAR(10)",
        "ALTER TABLE LIB DROP COLUMN NOTA",
        "ALTER TABLE CMP ALTER COLUMN CPTO_I TYPE TEXT",
        "ALTER TABLE LIB ADD COLUMN NOTA TEXT",
    };
    const dalvora_loan_key loan = {"E1", "L1", "P01"};
    int k = 0;
    for (const char *how : {"alone", "in a batch", "announced"}) {
        const bool batched = std::string(how) != "alone", announced = std::string(how) == "announced";
        for (int n = 0; n < 2; ++n) {
            const char *change = changes[k++];
            SCOPED_TRACE(std::string(how) + ": " + change);
            if (batched) dalvora_begin_batch();
            // PostgreSQL plans the first five runs of a prepared statement for their values and
            // may then keep one general plan, so seven calls go past that point.
            for (int call = 0; call < 7; ++call) {  // past the server's switch to a generic plan
                ASSERT_EQ(get_concept("P01"), "");
                ASSERT_EQ(run(lib_statement("E1", "L1")).rows, 1);
            }
            // The batch's transaction holds its locks on both tables until it ends. Left open, it
            // would block the ALTER TABLE below, which this same thread waits for.
            if (batched) dalvora_end_batch();
            db.exec(change);
            if (batched) dalvora_begin_batch();
            if (announced) dalvora_prefetch(&loan, 1);
            EXPECT_EQ(get_concept("P01"), "");
            // Preparing again is the library's own affair: the server's first refusal must not be
            // left behind as an error for the host to find.
            EXPECT_STREQ(dalvora_backend_error(), "");
            EXPECT_EQ(cpto_i(), "MSP:TipInt=N");
            Fetched f = run(lib_statement("E1", "L1"));
            EXPECT_EQ(f.error, "") << f.backend;
            EXPECT_EQ(f.rows, 1);
            if (batched) dalvora_end_batch();
        }
    }
}

// A table rewritten by a transaction that commits while a call waits for
// its lock: the call reads the table as the rewrite left it, never as empty
// (which an older snapshot would see), in a batch, with its loans announced,
// and alone on a database whose default isolation is repeatable read.
TEST_F(Postgres, ATableRewrittenDuringTheWaitIsReadAsItIsAfter)
{
    VTEST_PG(db, true);
    db.add_concept("P01", "MSP:TipInt=N");
    db.add_payment("E1", "L1", "2024-04-30", 100000);
    // A default for sessions yet to start, so it has to be set before the library opens its own.
    db.exec("ALTER DATABASE " + db.name + " SET default_transaction_isolation = 'repeatable read'");
    ASSERT_EQ(dalvora_open_database(db.target.c_str()), DALVORA_OK) << dalvora_message();
    // The first two rewrite a table in place, the last two put a new table under the old name. The
    // USING expression makes PostgreSQL compute each value again, so CMP is rewritten even in
    // later rounds, when the column already is VARCHAR(5000).
    const char *rewrites[] = {
        "ALTER TABLE LIB ALTER COLUMN MARCA TYPE VARCHAR(10)",
        "ALTER TABLE CMP ALTER COLUMN CPTO_I TYPE VARCHAR(5000) USING CPTO_I || ''",
        "ALTER TABLE LIB RENAME TO LIB_OLD; CREATE TABLE LIB AS SELECT * FROM LIB_OLD; DROP TABLE LIB_OLD",
        "ALTER TABLE CMP RENAME TO CMP_OLD; CREATE TABLE CMP AS SELECT * FROM CMP_OLD; DROP TABLE CMP_OLD",
    };
    const dalvora_loan_key loan = {"E1", "L1", "P01"};
    for (const char *how : {"alone", "in a batch", "announced"}) {
        const bool batched = std::string(how) != "alone", announced = std::string(how) == "announced";
        for (const char *rewrite : rewrites) {
            SCOPED_TRACE(std::string(how) + ": " + rewrite);
            vtest::PgSession writer(db.target);
            // The changes are made but not committed, so the writer holds the table under ACCESS
            // EXCLUSIVE and the first read of it has to wait.
            writer.exec(std::string("BEGIN; ") + rewrite);
            std::thread commit([&writer] {
                // Leaves the main thread 300 ms to start its calls and run into the lock. From
                // here to the join the writer's session is used by this thread alone.
                std::this_thread::sleep_for(std::chrono::milliseconds(300));
                writer.exec("COMMIT");
            });
            if (batched) dalvora_begin_batch();
            if (announced) dalvora_prefetch(&loan, 1);
            // The checks up to the join are EXPECTs, not ASSERTs: a return from here would destroy
            // a thread not yet joined, which ends the whole program.
            EXPECT_EQ(get_concept("P01"), "");
            EXPECT_EQ(cpto_i(), "MSP:TipInt=N");
            Fetched f = run(lib_statement("E1", "L1"));
            EXPECT_EQ(f.error, "") << f.backend;
            EXPECT_EQ(f.rows, 1);
            if (batched) dalvora_end_batch();
            commit.join();
        }
    }
}

// The client library's keyword form names a server's database too, never a
// SQLite file, and no message repeats its password.
TEST_F(Postgres, AKeywordTargetNamesTheServersDatabase)
{
    VTEST_PG(db, true);
    db.add_concept("P01", "MSP:TipInt=N");
    const vtest::PgWhere where = vtest::pg_where(db.target);
    const std::string keywords = "host=" + where.host + " port=" + where.port + " user=" + where.user + " dbname=" + db.name;
    ASSERT_EQ(dalvora_open_database(keywords.c_str()), DALVORA_OK) << dalvora_message();
    EXPECT_EQ(get_concept("P01"), "");
    EXPECT_EQ(cpto_i(), "MSP:TipInt=N");
    dalvora_close();
    // The password is dropped from the quoted target together with its keyword, so the message
    // shows the host alone. With no port given, the socket's name ends in the default, 5432.
    EXPECT_EQ(dalvora_open_database("host=/nonexistent-veltro-socket password=s3cret"), DALVORA_E_OPEN);
    EXPECT_EQ(std::string(dalvora_message()),
              "cannot open database \"host=/nonexistent-veltro-socket\": connection to server on socket "
              "\"/nonexistent-veltro-socket/.s.PGSQL.5432\" failed: No such file or directory. Is the server running "
              "locally and accepting connections on that socket?");
}

TEST_F(Postgres, AOneLetterPasswordLeavesTheClientLibrarysWordsWhole)
{
    VTEST_PG(db, true);
    // Blotting out the password wherever its letter occurs would spoil words such as "connection",
    // "to" and "socket". It has to be removed from its place in the target, and the rest of the
    // message left as it is.
    const std::string target = "postgresql://pay:o@/postgres?host=/nonexistent-veltro-socket";
    EXPECT_EQ(dalvora_open_database(target.c_str()), DALVORA_E_OPEN);
    EXPECT_EQ(std::string(dalvora_message()),
              "cannot open database \"postgresql://pay@/postgres?host=/nonexistent-veltro-socket\": connection to "
              "server on socket \"/nonexistent-veltro-socket/.s.PGSQL.5432\" failed: No such file or directory. Is "
              "the server running locally and accepting connections on that socket?");
}

TEST_F(Postgres, ADatabaseWithNeitherTableIsNotOpened)
{
    VTEST_PG_PASSWORD(password);
    VTEST_PG(db, false);
    db.exec("CREATE TABLE PAYROLL(X INT)");
    // The connection itself succeeds here, hence a status other than DALVORA_E_OPEN. The password
    // is passed in the target and must be missing from the message, which quotes db.target without
    // it.
    EXPECT_EQ(dalvora_open_database((db.target + "&password=" + password).c_str()), DALVORA_E_SCHEMA);
    EXPECT_EQ(std::string(dalvora_message()), "the database \"" + db.target +
                                                  "\" is not a payroll database: it has neither of the tables CMP and LIB");
}

// The failure a get leaves for the call's statement belongs to its database.
TEST_F(Postgres, AFailedGetIsForgottenWithItsDatabase)
{
    // LIB alone is enough for the database to be opened, but a get then has no CMP to read and
    // fails, which is just the failure this test needs to leave behind.
    VTEST_PG(without_cmp, false);
    without_cmp.exec("CREATE TABLE LIB(EMPLEADO TEXT, N_PRESTAMO TEXT, FECHA DATE, VALOR FLOAT8, MARCA TEXT)");
    VTEST_PG(db, true);
    db.add_payment("E1", "L1", "2024-04-30", 100000);
    // Both ways of changing databases have to drop the kept failure: opening the second over the
    // first, and closing the first beforehand.
    for (bool close_first : {false, true}) {
        SCOPED_TRACE(close_first ? "closed, then opened" : "opened over it");
        ASSERT_EQ(dalvora_open_database(without_cmp.target.c_str()), DALVORA_OK) << dalvora_message();
        ASSERT_EQ(get_concept("P01"), "Read failed");
        if (close_first) dalvora_close();
        ASSERT_EQ(dalvora_open_database(db.target.c_str()), DALVORA_OK) << dalvora_message();
        Fetched f = run(lib_statement("E1", "L1"));
        // Had the failed get been carried over, this statement would be refused with the words
        // about concept "P01", though the database now open was never asked for it.
        EXPECT_EQ(f.backend, "");
        EXPECT_EQ(f.rows, 1);
    }
}

}  // namespace
