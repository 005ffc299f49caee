// Storage that is missing, damaged or incomplete: each a clear message, and
// nothing reported as success that was not.
#include <filesystem>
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

#include "file_layer.h"
#include "fixture.h"

namespace {

TEST(Storage, DatabasesThatCannotBeOpenedSayWhy)
{
    vtest::TempDir dir;
    std::ofstream(dir.file("junk.db")) << "this is not a database, only a text that says so\n";
    std::ofstream(dir.file("empty.db")).flush();
    ASSERT_EQ(mkfifo(dir.file("fifo.db").c_str(), 0600), 0);
    vtest::PayrollDb crashed(dir.file("crashed.db"));
    vtest::leave_hot_journal(crashed.path);
    const struct {
        std::string path;
        std::string words;
    } cases[] = {
        {dir.file("missing.db"),
         "there is no such file; 'veltro init " + dir.file("missing.db") + "' makes a new payroll database"},
        {dir.file("no such folder/missing.db"),
         "there is no such file; 'veltro init' on it makes a new payroll database"},
        // A read-only connection cannot roll the dead writer's work back.
        {crashed.path, "a writer that did not finish left its journal \"" + crashed.path +
                           "-journal\", and the database cannot be read until that write is rolled back: open it once "
                           "with write access to the file and its folder (as 'veltro init' does), which rolls it back; "
                           "deleting the journal instead would leave the database damaged"},
        {dir.path.string(), "it is a folder, not a database file"},
        {dir.file("junk.db"), "file is not a database"},
        // Neither waits for a writer nor reads what is no database.
        {dir.file("fifo.db"), "it is not a regular file, so it cannot hold a database"},
        {"/dev/null", "it is not a regular file, so it cannot hold a database"},
        // A URI is checked as the file it names: the FIFO does not wait.
        {"file:" + dir.file("fifo.db"), "it is not a regular file, so it cannot hold a database"},
        {"file://" + dir.file("fifo.db") + "?mode=ro", "it is not a regular file, so it cannot hold a database"},
        {"file:" + dir.path.string(), "it is a folder, not a database file"},
        {"file:" + dir.file("junk.db"), "file is not a database"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(dalvora_open_database(c.path.c_str()), DALVORA_E_OPEN) << c.path;
        std::string m = dalvora_message();
        EXPECT_NE(m.find("\"" + c.path + "\""), std::string::npos) << m;
        EXPECT_NE(m.find(c.words), std::string::npos) << m;
    }
    // Opened with write access, the journal is rolled back: nothing of the
    // dead writer's work is left, and the file reads.
    vtest::sqlite_exec(crashed.path, "SELECT count(*) FROM LIB");
    EXPECT_EQ(dalvora_open_database(crashed.path.c_str()), DALVORA_OK) << dalvora_message();
    dalvora_close();
    // An empty file is an empty database: not a payroll database.
    EXPECT_EQ(dalvora_open_database(dir.file("empty.db").c_str()), DALVORA_E_SCHEMA) << dalvora_message();
    EXPECT_EQ(dalvora_open_database(""), DALVORA_E_ARGUMENT);
    EXPECT_EQ(dalvora_open_database(nullptr), DALVORA_E_ARGUMENT);
}

// A URI with a slip in its scheme is no file either: the message says what
// it most likely meant, never its password, and init makes no file of it.
TEST(Storage, AMistypedPostgresTargetGetsAHint)
{
    vtest::TempDir dir;
    const std::string here = dir.path.string() + "/";
    const std::string file_of_that_name = " (a file of that name is made when it is given as \"./postgresql:payroll\")";
    const struct {
        const char *target;
        bool creating;
        std::string message;
    } cases[] = {
        {"postgres//db.example/payroll", false,
         "cannot open database \"postgres//db.example/payroll\": there is no such file, and a PostgreSQL target "
         "begins with \"postgresql://\": did you mean \"postgresql://db.example/payroll\"?"},
        {"postgresql:/db.example/payroll", false,
         "cannot open database \"postgresql:/db.example/payroll\": there is no such file, and a PostgreSQL target "
         "begins with \"postgresql://\": did you mean \"postgresql://db.example/payroll\"?"},
        {"POSTGRESQL//pay:S3cret@db.example/payroll", false,
         "cannot open database \"POSTGRESQL//pay@db.example/payroll\": there is no such file, and a PostgreSQL "
         "target begins with \"postgresql://\": did you mean \"postgresql://pay@db.example/payroll\"?"},
        {"postgressql://db.example/payroll", false,
         "cannot open database \"postgressql://db.example/payroll\": there is no such file, and a PostgreSQL target "
         "begins with \"postgresql://\": did you mean \"postgresql://db.example/payroll\"?"},
        {"postgresql:payroll", true,
         "cannot open database \"postgresql:payroll\": it would be made as a file of that name, but a PostgreSQL "
         "target begins with \"postgresql://\": did you mean \"postgresql://payroll\"?" + file_of_that_name},
        // Only a missing file gets the hint: a folder named postgres is a
        // folder like any other.
        {"postgres/payroll.db", false,
         "cannot open database \"postgres/payroll.db\": there is no such file; 'veltro init postgres/payroll.db' "
         "makes a new payroll database"},
    };
    const std::filesystem::path was = std::filesystem::current_path();
    std::filesystem::current_path(dir.path);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.target);
        // Every failure to create is DALVORA_E_SQL.
        EXPECT_EQ(c.creating ? dalvora_create_database(c.target) : dalvora_open_database(c.target),
                  c.creating ? DALVORA_E_SQL : DALVORA_E_OPEN);
        EXPECT_EQ(std::string(dalvora_message()), c.message);
    }
    EXPECT_FALSE(std::filesystem::exists(here + "postgresql:payroll"));
    // Given as a path, the name is a file's.
    EXPECT_EQ(dalvora_create_database("./postgresql:payroll"), DALVORA_OK) << dalvora_message();
    EXPECT_EQ(dalvora_open_database("postgresql:payroll"), DALVORA_OK) << dalvora_message();
    dalvora_close();
    std::filesystem::current_path(was);
}

