// The veltro command on a PostgreSQL server: connections that drop in the
// middle of a batch, a server that refuses or stops answering, and
// passwords never shown.
#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "command.h"
#include "test_db.h"

namespace {

using vtest::CommandDb;
using vtest::DbKind;
using vtest::TempDir;

const char *const header =
    "EMPLEADO,N_PRESTAMO,CONCEPTO,F_INICIO,VALOR,MONTO_BASE,MONTO_DEDUC,PLAZO,AMORTIZACION,I,PER_I,PER_GR_K,CALENDAR\n";

// requests.csv in `dir`: one plain loan.
void write_one_request(const TempDir &dir)
{
    vtest::write_file(dir.file("requests.csv"),
                      std::string(header) + "E1,L1,NOM,2024-03-01,1000000,0,0,360,30,12,30,0,C\n");
}

std::vector<std::string> lines_of(const std::string &text)
{
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
        lines.push_back(text.substr(start, nl - start));
    if (start < text.size()) lines.push_back(text.substr(start));
    return lines;
}

class CommandOnPostgres : public ::testing::Test {
protected:
    void SetUp() override { VTEST_SKIP_ABSENT_KIND(DbKind::postgres); }
};

// LIB is a view here that ends its own session whenever the payments of
// employee GONE are read, as a server does that drops a connection. Those
// rows fail with the server's words; every other row, before and after, is
// computed, and none is lost.
TEST_F(CommandOnPostgres, ADroppedConnectionFailsOnlyTheRowsItHits)
{
    TempDir dir;
    CommandDb db(DbKind::postgres, dir, true);
    db.exec("INSERT INTO CMP VALUES ('NOM', 'MSP:TipInt=N');"
            "INSERT INTO LIB VALUES ('E1', 'L1', '2024-04-30', 100000, 'S');"
            "INSERT INTO LIB VALUES ('GONE', 'L1', '2024-04-30', 100000, 'S');"
            "ALTER TABLE LIB RENAME TO LIB_ROWS;"
            "CREATE FUNCTION drops_the_connection(e text) RETURNS boolean LANGUAGE plpgsql VOLATILE AS $$ "
            "BEGIN IF e = 'GONE' THEN PERFORM pg_terminate_backend(pg_backend_pid()); PERFORM pg_sleep(10); END IF; "
            "RETURN true; END $$;"
            "CREATE VIEW LIB AS SELECT * FROM LIB_ROWS WHERE drops_the_connection(EMPLEADO);");
    const std::string good = "E1,L1,NOM,2024-03-01,1000000,0,0,360,30,12,30,0,C";
    const std::string gone = "GONE,L1,NOM,2024-03-01,1000000,0,0,360,30,12,30,0,C";
    const std::vector<bool> pattern = {false, true, false, false, true, true, false, false, true, false};
    std::string requests = header;
    for (bool g : pattern) requests += (g ? gone : good) + "\n";
    vtest::write_file(dir.file("requests.csv"), requests);

    for (const char *jobs : {"1", "4"}) {
        SCOPED_TRACE(std::string("--jobs ") + jobs);
        auto r = vtest::veltro(dir, {"quote", "--db", db.target, "--jobs", jobs, "requests.csv"});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "");
        auto lines = lines_of(r.out);
        ASSERT_EQ(lines.size(), pattern.size() + 1) << r.out;
        for (size_t i = 0; i < pattern.size(); ++i) {
            const std::string &l = lines[i + 1];
            if (!pattern[i]) {
                EXPECT_EQ(l, good + ",80139,,,");
                continue;
            }
            const std::string start = gone + ",,,\"line " + std::to_string(i + 2) +
                                      ": the payments already scheduled for employee \"\"GONE\"\", loan \"\"L1\"\" "
                                      "could not be read, so no installment was computed: SQL statement failed INS ";
            EXPECT_EQ(l.rfind(start, 0), 0u) << l;
            // The client library's words or the server's, as the drop reached it first.
            EXPECT_TRUE(l.find("server closed the connection unexpectedly") != std::string::npos ||
                        l.find("terminating connection due to administrator command") != std::string::npos)
                << l;
        }
    }
}

