// Storage that is missing, damaged or incomplete: each a clear message, and
// nothing reported as success that was not.
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <cstdlib>

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <veltro/dalvora.h>
#include <veltro/runtime.h>
#include <veltro/veltro.h>

#include "fixture.h"

namespace {

TEST(Storage, DatabasesThatCannotBeOpenedSayWhy)
{
    vtest::TempDir dir;
    std::ofstream(dir.file("junk.db")) << "this is not a database, only a text that says so\n";
    std::ofstream(dir.file("empty.db")).flush();
    ASSERT_EQ(mkfifo(dir.file("fifo.db").c_str(), 0600), 0);
    const struct {
        std::string path;
        const char *words;
    } cases[] = {
        {dir.file("missing.db"), "unable to open database file"},
        {dir.path.string(), "it is a folder, not a database file"},
        {dir.file("junk.db"), "file is not a database"},
        // Neither waits for a writer nor reads what is no database.
        {dir.file("fifo.db"), "it is not a regular file, so it cannot hold a database"},
        {"/dev/null", "it is not a regular file, so it cannot hold a database"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(dalvora_open_database(c.path.c_str()), DALVORA_E_OPEN) << c.path;
        std::string m = dalvora_message();
        EXPECT_NE(m.find("\"" + c.path + "\""), std::string::npos) << m;
        EXPECT_NE(m.find(c.words), std::string::npos) << m;
    }
    // An empty file is an empty database: not a payroll database.
    EXPECT_EQ(dalvora_open_database(dir.file("empty.db").c_str()), DALVORA_E_SCHEMA) << dalvora_message();
    EXPECT_EQ(dalvora_open_database(""), DALVORA_E_ARGUMENT);
    EXPECT_EQ(dalvora_open_database(nullptr), DALVORA_E_ARGUMENT);
}

TEST(Storage, ADatabaseWithoutConceptsFailsTheCallInsteadOfTakingTheDefaults)
{
    vtest::TempDir dir;
    vtest::PayrollDb db(dir.file("nocmp.db"), false);
    db.exec("CREATE TABLE LIB(EMPLEADO TEXT, N_PRESTAMO TEXT, FECHA TEXT, VALOR REAL, MARCA TEXT)");
    ASSERT_EQ(dalvora_open_database(db.path.c_str()), DALVORA_OK);
    std::string stopped;
    vrt_set_stop_handler([](const char *m, void *ctx) { *static_cast<std::string *>(ctx) = m; }, &stopped);
    vtest::fill_msp(vtest::Loan{});
    VELTRO();
    vrt_set_stop_handler(nullptr, nullptr);
    dalvora_close();
    EXPECT_EQ(stopped, "SQL statement failed INS the concept \"P01\" could not be read from CMP: no such table: CMP");
    EXPECT_EQ(vtest::msp_cuota(), -12345);  // no installment on the defaults of a concept never read
}

TEST(Storage, ATraceFileThatCannotBeOpenedSaysWhy)
{
    vtest::TempDir dir;
    std::string path = dir.file("no/such/folder/trace.txt");
    EXPECT_EQ(dalvora_open_trace(path.c_str()), DALVORA_E_OPEN);
    std::string m = dalvora_message();
    EXPECT_NE(m.find(path), std::string::npos) << m;
    EXPECT_NE(m.find("No such file or directory"), std::string::npos) << m;
}

TEST(Storage, CreatingTheSchemaTwiceKeepsWhatIsThere)
{
    vtest::TempDir dir;
    vtest::PayrollDb db(dir.file("p.db"));
    db.add_concept("P01", "MSP:TipInt=N");
    ASSERT_EQ(dalvora_create_database(db.path.c_str()), DALVORA_OK) << dalvora_message();
    ASSERT_EQ(dalvora_open_database(db.path.c_str()), DALVORA_OK);
    vtest::fill_msp(vtest::Loan{});
    VELTRO();
    dalvora_close();
    EXPECT_STREQ(reinterpret_cast<const char *>(dalvora_record(DALVORA_CMP) + VR_CMP_CPTO_I), "MSP:TipInt=N");
}

}  // namespace

namespace {

TEST(Storage, ADatabaseLockedByAWriterFailsTheStatementAfterTheWait)
{
    vtest::TempDir dir;
    vtest::PayrollDb db(dir.file("p.db"));
    db.add_concept("P01", "MSP:TipInt=N");
    setenv("VELTRO_BUSY_TIMEOUT_MS", "50", 1);
    ASSERT_EQ(dalvora_open_database(db.path.c_str()), DALVORA_OK);
    unsetenv("VELTRO_BUSY_TIMEOUT_MS");

    sqlite3 *writer = nullptr;
    ASSERT_EQ(sqlite3_open(db.path.c_str(), &writer), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(writer, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);

    std::string stopped;
    vrt_set_stop_handler([](const char *m, void *ctx) { *static_cast<std::string *>(ctx) = m; }, &stopped);
    vtest::fill_msp(vtest::Loan{});
    VELTRO();
    vrt_set_stop_handler(nullptr, nullptr);
    EXPECT_EQ(stopped, "SQL statement failed INS the concept \"P01\" could not be read from CMP: database is locked");
    EXPECT_EQ(vtest::msp_cuota(), -12345);

    sqlite3_exec(writer, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(writer);
    vtest::fill_msp(vtest::Loan{});
    VELTRO();  // once the writer is done, the same connection reads again
    EXPECT_EQ(vtest::msp_cuota(), 88849);
    dalvora_close();
}

}  // namespace

namespace {

// Runs one call on the open database; what the stop said, "" when it said
// nothing.
std::string stop_of_call(const vtest::Loan &loan)
{
    std::string stopped;
    vrt_set_stop_handler([](const char *m, void *ctx) { *static_cast<std::string *>(ctx) = m; }, &stopped);
    vtest::fill_msp(loan);
    VELTRO();
    vrt_set_stop_handler(nullptr, nullptr);
    return stopped;
}

// Overwrites the middle leaf page of every b-tree of a table (its rows and
// each of its indexes), as a failing disk would: whichever way a statement
// walks the table, it meets a damaged page after the rows before it.
void damage_middle_leaves(const std::string &path, const std::string &table)
{
    sqlite3 *db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    sqlite3_stmt *st = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db,
                                 "SELECT name, pageno, (SELECT page_size FROM pragma_page_size) FROM dbstat "
                                 "WHERE pagetype = 'leaf' AND name IN (SELECT name FROM sqlite_schema "
                                 "WHERE tbl_name = ?1) ORDER BY name, path",
                                 -1, &st, nullptr),
              SQLITE_OK)
        << sqlite3_errmsg(db);
    sqlite3_bind_text(st, 1, table.c_str(), -1, SQLITE_TRANSIENT);
    std::map<std::string, std::vector<long>> leaves;  // of each b-tree, in the order they are walked
    long page_size = 0;
    while (sqlite3_step(st) == SQLITE_ROW) {
        leaves[reinterpret_cast<const char *>(sqlite3_column_text(st, 0))].push_back(sqlite3_column_int64(st, 1));
        page_size = sqlite3_column_int64(st, 2);
    }
    sqlite3_finalize(st);
    sqlite3_close(db);
    ASSERT_FALSE(leaves.empty());
    std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
    for (const auto &[name, pages] : leaves) {
        f.seekp((pages[pages.size() / 2] - 1) * page_size);
        const std::string junk(static_cast<size_t>(page_size), '\x5a');
        f.write(junk.data(), static_cast<std::streamsize>(junk.size()));
    }
}

// A damaged page fails the call with the database's words, never a call
// that quotes on the rows before it or on the defaults of its concept.
TEST(Storage, ADamagedPageFailsTheCallWithTheDatabasesWords)
{
    const struct {
        const char *table;
        const char *stop;
    } cases[] = {
        {"CMP", "SQL statement failed INS the concept \"P01\" could not be read from CMP: "
                "database disk image is malformed"},
        // Amid a loan's 2,000 rows: the rows before the page are not a loan.
        {"LIB", "SQL statement failed INS database disk image is malformed"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.table);
        vtest::TempDir dir;
        vtest::PayrollDb db(dir.file("p.db"));
        db.add_concept("P01", "MSP:TipInt=N");
        std::string rows = "BEGIN;";
        for (int k = 0; k < 2000; ++k)
            rows += "INSERT INTO LIB VALUES('E001', 'L001', date('2024-03-02', '+" + std::to_string(k) +
                    " days'), 1000, 'S');";
        db.exec(rows + "COMMIT;");
        damage_middle_leaves(db.path, c.table);
        ASSERT_EQ(dalvora_open_database(db.path.c_str()), DALVORA_OK) << dalvora_message();
        EXPECT_EQ(stop_of_call(vtest::Loan{}), c.stop);
        EXPECT_EQ(vtest::msp_cuota(), -12345);
        dalvora_close();
    }
}

}  // namespace

namespace {

struct Statement {
    std::string error, backend;
    size_t rows = 0;
};

// Runs a statement on the calling thread's LIB, counting its rows.
Statement run_statement(const std::string &sql)
{
    Statement s;
    dalvora_set_property(dalvora_file_instance(DALVORA_FILE_LIB), DALVORA_PROP_SQL, sql.c_str());
    s.error = dalvora_error();
    s.backend = dalvora_backend_error();
    dalvora_access *access = dalvora_access_instance(DALVORA_ACCESS_LIB);
    while (dalvora_access_ops_of(access)->next(access) == 0) ++s.rows;
    return s;
}

TEST(Storage, ATextOfMoreThanOneStatementIsRefused)
{
    vtest::TempDir dir;
    vtest::PayrollDb db(dir.file("p.db"));
    db.add_payment("E001", "L001", "2024-04-30", 100000);
    db.add_payment("E001", "L001", "2024-05-30", 100000);
    ASSERT_EQ(dalvora_open_database(db.path.c_str()), DALVORA_OK) << dalvora_message();
    const std::string loan = "SELECT * FROM LIB WHERE EMPLEADO = 'E001' ORDER BY FECHA";
    const struct {
        std::string sql;
        bool refused;
    } cases[] = {
        {"SELECT 1; DELETE FROM LIB", true},
        {loan + "; DELETE FROM LIB", true},
        {loan + ";;" + loan, true},
        {loan + "; SELECT * FROM NOPE", true},
        {loan + "; garbage", true},
        {loan + " -- a comment\n; /* and another */ SELECT 2", true},
        {loan + ";", false},
        {loan + " ;  \n\t", false},
        {loan + "; -- the end", false},
        {loan + " /* a note */ ;; /* and one left open", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.sql);
        Statement s = run_statement(c.sql);
        EXPECT_EQ(s.error, c.refused ? "SQL statement failed" : "");
        EXPECT_EQ(s.backend, c.refused ? "the SQL text holds more than one statement, and only one is run" : "");
        EXPECT_EQ(s.rows, c.refused ? 0u : 2u);
    }
    EXPECT_EQ(run_statement(loan).rows, 2u);
    dalvora_close();
}

}  // namespace