// The file a SQLite target names is the one SQLite itself opens for it,
// asked of SQLite with the same target; no file where SQLite opens none.
TEST(Storage, ASqliteTargetNamesTheFileSqliteOpens)
{
    vtest::TempDir dir;
    const std::string d = dir.path.string();
    const struct {
        std::string target;
        std::string file;  // "" for none
    } cases[] = {
        {d + "/p.db", d + "/p.db"},
        {"file:" + d + "/p.db", d + "/p.db"},
        {"file:" + d + "/p.db?mode=ro", d + "/p.db"},
        {"file://" + d + "/p.db", d + "/p.db"},
        {"file://localhost" + d + "/p.db?cache=private", d + "/p.db"},
        {"file:" + d + "/p.db#part", d + "/p.db"},
        {"file:" + d + "/my%20p%3f.db?mode=rwc", d + "/my p?.db"},
        {"file:" + d + "/100%.db", d + "/100%.db"},
        {"file://elsewhere" + d + "/p.db", ""},
        {"file::memory:", ""},
        {"file:" + d + "/p.db?cache=shared&mode=memory", ""},
        {":memory:", ""},
        {"postgresql://pay@db/payroll", ""},
    };
    for (const auto &c : cases) {
        const char *file = dalvora_database_file(c.target.c_str());
        EXPECT_EQ(file ? std::string(file) : std::string(), c.file) << c.target;
        if (c.target.rfind("postgresql", 0) == 0) continue;
        sqlite3 *db = nullptr;
        const int rc = sqlite3_open_v2(c.target.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI,
                                       nullptr);
        const char *opened = rc == SQLITE_OK ? sqlite3_db_filename(db, "main") : nullptr;
        EXPECT_EQ(opened ? std::string(opened) : std::string(), c.file) << c.target << " as SQLite opens it";
        sqlite3_close(db);
    }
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

// Opens the database for the calling thread, waiting at most 50 ms for a
// lock to go.
dalvora_status open_waiting_briefly(const std::string &path)
{
    setenv("VELTRO_BUSY_TIMEOUT_MS", "50", 1);
    const dalvora_status st = dalvora_open_database(path.c_str());
    unsetenv("VELTRO_BUSY_TIMEOUT_MS");
    return st;
}

// A wait that is not one is refused when the database is opened or made,
// not taken as the default; an empty one is no setting.
TEST(Storage, AWaitSettingThatIsNotOneIsRefused)
{
    vtest::TempDir dir;
    vtest::PayrollDb db(dir.file("p.db"));
    const std::string why = "\" is not a wait: give a whole number of milliseconds from 0 to 600000";
    for (const char *value : {"abc", "-1", "1e3", "600001", "50ms", " "}) {
        SCOPED_TRACE(value);
        setenv("VELTRO_BUSY_TIMEOUT_MS", value, 1);
        EXPECT_EQ(dalvora_open_database(db.path.c_str()), DALVORA_E_OPEN);
        EXPECT_EQ(dalvora_message(),
                  "cannot open database \"" + db.path + "\": VELTRO_BUSY_TIMEOUT_MS \"" + value + why);
        EXPECT_NE(dalvora_create_database(db.path.c_str()), DALVORA_OK);
        EXPECT_EQ(dalvora_message(),
                  "cannot create the tables in \"" + db.path + "\": VELTRO_BUSY_TIMEOUT_MS \"" + value + why);
    }
    for (const char *value : {"", "0", "600000"}) {
        SCOPED_TRACE(value);
        setenv("VELTRO_BUSY_TIMEOUT_MS", value, 1);
        EXPECT_EQ(dalvora_open_database(db.path.c_str()), DALVORA_OK) << dalvora_message();
        dalvora_close();
    }
    unsetenv("VELTRO_BUSY_TIMEOUT_MS");
}

// A writer of the test's own that holds the database locked until it is
// released.
struct ExclusiveWriter {
    sqlite3 *db = nullptr;
    bool locked = false;
    explicit ExclusiveWriter(const std::string &path)
    {
        locked = sqlite3_open(path.c_str(), &db) == SQLITE_OK &&
                 sqlite3_exec(db, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr) == SQLITE_OK;
    }
    ~ExclusiveWriter() { release(); }
    ExclusiveWriter(const ExclusiveWriter &) = delete;
    ExclusiveWriter &operator=(const ExclusiveWriter &) = delete;
    void release()
    {
        if (locked) sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
        locked = false;
        sqlite3_close(db);
        db = nullptr;
    }
};

TEST(Storage, ADatabaseLockedByAWriterFailsTheStatementAfterTheWait)
{
    vtest::TempDir dir;
    vtest::PayrollDb db(dir.file("p.db"));
    db.add_concept("P01", "MSP:TipInt=N");
    ASSERT_EQ(open_waiting_briefly(db.path), DALVORA_OK);
    ExclusiveWriter writer(db.path);
    ASSERT_TRUE(writer.locked);

    EXPECT_EQ(stop_of_call(vtest::Loan{}),
              "SQL statement failed INS the concept \"P01\" could not be read from CMP: database is locked");
    EXPECT_EQ(vtest::msp_cuota(), -12345);

    writer.release();
    vtest::fill_msp(vtest::Loan{});
    VELTRO();  // once the writer is done, the same connection reads again
    EXPECT_EQ(vtest::msp_cuota(), 88849);
    dalvora_close();
}

}  // namespace