TEST_F(CommandOnPostgres, ADatabaseThatRefusesIsAnOpenError)
{
    TempDir dir;
    CommandDb db(DbKind::postgres, dir, true);
    write_one_request(dir);
    vtest::pg_exec(vtest::pg_server_uri(), "ALTER DATABASE " + db.name + " ALLOW_CONNECTIONS false");
    auto r = vtest::veltro(dir, {"quote", "--db", db.target, "requests.csv"});
    vtest::pg_exec(vtest::pg_server_uri(), "ALTER DATABASE " + db.name + " ALLOW_CONNECTIONS true");
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.rfind("veltro quote: cannot open database \"" + db.target + "\": ", 0), 0u) << r.err;
    EXPECT_NE(r.err.find("is not currently accepting connections"), std::string::npos) << r.err;
}

TEST_F(CommandOnPostgres, APasswordIsNeverShown)
{
    TempDir dir;
    CommandDb db(DbKind::postgres, dir, true);
    write_one_request(dir);
    const std::string secret = "N0t-the-Passw0rd";
    std::vector<std::string> targets = {db.target + "&password=" + secret,
                                        "postgresql://pay:" + secret + "@[::1/payroll"};
    size_t at = db.target.find('@');
    if (at != std::string::npos && db.target.find('/', 13) > at && db.target.find(':', 13) > at)
        targets.push_back(std::string(db.target).insert(at, ":" + secret));
    for (const auto &target : targets) {
        for (const std::vector<std::string> &args :
             {std::vector<std::string>{"quote", "--db", target, "requests.csv"}, {"init", target}}) {
            SCOPED_TRACE(args[0] + " " + target);
            auto r = vtest::veltro(dir, args);
            EXPECT_EQ(r.status, 2);
            EXPECT_EQ(r.out, "");
            EXPECT_NE(r.err.find("cannot open database \"postgres"), std::string::npos) << r.err;
            EXPECT_EQ(r.err.find(secret), std::string::npos) << r.err;
            // First of all, the warning that every user can read it meanwhile.
            EXPECT_EQ(r.err.rfind("veltro " + args[0] + ": warning: the database target holds a password", 0), 0u)
                << r.err;
        }
    }
}

// The keyword form is warned of only when it holds a password, not for
// the blanks between its entries.
TEST_F(CommandOnPostgres, OnlyATargetThatHoldsAPasswordIsWarnedOf)
{
    TempDir dir;
    write_one_request(dir);
    const struct {
        std::string target;
        bool warned;
    } cases[] = {
        {"host=/nonexistent-veltro-socket   dbname=payroll", false},
        {"host=/nonexistent-veltro-socket dbname=payroll  password = 'Two Words'", true},
        {"postgresql:///payroll?host=/nonexistent-veltro-socket", false},
        {"postgresql://pay:@localhost:1/payroll", true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.target);
        auto r = vtest::veltro(dir, {"quote", "--db", c.target, "requests.csv"});
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.err.rfind("veltro quote: warning: the database target holds a password", 0) == 0, c.warned) << r.err;
        EXPECT_EQ(r.err.find("Two Words"), std::string::npos) << r.err;
    }
}

// Nor where the command adds a hint of its own: a database with neither
// table, reached with the right password in its URI, so the refusal comes
// after the login and not from it.
TEST_F(CommandOnPostgres, APasswordIsNeverShownBesideTheCommandsHint)
{
    VTEST_PG_PASSWORD(password);
    TempDir dir;
    write_one_request(dir);
    CommandDb empty(DbKind::postgres, dir, false);
    const std::string with_password = empty.target + "&password=" + password;
    for (const char *command : {"quote", "explain"}) {
        SCOPED_TRACE(command);
        auto r = vtest::veltro(dir, {command, "--db", with_password, "requests.csv"});
        EXPECT_EQ(r.status, 2);
        EXPECT_NE(r.err.find("is not a payroll database"), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find(password), std::string::npos) << r.err;
    }
}