namespace {

enum class Damage {
    overwritten,  // the middle leaf, the whole page, as a failing disk would
    more_cells,   // the last leaf, partly empty: its free space read as cells
};

// Damages a leaf page of every b-tree of a table (its rows and each of its
// indexes): whichever way a statement walks the table, it meets a damaged
// page after the rows before it.
void damage_leaves(const std::string &path, const std::string &table, Damage how)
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
        const long page = how == Damage::overwritten ? pages[pages.size() / 2] : pages.back();
        const long at = (page - 1) * page_size;
        if (how == Damage::overwritten) {
            f.seekp(at);
            const std::string junk(static_cast<size_t>(page_size), '\x5a');
            f.write(junk.data(), static_cast<std::streamsize>(junk.size()));
            continue;
        }
        // The count is big-endian, at offset 3 of the page's header: 256
        // more cells, as one flipped bit makes them.
        char high = 0;
        f.seekg(at + 3);
        f.get(high);
        f.seekp(at + 3);
        f.put(static_cast<char>(high ^ 1));
    }
}

// A damaged page fails the call with the database's words, never a call
// that quotes on the rows before it or on the defaults of its concept.
TEST(Storage, ADamagedPageFailsTheCallWithTheDatabasesWords)
{
    const char *const cmp_stop = "SQL statement failed INS the concept \"P01\" could not be read from CMP: "
                                 "database disk image is malformed";
    // Amid a loan's 2,000 rows: the rows before the page are not a loan.
    const char *const lib_stop = "SQL statement failed INS database disk image is malformed";
    const struct {
        const char *table;
        Damage how;
        const char *stop;
    } cases[] = {
        {"CMP", Damage::overwritten, cmp_stop},
        {"LIB", Damage::overwritten, lib_stop},
        // Pages are checked as they are read, not only their headers.
        {"LIB", Damage::more_cells, lib_stop},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.table) + (c.how == Damage::overwritten ? ", overwritten" : ", more cells"));
        vtest::TempDir dir;
        vtest::PayrollDb db(dir.file("p.db"));
        db.add_concept("P01", "MSP:TipInt=N");
        std::string rows = "BEGIN;";
        for (int k = 0; k < 2000; ++k)
            rows += "INSERT INTO LIB VALUES('E001', 'L001', date('2024-03-02', '+" + std::to_string(k) +
                    " days'), " + std::to_string(1000 + k) + ", 'S');";
        db.exec(rows + "COMMIT;");
        damage_leaves(db.path, c.table, c.how);
        ASSERT_EQ(dalvora_open_database(db.path.c_str()), DALVORA_OK) << dalvora_message();
        EXPECT_EQ(stop_of_call(vtest::Loan{}), c.stop);
        EXPECT_EQ(vtest::msp_cuota(), -12345);
        dalvora_close();
    }
}

}  // namespace

namespace {

using vtest::run_on_lib;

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
        vtest::LibRows s = run_on_lib(c.sql);
        EXPECT_EQ(s.error, c.refused ? "SQL statement failed" : "");
        EXPECT_EQ(s.backend, c.refused ? "the SQL text holds more than one statement, and only one is run" : "");
        EXPECT_EQ(s.rows.size(), c.refused ? 0u : 2u);
    }
    EXPECT_EQ(run_on_lib(loan).rows.size(), 2u);
    dalvora_close();
}

// A statement that gives no rows at all lacks every column the module reads;
// only a blank one is an empty list of payments.
TEST(Storage, AStatementWithoutColumnsFailsTheCall)
{
    vtest::TempDir dir;
    vtest::PayrollDb db(dir.file("p.db"));
    db.add_payment("E001", "L001", "2024-04-30", 100000);
    ASSERT_EQ(dalvora_open_database(db.path.c_str()), DALVORA_OK) << dalvora_message();
    const std::string all = "the rows of LIB lack the column(s) EMPLEADO, N_PRESTAMO, FECHA, VALOR, MARCA that the "
                            "module reads";
    const struct {
        std::string sql, backend;
    } cases[] = {
        {"BEGIN", all},
        {"PRAGMA user_version = 7", "attempt to write a readonly database"},
        {"SELECT 1 AS EMPLEADO", "the rows of LIB lack the column(s) N_PRESTAMO, FECHA, VALOR, MARCA that the module "
                                 "reads"},
        {"  ", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.sql);
        vtest::LibRows s = run_on_lib(c.sql);
        EXPECT_EQ(s.error, c.backend.empty() ? "" : "SQL statement failed");
        EXPECT_EQ(s.backend, c.backend);
        EXPECT_EQ(s.rows.size(), 0u);
    }
    dalvora_close();
}

}  // namespace