// The row's error names the read that failed: the concept's, or the
// payments'.
TEST_F(CommandOnPostgres, AFailedReadIsNamedInTheRowsError)
{
    TempDir dir;
    CommandDb db(DbKind::postgres, dir, true);
    db.exec("INSERT INTO CMP VALUES ('NOM', 'MSP:TipInt=N');"
            "INSERT INTO LIB VALUES ('E1', 'L1', '2024-04-30', 100000, 'S'), ('LOST', 'L1', '2024-04-30', 1, 'S');"
            "ALTER TABLE LIB RENAME TO LIB_ROWS;"
            "CREATE VIEW LIB AS SELECT EMPLEADO, N_PRESTAMO, FECHA, CASE WHEN EMPLEADO = 'LOST' THEN VALOR / (VALOR - VALOR) ELSE "
            "VALOR END AS VALOR, MARCA FROM LIB_ROWS;"
            "ALTER TABLE CMP RENAME TO CMP_ROWS;"
            "CREATE VIEW CMP AS SELECT CONCEPTO, (1 / 0)::text AS CPTO_I FROM CMP_ROWS");
    const std::string good = "E1,L1,NOM,2024-03-01,1000000,0,0,360,30,12,30,0,C",
                      lost = "LOST,L1,NOM,2024-03-01,1000000,0,0,360,30,12,30,0,C";
    vtest::write_file(dir.file("requests.csv"), std::string(header) + good + "\n" + lost + "\n");
    const auto concept_unread = [](int line) {
        return ",,,\"line " + std::to_string(line) +
               ": the concept \"\"NOM\"\" could not be read, so no installment was computed: SQL statement failed "
               "INS the concept \"\"NOM\"\" could not be read from CMP: ERROR:  division by zero\",";
    };
    for (bool concept_fails : {true, false}) {
        if (!concept_fails) db.exec("DROP VIEW CMP; ALTER TABLE CMP_ROWS RENAME TO CMP");
        for (const char *jobs : {"1", "2"}) {
            SCOPED_TRACE(std::string(concept_fails ? "CMP" : "LIB") + " fails, --jobs " + jobs);
            auto r = vtest::veltro(dir, {"quote", "--db", db.target, "--jobs", jobs, "requests.csv"});
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(r.err, "");
            auto lines = lines_of(r.out);
            ASSERT_EQ(lines.size(), 3u) << r.out;
            EXPECT_EQ(lines[1], good + (concept_fails ? concept_unread(2) : ",80139,,,"));
            EXPECT_EQ(lines[2], lost + (concept_fails ? concept_unread(3)
                                                      : ",,,\"line 3: the payments already scheduled for employee "
                                                        "\"\"LOST\"\", loan \"\"L1\"\" could not be read, so no "
                                                        "installment was computed: SQL statement failed INS ERROR:  "
                                                        "division by zero\","));
        }
    }
}

// A statement cancelled by a conflict with recovery (SQLSTATE 40001, as a
// hot standby cancels its readers) is tried once more on a new transaction.
// LIB is a view that fails the statements reading employee E2 as often as
// the test says, counting them (by their start times) through a connection
// of its own, which no rollback undoes. The piece's read-ahead is the first
// try; the row's own statement the second, and its retry the third.
TEST_F(CommandOnPostgres, AConflictWithRecoveryIsTriedOnceMore)
{
    VTEST_PG_PASSWORD(password);
    TempDir dir;
    CommandDb db(DbKind::postgres, dir, true);
    const std::string counter = db.target + "&password=" + password;
    db.exec("CREATE EXTENSION dblink; CREATE TABLE tries(at timestamptz PRIMARY KEY); CREATE TABLE fails(n int);"
            "INSERT INTO CMP VALUES ('NOM', 'MSP:TipInt=N');"
            "INSERT INTO LIB VALUES ('E1', 'L1', '2024-04-30', 100000, 'S'), ('E2', 'L1', '2024-04-30', 100000, 'S');"
            "ALTER TABLE LIB RENAME TO LIB_ROWS;"
            "CREATE FUNCTION conflicts(e text) RETURNS boolean LANGUAGE plpgsql VOLATILE AS $$ DECLARE t int; f int; "
            "BEGIN IF e <> 'E2' THEN RETURN true; END IF; "
            "PERFORM dblink_exec('" + counter + "', format('INSERT INTO tries VALUES (%L) ON CONFLICT DO NOTHING', "
            "statement_timestamp())); "
            "SELECT n, m INTO t, f FROM dblink('" + counter + "', "
            "'SELECT (SELECT count(*) FROM tries)::int, (SELECT n FROM fails)') AS r(n int, m int); "
            "IF t <= f THEN RAISE EXCEPTION 'canceling statement due to conflict with recovery' "
            "USING ERRCODE = '40001'; END IF; RETURN true; END $$;"
            "CREATE VIEW LIB AS SELECT * FROM LIB_ROWS WHERE conflicts(EMPLEADO);");
    const std::string e1 = "E1,L1,NOM,2024-03-01,1000000,0,0,360,30,12,30,0,C",
                      e2 = "E2,L1,NOM,2024-03-01,1000000,0,0,360,30,12,30,0,C";
    vtest::write_file(dir.file("requests.csv"), std::string(header) + e1 + "\n" + e2 + "\n" + e1 + "\n");
    const struct {
        int fails;
        int status;
        const char *e2_result;
    } cases[] = {
        {0, 0, ",80139,,,"},
        {1, 0, ",80139,,,"},  // the read-ahead only
        {2, 0, ",80139,,,"},  // and the row's statement, tried again
        {3, 1,
         ",,,\"line 3: the payments already scheduled for employee \"\"E2\"\", loan \"\"L1\"\" could not be read, "
         "so no installment was computed: SQL statement failed INS ERROR:  canceling statement due to conflict with "
         "recovery\","},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE("fails " + std::to_string(c.fails));
        db.exec("DELETE FROM tries; DELETE FROM fails; INSERT INTO fails VALUES (" + std::to_string(c.fails) + ")");
        auto r = vtest::veltro(dir, {"quote", "--db", db.target, "--jobs", "1", "requests.csv"});
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.err, "");
        auto lines = lines_of(r.out);
        ASSERT_EQ(lines.size(), 4u) << r.out;
        EXPECT_EQ(lines[1], e1 + ",80139,,,");
        EXPECT_EQ(lines[2], e2 + c.e2_result);
        EXPECT_EQ(lines[3], e1 + ",80139,,,");
        EXPECT_EQ(db.query("SELECT count(*) FROM tries"), std::to_string(std::min(c.fails + 1, 3)));
    }
}