namespace {

// The rows of a query on a SQLite file, one line each, its columns from
// `first` on between '|'; a failure gives the database's words.
std::string rows_of(const std::string &path, const std::string &sql, int first = 0)
{
    sqlite3 *db = nullptr;
    sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
    sqlite3_stmt *st = nullptr;
    std::string out;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) == SQLITE_OK) {
        while (sqlite3_step(st) == SQLITE_ROW) {
            for (int c = first; c < sqlite3_column_count(st); ++c) {
                const unsigned char *t = sqlite3_column_text(st, c);
                out += (c > first ? "|" : "") + std::string(t ? reinterpret_cast<const char *>(t) : "NULL");
            }
            out += "\n";
        }
    }
    if (sqlite3_errcode(db) != SQLITE_OK && sqlite3_errcode(db) != SQLITE_DONE) out += sqlite3_errmsg(db);
    sqlite3_finalize(st);
    sqlite3_close(db);
    return out;
}

// What a database's schema holds, for telling whether init changed it.
std::string schema_of(const std::string &path)
{
    return rows_of(path, "SELECT type, name, sql FROM sqlite_schema ORDER BY name");
}

// A statement run by a writer of the file; "" when it succeeds, else the
// database's words.
std::string write(const std::string &path, const std::string &sql)
{
    sqlite3 *db = nullptr;
    sqlite3_open(path.c_str(), &db);
    char *err = nullptr;
    std::string out = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err) == SQLITE_OK ? "" : err;
    sqlite3_free(err);
    sqlite3_close(db);
    return out;
}

const char *const module_statement =
    "SELECT * FROM LIB  WHERE  LIB.EMPLEADO = 'E001' AND  LIB.N_PRESTAMO = 'L001' ORDER BY LIB.FECHA";
const char *const covering_plan = "SEARCH LIB USING COVERING INDEX LIB_PAYMENTS (EMPLEADO=? AND N_PRESTAMO=?)\n";

// How SQLite would run the module's statement: the details of its plan.
std::string plan_of(const std::string &path)
{
    return rows_of(path, std::string("EXPLAIN QUERY PLAN ") + module_statement, 3);
}

TEST(Storage, ANewDatabaseRefusesWhatTheModuleCannotRead)
{
    vtest::TempDir dir;
    const std::string path = dir.file("p.db");
    ASSERT_EQ(dalvora_create_database(path.c_str()), DALVORA_OK) << dalvora_message();
    EXPECT_EQ(rows_of(path, "SELECT name, strict FROM pragma_table_list WHERE name IN ('CMP', 'LIB') ORDER BY name"),
              "CMP|1\nLIB|1\n");
    EXPECT_EQ(plan_of(path), covering_plan);
    const std::string fits(VR_CMP_CPTO_I_SIZE, 'p');
    std::string two_byte_letters;
    for (int i = 0; i < VR_CMP_CPTO_I_SIZE / 2; ++i) two_byte_letters += "ñ";
    const char *const not_a_date = "CHECK constraint failed: FECHA_IS_A_DATE";
    const char *const text_amount = "cannot store TEXT value in REAL column LIB.VALOR";
    const char *const not_finite = "CHECK constraint failed: VALOR_IS_FINITE";
    const char *const too_long = "CHECK constraint failed: CPTO_I_FITS";
    const struct {
        std::string fecha, valor;
        const char *refused;
    } payments[] = {
        {"'2024-02-29'", "1.5", ""},
        {"'0001-01-01'", "7", ""},
        {"'9999-12-31'", "'12.5'", ""},  // a text that is exactly a number is stored as that number
        {"'2024-6-30'", "1", not_a_date},
        {"'30/06/2024'", "1", not_a_date},
        {"'2024-02-30'", "1", not_a_date},
        {"'2023-02-29'", "1", not_a_date},
        {"'garbage'", "1", not_a_date},
        {"20240630", "1", not_a_date},
        {"'0000-01-01'", "1", not_a_date},
        {"'2024-06-30 '", "1", not_a_date},
        {"'2024-06-30T00:00'", "1", not_a_date},
        {"NULL", "1", "NOT NULL constraint failed: LIB.FECHA"},
        {"'2024-06-30'", "'1.000.000'", text_amount},
        {"'2024-06-30'", "'abc'", text_amount},
        {"'2024-06-30'", "X'00'", "cannot store BLOB value in REAL column LIB.VALOR"},
        {"'2024-06-30'", "NULL", "NOT NULL constraint failed: LIB.VALOR"},
        {"'2024-06-30'", "9e999", not_finite},
        {"'2024-06-30'", "-9e999", not_finite},
    };
    for (const auto &p : payments) {
        const std::string sql = "INSERT INTO LIB VALUES('E001', 'L001', " + p.fecha + ", " + p.valor + ", 'S')";
        EXPECT_EQ(write(path, sql), p.refused) << sql;
    }
    const char *const mark_too_long = "CHECK constraint failed: MARCA_FITS";
    const struct {
        const char *marca, *refused;
    } marks[] = {
        {"'PRIMA EXTRAORDIN'", ""},
        {"'PRIMA EXTRAORDIN    '", ""},  // blanks past the field are cut
        {"'                PRIMA'", mark_too_long},
        {"'PRIMA EXTRAORDINA'", mark_too_long},
        {"'ñññññññññ'", mark_too_long},  // bytes count, not characters
        {"NULL", "NOT NULL constraint failed: LIB.MARCA"},
    };
    for (const auto &m : marks) {
        const std::string sql = std::string("INSERT INTO LIB VALUES('E002', 'L001', '2024-06-30', 1, ") + m.marca + ")";
        EXPECT_EQ(write(path, sql), m.refused) << sql;
    }
    const struct {
        std::string cpto_i;
        const char *refused;
    } concepts[] = {
        {fits, ""},
        {fits + "p", too_long},
        {two_byte_letters, ""},  // bytes count, not characters
        {two_byte_letters + "ñ", too_long},
    };
    int code = 0;
    for (const auto &c : concepts) {
        const std::string sql = "INSERT INTO CMP VALUES('C" + std::to_string(++code) + "', '" + c.cpto_i + "')";
        EXPECT_EQ(write(path, sql), c.refused) << c.cpto_i.size() << " bytes";
    }
}

TEST(Storage, InitOnATableLackingAColumnChangesNothingAndSaysWhich)
{
    const struct {
        const char *schema;
        std::string lacking;
    } cases[] = {
        {"CREATE TABLE LIB(EMPLEADO TEXT, N_PRESTAMO TEXT, FECHA TEXT, VALOR REAL)",
         "the table LIB lacks the column(s) MARCA that the module reads"},
        {"CREATE TABLE lib(empleado, n_prestamo, fecha)",
         "the table LIB lacks the column(s) VALOR, MARCA that the module reads"},
        {"CREATE TABLE CMP(CONCEPTO TEXT PRIMARY KEY)",
         "the table CMP lacks the column(s) CPTO_I that the module reads"},
        {"CREATE TABLE CMP(CODE TEXT); CREATE TABLE LIB(N_PRESTAMO, FECHA, VALOR, MARCA)",
         "the table CMP lacks the column(s) CONCEPTO, CPTO_I that the module reads; "
         "the table LIB lacks the column(s) EMPLEADO that the module reads"},
        {"CREATE VIEW LIB AS SELECT 1 AS EMPLEADO",
         "the table LIB lacks the column(s) N_PRESTAMO, FECHA, VALOR, MARCA that the module reads"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.schema);
        vtest::TempDir dir;
        const std::string path = dir.file("p.db");
        vtest::sqlite_exec(path, c.schema);
        const std::string before = schema_of(path);
        EXPECT_EQ(dalvora_create_database(path.c_str()), DALVORA_E_SQL);
        EXPECT_EQ(dalvora_message(), "cannot create the tables in \"" + path + "\": " + c.lacking);
        EXPECT_EQ(schema_of(path), before);
    }
}

// A generated column is read like any other, so init counts it.
TEST(Storage, InitTakesAGeneratedColumnAsOneOfTheTables)
{
    vtest::TempDir dir;
    const std::string path = dir.file("p.db");
    vtest::sqlite_exec(path, "CREATE TABLE LIB(EMPLEADO TEXT, N_PRESTAMO TEXT, FECHA TEXT, VALOR REAL, "
                             "MARCA TEXT GENERATED ALWAYS AS ('S'))");
    EXPECT_EQ(dalvora_create_database(path.c_str()), DALVORA_OK) << dalvora_message();
}