// Tables that the search path does not reach are not missing: the command
// says where they are instead of offering to make a second pair.
TEST_F(CommandOnPostgres, TablesOffTheSearchPathAreNamedNotMadeAgain)
{
    TempDir dir;
    CommandDb db(DbKind::postgres, dir, true);
    write_one_request(dir);
    db.exec("CREATE SCHEMA payroll; ALTER TABLE CMP SET SCHEMA payroll; ALTER TABLE LIB SET SCHEMA payroll");
    auto r = vtest::veltro(dir, {"quote", "--db", db.target, "requests.csv"});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "veltro quote: the tables CMP and LIB of the database \"" + db.target +
                         "\" were not found on its search path (\"$user\", public); schema payroll holds tables of "
                         "their names: put it on the user's search path (ALTER ROLE ... SET search_path)\n");
    db.exec("DROP SCHEMA payroll CASCADE");
    r = vtest::veltro(dir, {"quote", "--db", db.target, "requests.csv"});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "veltro quote: the database \"" + db.target +
                         "\" is not a payroll database: it has neither of the tables CMP and LIB; run 'veltro init' "
                         "on it to make them\n");
}

// LIB is a view whose reading of employee STILL waits for a lock that the
// test holds, with a lock wait far longer than the statement bound: to the
// command, a server that has stopped answering on that connection.
void make_still_view(const CommandDb &db)
{
    db.exec("INSERT INTO CMP VALUES ('NOM', 'MSP:TipInt=N');"
            "INSERT INTO LIB VALUES ('E1', 'L1', '2024-04-30', 100000, 'S');"
            "INSERT INTO LIB VALUES ('STILL', 'L1', '2024-04-30', 100000, 'S');"
            "ALTER TABLE LIB RENAME TO LIB_ROWS;"
            "CREATE FUNCTION waits_for_the_test(e text) RETURNS boolean LANGUAGE plpgsql VOLATILE AS $$ "
            "BEGIN IF e = 'STILL' THEN PERFORM pg_advisory_lock_shared(7001); "
            "PERFORM pg_advisory_unlock_shared(7001); END IF; RETURN true; END $$;"
            "CREATE VIEW LIB AS SELECT * FROM LIB_ROWS WHERE waits_for_the_test(EMPLEADO);");
}

struct ScopedEnv {
    std::string name;
    ScopedEnv(const char *n, const char *value) : name(n) { ::setenv(n, value, 1); }
    ~ScopedEnv() { ::unsetenv(name.c_str()); }
};