// A database that an earlier init made keeps its tables and rows as they
// are, even rows a new table would refuse; it gains the covering index (or
// keeps the one it has, without a second copy), and the earlier index it
// replaces goes, unless it is an index of its own.
TEST(Storage, InitCompletesAnEarlierDatabaseWithoutRebuildingIt)
{
    const struct {
        const char *index;
        const char *indexes_after;
    } cases[] = {
        {"CREATE INDEX LIB_LOAN ON LIB(EMPLEADO, N_PRESTAMO, FECHA)", "LIB_PAYMENTS\n"},
        {"CREATE INDEX LIB_LOAN ON LIB(FECHA)", "LIB_LOAN\nLIB_PAYMENTS\n"},
        {"SELECT 1", "LIB_PAYMENTS\n"},
        {"CREATE INDEX LIB_PAYMENTS ON LIB(EMPLEADO, N_PRESTAMO, FECHA, VALOR, MARCA)", "LIB_PAYMENTS\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.index);
        vtest::TempDir dir;
        const std::string path = dir.file("p.db");
        const std::string cmp = "CREATE TABLE CMP(CONCEPTO TEXT PRIMARY KEY, CPTO_I TEXT NOT NULL DEFAULT '')";
        const std::string lib = "CREATE TABLE LIB(EMPLEADO TEXT NOT NULL, N_PRESTAMO TEXT NOT NULL, FECHA TEXT NOT "
                                "NULL, VALOR REAL NOT NULL, MARCA TEXT NOT NULL DEFAULT '')";
        vtest::sqlite_exec(path, cmp + ";" + lib + ";" + c.index +
                                     ";INSERT INTO LIB VALUES('E001', 'L001', '2024-04-30', 100000, 'S'),"
                                     "('E001', 'L002', '2024-6-30', 'abc', '')");
        const std::string rows = rows_of(path, "SELECT * FROM LIB ORDER BY N_PRESTAMO");
        ASSERT_EQ(dalvora_create_database(path.c_str()), DALVORA_OK) << dalvora_message();
        EXPECT_EQ(rows_of(path, "SELECT sql FROM sqlite_schema WHERE type = 'table' ORDER BY name"),
                  cmp + "\n" + lib + "\n");
        EXPECT_EQ(rows_of(path, "SELECT name FROM sqlite_schema WHERE type = 'index' AND name NOT LIKE 'sqlite_%' "
                                "ORDER BY name"),
                  c.indexes_after);
        EXPECT_EQ(rows_of(path, "SELECT * FROM LIB ORDER BY N_PRESTAMO"), rows);
        EXPECT_EQ(plan_of(path), covering_plan);
        const std::string after = schema_of(path);
        ASSERT_EQ(dalvora_create_database(path.c_str()), DALVORA_OK) << dalvora_message();
        EXPECT_EQ(schema_of(path), after);  // and again, nothing
    }
}

}  // namespace

namespace {

// The call's concept meets a lock in its keyed get (the test above); a
// statement on LIB read on its own meets it too, and fails alike.
TEST(Storage, AStatementOnLibLockedByAWriterFailsAfterTheWait)
{
    vtest::TempDir dir;
    vtest::PayrollDb db(dir.file("p.db"));
    db.add_payment("E001", "L001", "2024-04-30", 100000);
    ASSERT_EQ(open_waiting_briefly(db.path), DALVORA_OK);
    ExclusiveWriter writer(db.path);
    ASSERT_TRUE(writer.locked);
    vtest::LibRows s = run_on_lib(module_statement);
    EXPECT_EQ(s.error, "SQL statement failed");
    EXPECT_EQ(s.backend, "database is locked");
    EXPECT_EQ(s.rows.size(), 0u);
    writer.release();
    EXPECT_EQ(run_on_lib(module_statement).rows.size(), 1u);
    dalvora_close();
}

}  // namespace