// Past the statement bound the row fails, the connection is given up and
// made anew, and the rows before and after are computed.
TEST_F(CommandOnPostgres, AServerThatStopsAnsweringFailsOnlyTheRowsItHolds)
{
    TempDir dir;
    CommandDb db(DbKind::postgres, dir, true);
    make_still_view(db);
    const std::string good = "E1,L1,NOM,2024-03-01,1000000,0,0,360,30,12,30,0,C";
    const std::string still = "STILL,L1,NOM,2024-03-01,1000000,0,0,360,30,12,30,0,C";
    vtest::write_file(dir.file("requests.csv"), std::string(header) + good + "\n" + still + "\n" + good + "\n");
    vtest::PgSession holder(db.target);
    holder.exec("SELECT pg_advisory_lock(7001)");
    ScopedEnv wait("VELTRO_BUSY_TIMEOUT_MS", "600000");
    ScopedEnv bound("VELTRO_PG_STATEMENT_TIMEOUT_MS", "300");
    auto r = vtest::veltro(dir, {"quote", "--db", db.target, "requests.csv"});
    holder.exec("SELECT pg_advisory_unlock(7001)");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "");
    auto lines = lines_of(r.out);
    ASSERT_EQ(lines.size(), 4u) << r.out;
    EXPECT_EQ(lines[1], good + ",80139,,,");
    EXPECT_EQ(lines[2], still + ",,,\"line 3: the payments already scheduled for employee \"\"STILL\"\", loan \"\"L1\"\" "
                                "could not be read, so no installment was computed: SQL statement failed INS the "
                                "server gave no answer within 300 ms (VELTRO_PG_STATEMENT_TIMEOUT_MS), so the "
                                "connection was given up\",");
    EXPECT_EQ(lines[3], good + ",80139,,,");
}

TEST_F(CommandOnPostgres, AStatementBoundThatIsNoWaitStopsBeforeAnyRow)
{
    TempDir dir;
    CommandDb db(DbKind::postgres, dir, true);
    write_one_request(dir);
    for (const char *value : {"0", "-5", "3600001", "1s", "60000ms"}) {
        SCOPED_TRACE(value);
        ScopedEnv bound("VELTRO_PG_STATEMENT_TIMEOUT_MS", value);
        auto r = vtest::veltro(dir, {"quote", "--db", db.target, "requests.csv"});
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "veltro quote: cannot open database \"" + db.target + "\": VELTRO_PG_STATEMENT_TIMEOUT_MS \"" +
                             value + "\" is not a wait: give a whole number of milliseconds from 1 to 3600000\n");
    }
}

// Ctrl-C while a call waits on a server that does not answer ends the run
// at once (well within the statement bound), the rows already quoted
// written whole.
TEST_F(CommandOnPostgres, AnInterruptEndsARunWaitingOnASilentServer)
{
    TempDir dir;
    CommandDb db(DbKind::postgres, dir, true);
    make_still_view(db);
    std::string requests = header;
    for (int i = 0; i < 300; ++i) requests += "E1,L1,NOM,2024-03-01,1000000,0,0,360,30,12,30,0,C\n";
    requests += "STILL,L1,NOM,2024-03-01,1000000,0,0,360,30,12,30,0,C\n";
    vtest::write_file(dir.file("requests.csv"), requests);
    vtest::PgSession holder(db.target);
    holder.exec("SELECT pg_advisory_lock(7001)");
    ScopedEnv wait("VELTRO_BUSY_TIMEOUT_MS", "600000");
    ScopedEnv bound("VELTRO_PG_STATEMENT_TIMEOUT_MS", "3600000");
    auto started = vtest::start_veltro(dir, {"quote", "--db", db.target, "--jobs", "1", "requests.csv"}, "",
                                       dir.file("out.csv"), dir.file("err.txt"));
    // Interrupted once its call waits for the lock.
    const std::string waiting = "SELECT count(*) FROM pg_stat_activity WHERE application_name = 'veltro' "
                                "AND datname = current_database() AND wait_event_type = 'Lock'";
    for (int i = 0; i < 3000 && vtest::pg_exec(db.target, waiting) == "0"; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(vtest::pg_exec(db.target, waiting), "1");
    ::kill(started.pid, SIGINT);
    const auto ended = vtest::wait_veltro(started);
    holder.exec("SELECT pg_advisory_unlock(7001)");
    EXPECT_EQ(ended.status, 130);
    const auto lines = lines_of(vtest::read_file(dir.file("out.csv")));
    ASSERT_EQ(lines.size(), 257u);  // the header and the first piece, whole
    EXPECT_EQ(lines[256], "E1,L1,NOM,2024-03-01,1000000,0,0,360,30,12,30,0,C,80139,,,");
    EXPECT_EQ(vtest::read_file(dir.file("err.txt")),
              "veltro quote: interrupted by SIGINT: 256 of the 301 rows read were written\n");
}

}  // namespace
