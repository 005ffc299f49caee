// Statement templates on SQLite: a text run through a prepared template must
// give what running the text itself gives, rows, order, failures and
// messages alike, for every text.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <veltro/dalvora.h>
#include <veltro/records.h>
#include <veltro/veltro.h>

#include "fixture.h"
#include "template_runs.h"
#include "template_suite.h"
#include "host/dalvora/backend_sqlite.h"
#include "host/dalvora/lib_row.h"
#include "host/dalvora/statement_template.h"

namespace {

// ---- The scan ----

struct ScanCase {
    const char *sql;
    bool templated;
    const char *text;                 // the template, when there is one
    std::vector<std::string> values;  // its literals
};

const ScanCase scan_cases[] = {
    {"SELECT * FROM LIB  WHERE  LIB.EMPLEADO = 'E1' AND  LIB.N_PRESTAMO = 'L1' ORDER BY LIB.FECHA", true,
     "SELECT * FROM LIB  WHERE  LIB.EMPLEADO = ? AND  LIB.N_PRESTAMO = ? ORDER BY LIB.FECHA", {"E1", "L1"}},
    {"SELECT 1", true, "SELECT 1", {}},
    {"x = 'O''Brien'", true, "x = ?", {"O'Brien"}},
    {"x = ''''", true, "x = ?", {"'"}},
    {"x = ''", true, "x = ?", {""}},
    {"x IN ('a','b')", true, "x IN (?,?)", {"a", "b"}},
    {"x = 'a;b -- c /* d ? :e @f $g #h'", true, "x = ?", {"a;b -- c /* d ? :e @f $g #h"}},
    {"x = 'two\nlines'", true, "x = ?", {"two\nlines"}},
    {"SELECT \"it's\" FROM t WHERE x = 'v'", true, "SELECT \"it's\" FROM t WHERE x = ?", {"v"}},
    {"SELECT \"a\"\"'b\" FROM t", true, "SELECT \"a\"\"'b\" FROM t", {}},
    {"SELECT [it's] , `it''s` FROM t WHERE x='v'", true, "SELECT [it's] , `it''s` FROM t WHERE x=?", {"v"}},
    {"x = -'5'||'6'", true, "x = -?||?", {"5", "6"}},
    // Nothing the scan is not sure of.
    {"x = 'E1' -- note", false, "", {}},
    {"x = /* 'E1' */ 'E1'", false, "", {}},
    {"x = 'E1';", false, "", {}},
    {"x = 'E1'; SELECT 2", false, "", {}},
    {"x = ?", false, "", {}},
    {"x = ?1", false, "", {}},
    {"x = :e", false, "", {}},
    {"x = @e", false, "", {}},
    {"x = $e", false, "", {}},
    {"x = #e", false, "", {}},
    {"x = 'E1", false, "", {}},
    {"x = \"E1", false, "", {}},
    {"x = [E1", false, "", {}},
    {"x = `E1", false, "", {}},
    {"x = X'4531'", false, "", {}},
    {"x = x'4531'", false, "", {}},
    {"x = 'a'b", false, "", {}},
    {"x = 'a'\"b\"", false, "", {}},
    {"x = 5'a'", false, "", {}},
    {"x = \xc3\xa9'a'", false, "", {}},
    {"x = 'a''b'c", false, "", {}},
};

TEST(StatementTemplate, RecognisesOnlyLiteralsItIsSureOf)
{
    dalvora::StatementTemplate t;
    for (const ScanCase &c : scan_cases) {
        SCOPED_TRACE(c.sql);
        ASSERT_EQ(dalvora::make_template(c.sql, t), c.templated);
        if (!c.templated) continue;
        EXPECT_EQ(t.text, c.text);
        ASSERT_EQ(t.count, c.values.size());
        for (size_t i = 0; i < t.count; ++i) EXPECT_EQ(t.value(i), c.values[i]);
    }
}

// A text scanned after another must give what a scan of it alone gives,
// whether it keeps the other's shape or not: every pair of the table's
// texts, and texts that keep a shape with other literals, quotes and signs
// inside them, or that only seem to.
TEST(StatementTemplate, ATextAfterAnotherGivesWhatItGivesAlone)
{
    std::vector<std::string> texts;
    for (const ScanCase &c : scan_cases) texts.emplace_back(c.sql);
    const char *const more[] = {
        "SELECT * FROM LIB  WHERE  LIB.EMPLEADO = 'E2' AND  LIB.N_PRESTAMO = 'L2' ORDER BY LIB.FECHA",
        "SELECT * FROM LIB  WHERE  LIB.EMPLEADO = '' AND  LIB.N_PRESTAMO = 'O''B' ORDER BY LIB.FECHA",
        "SELECT * FROM LIB  WHERE  LIB.EMPLEADO = ''' AND  LIB.N_PRESTAMO = ''' ORDER BY LIB.FECHA",
        "SELECT * FROM LIB  WHERE  LIB.EMPLEADO = 'a;b -- c' AND  LIB.N_PRESTAMO = '?' ORDER BY LIB.FECHA",
        "SELECT * FROM LIB  WHERE  LIB.EMPLEADO = 'E1' AND  LIB.N_PRESTAMO = 'L1' ORDER BY LIB.FECHA;",
        "SELECT * FROM LIB  WHERE  LIB.EMPLEADO = 'E1' AND  LIB.N_PRESTAMO = 'L1'x ORDER BY LIB.FECHA",
        "SELECT * FROM LIB  WHERE  LIB.EMPLEADO = 'E1' AND  LIB.N_PRESTAMO = 'L1",
        "SELECT * FROM LIB  WHERE  LIB.EMPLEADO = 'E1' AND  LIB.N_PRESTAMO = 'L1' ORDER BY LIB.FECHA -- ",
        "SELECT * FROM LIB  WHERE  LIB.EMPLEADO = 'E1' AND  LIB.N_PRESTAMO = 'L1' ORDER BY LIB.FECH",
        "x = 'a'",
        "x = 'a' AND y = 'b'",
        "x = 'a'' AND y = ''b'",
        "x = 'O''Brien'''",
        "x = '''",
        "x = 'two\nlines' ",
        "x IN ('a','')",
        "x IN ('a'',''b')",
        "x IN ('a','b','c')",
        "x = -'5'||'6'||'7'",
        "SELECT \"it's\" FROM t WHERE x = 'w'",
        "SELECT \"it's\" FROM t WHERE x = 'w' AND \"'\" = ''",
    };
    texts.insert(texts.end(), std::begin(more), std::end(more));
    for (const std::string &first : texts) {
        for (const std::string &second : texts) {
            SCOPED_TRACE(first + " | then | " + second);
            dalvora::StatementTemplate again, alone;
            dalvora::make_template_again(first, again);
            const bool made = dalvora::make_template_again(second, again);
            ASSERT_EQ(made, dalvora::make_template(second, alone));
            if (!made) continue;
            EXPECT_EQ(again.text, alone.text);
            ASSERT_EQ(again.count, alone.count);
            for (size_t i = 0; i < again.count; ++i) EXPECT_EQ(again.value(i), alone.value(i));
        }
    }
}

TEST(StatementTemplate, TakesAtMostItsLimitOfLiterals)
{
    dalvora::StatementTemplate t;
    auto list = [](size_t n) {
        std::string s = "x IN (";
        for (size_t i = 0; i < n; ++i) s += (i ? ",'v" : "'v") + std::to_string(i) + "'";
        return s + ")";
    };
    EXPECT_TRUE(dalvora::make_template(list(dalvora::StatementTemplate::max_literals), t));
    EXPECT_EQ(t.count, dalvora::StatementTemplate::max_literals);
    EXPECT_FALSE(dalvora::make_template(list(dalvora::StatementTemplate::max_literals + 1), t));
}

// ---- The plain row ----

// A value read the short way is stored as lib_store stores it; a value that
// lib_store refuses, or changes on the way in, is left to it.
TEST(LibRow, APlainValueIsStoredAsTheExactWayStoresIt)
{
    using dalvora::LibColumn;
    const std::string e21(21, 'e'), e22(22, 'e'), l52(52, 'l'), l53(53, 'l');
    const struct {
        LibColumn column;
        std::string text;
        double number;
        bool plain;  // read the short way
    } cases[] = {
        {LibColumn::empleado, "E1", 0, true},
        {LibColumn::empleado, "", 0, true},
        {LibColumn::empleado, e21, 0, true},
        {LibColumn::empleado, e22, 0, true},  // cut to the field, as lib_store cuts it
        {LibColumn::empleado, std::string("E\0X", 3), 0, true},
        {LibColumn::n_prestamo, l52, 0, true},
        {LibColumn::n_prestamo, l53, 0, true},
        {LibColumn::marca, "", 0, true},
        {LibColumn::marca, "S", 0, true},
        {LibColumn::marca, "PRIMA EXTRAORDIN", 0, true},    // the field's 16 bytes
        {LibColumn::marca, "PRIMA EXTRAORDIN ", 0, false},  // blanks past the field: lib_store cuts them
        {LibColumn::marca, "PRIMA EXTRAORDINA", 0, false},
        {LibColumn::marca, std::string("\0PRIMA", 6), 0, false},
        {LibColumn::fecha, "2024-04-30", 0, true},
        {LibColumn::fecha, "2024-02-29", 0, true},
        {LibColumn::fecha, "0001-01-01", 0, true},
        {LibColumn::fecha, "9999-12-31", 0, true},
        {LibColumn::fecha, "2023-02-29", 0, false},
        {LibColumn::fecha, "2024-6-30", 0, false},
        {LibColumn::fecha, "2024-06-3x", 0, false},
        {LibColumn::fecha, "2024-04-30 ", 0, false},
        {LibColumn::fecha, "", 0, false},
        {LibColumn::valor, "", 1, true},
        {LibColumn::valor, "", -0.0, true},
        {LibColumn::valor, "", -5.25, true},
        {LibColumn::valor, "", 1.7976931348623157e308, true},
        {LibColumn::valor, "", std::numeric_limits<double>::infinity(), false},
        {LibColumn::valor, "", std::numeric_limits<double>::quiet_NaN(), false},
    };
    dalvora::DateMemo dates;
    for (int pass = 0; pass < 2; ++pass) {  // the second finds the dates in the memo
        for (const auto &c : cases) {
            SCOPED_TRACE(std::string(c.text) + " pass " + std::to_string(pass));
            unsigned char plain[VR_LIB_SIZE] = {}, exact[VR_LIB_SIZE] = {};
            dalvora::PlainValue p;
            p.text = c.text.data();
            p.length = c.text.size();
            p.number = c.number;
            dalvora::StoredValue v;
            v.kind = c.column == LibColumn::valor ? dalvora::StoredValue::real_value : dalvora::StoredValue::text_value;
            v.text = c.text;
            v.number = c.number;
            const bool read = dalvora::lib_store_plain(plain, c.column, p, dates);
            EXPECT_EQ(read, c.plain);
            if (!read) continue;
            EXPECT_EQ(dalvora::lib_store(exact, c.column, v), nullptr);
            EXPECT_EQ(std::memcmp(plain, exact, VR_LIB_SIZE), 0);
        }
    }
}

// Every day of many years, in an order that jumps about, and again: each
// date the memo gives, found or crowded out by another of its slot, is the
// day lib_store reads.
TEST(LibRow, TheDateMemoGivesTheDayOfEveryDate)
{
    std::vector<std::string> texts;
    for (int y : {1, 1899, 1900, 2000, 2023, 2024, 2099, 9999})
        for (int m = 1; m <= 12; ++m)
            for (int d = 1; d <= 31; ++d) {
                char t[16];
                std::snprintf(t, sizeof t, "%04d-%02d-%02d", y, m, d);
                texts.emplace_back(t);
            }
    std::uint64_t seed = 88172645463325252ull;
    for (std::size_t i = texts.size() - 1; i > 0; --i) {
        seed ^= seed << 13;
        seed ^= seed >> 7;
        seed ^= seed << 17;
        std::swap(texts[i], texts[seed % (i + 1)]);
    }
    dalvora::DateMemo dates;
    for (int pass = 0; pass < 3; ++pass) {
        for (const std::string &t : texts) {
            unsigned char plain[VR_LIB_SIZE] = {}, exact[VR_LIB_SIZE] = {};
            dalvora::PlainValue p;
            p.text = t.data();
            p.length = t.size();
            dalvora::StoredValue v;
            v.kind = dalvora::StoredValue::text_value;
            v.text = t;
            const bool exists = dalvora::lib_store(exact, dalvora::LibColumn::fecha, v) == nullptr;
            ASSERT_EQ(dalvora::lib_store_plain(plain, dalvora::LibColumn::fecha, p, dates), exists) << t;
            ASSERT_EQ(std::memcmp(plain, exact, VR_LIB_SIZE), 0) << t;
        }
    }
}

// ---- Rows with and without templates ----

using vtest::Outcome;
using vtest::run;
using vtest::StatementTemplates;

// The rows of the template tests, in tables as a shop made them by hand,
// without the checks of a new database, so that a row the module cannot read
// can be stored.
void fill(const vtest::PayrollDb &db)
{
    db.exec("CREATE TABLE CMP(CONCEPTO TEXT PRIMARY KEY, CPTO_I TEXT NOT NULL DEFAULT '');"
            "CREATE TABLE LIB(EMPLEADO TEXT NOT NULL, N_PRESTAMO TEXT NOT NULL, FECHA TEXT NOT NULL,"
            " VALOR REAL NOT NULL, MARCA TEXT NOT NULL DEFAULT '');"
            "CREATE INDEX LIB_LOAN ON LIB(EMPLEADO, N_PRESTAMO, FECHA);");
    vtest::add_payments_of(db, {"E1", "E2", "e1", "O'Brien", "", "a;b", "--x", "?", "N\xc3\xba\xc3\xb1""ez",
                                "E1 "});
    // A loan whose last row cannot be read: its statement fails whole.
    db.add_payment("EBAD", "L1", "2024-01-01", 7, "S");
    db.add_payment("EBAD", "L1", "2024-02-01", 8, "S");
    db.add_payment("EBAD", "L1", "not a date", 9, "S");
    db.add_payment("E1", "L'1", "2024-05-05", 99, "S");
}

std::unique_ptr<dalvora::Backend> open_keeping(const std::string &path, size_t templates)
{
    std::string message;
    auto b = dalvora::open_sqlite_keeping(path, message, templates);
    EXPECT_TRUE(b) << message;
    return b;
}

class StatementCache : public ::testing::Test {
protected:
    vtest::TempDir dir;
    vtest::PayrollDb db{dir.file("payroll.db"), false};
    std::unique_ptr<dalvora::Backend> plain, cached;

    void SetUp() override
    {
        fill(db);
        plain = open(0);
        cached = open(16);
    }

    std::unique_ptr<dalvora::Backend> open(size_t templates) { return open_keeping(db.path, templates); }
};

// ---- The page cache ----

// The b-trees the module reads are counted by their own pages: a file's
// other tables, however large, are not.
TEST(PageCache, CountsThePagesOfTheModulesTablesAlone)
{
    vtest::TempDir dir;
    vtest::PayrollDb db{dir.file("payroll.db"), false};
    fill(db);
    auto kib_of = [&](const std::string &where) {
        sqlite3 *c = nullptr;
        EXPECT_EQ(sqlite3_open_v2(db.path.c_str(), &c, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
        sqlite3_stmt *st = nullptr;
        EXPECT_EQ(sqlite3_prepare_v2(c, ("SELECT sum(pgsize) FROM dbstat WHERE " + where).c_str(), -1, &st, nullptr),
                  SQLITE_OK);
        EXPECT_EQ(sqlite3_step(st), SQLITE_ROW);
        const long long kib = sqlite3_column_int64(st, 0) / 1024;
        sqlite3_finalize(st);
        sqlite3_close(c);
        return kib;
    };
    auto counted = [&] {
        sqlite3 *c = nullptr;
        EXPECT_EQ(sqlite3_open_v2(db.path.c_str(), &c, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
        const long long kib = dalvora::sqlite_read_set_kib(c);
        sqlite3_close(c);
        return kib;
    };
    const std::string modules = "name IN ('CMP', 'LIB', 'LIB_LOAN', 'sqlite_autoindex_CMP_1')";
    const long long before = counted();
    EXPECT_EQ(before, kib_of(modules));
    EXPECT_GT(before, 0);
    db.exec("CREATE TABLE EMP(ID INTEGER PRIMARY KEY, NOTE BLOB); CREATE INDEX EMP_NOTE ON EMP(NOTE);"
            "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 2000) "
            "INSERT INTO EMP SELECT i, randomblob(600) FROM n");
    EXPECT_EQ(counted(), before);
    EXPECT_GT(kib_of("name NOT IN ('CMP', 'LIB', 'LIB_LOAN', 'sqlite_autoindex_CMP_1')"), 10 * before);
}

// A connection takes the whole file, or else the module's b-trees, where its
// share of the 64 MiB budget holds them with a little room; else its share,
// never less than SQLite's default.
TEST(PageCache, TakesWhatItsShareOfTheBudgetHolds)
{
    const struct {
        int connections;
        long long file_kib, read_kib, cache_kib;
    } cases[] = {
        {1, 39051, 0, 39051 + 39051 / 8 + 64},        // a payroll of 40 MB alone
        {2, 39051, 0, 32768},                         // two of them: each holds its half
        {15, 39051, 0, 65536 / 15},
        {1, 145948, 39063, 39063 + 39063 / 8 + 64},   // 150 MB of which 40 are the module's
        {2, 145948, 24000, 24000 + 24000 / 8 + 64},
        {2, 145948, 39063, 32768},
        {15, 145948, 39063, 65536 / 15},
        {40, 145948, 39063, 2000},                    // shares below the default
        {1, 145948, 0, 65536},                        // not counted
        {1, 1000, 0, 2000},                           // smaller than the default
        {1, 65536, 65536, 65536},                     // the budget without room to spare
        {0, 39051, 0, 39051 + 39051 / 8 + 64},
    };
    for (const auto &c : cases)
        EXPECT_EQ(dalvora::sqlite_page_cache_kib(c.connections, c.file_kib, c.read_kib), c.cache_kib)
            << c.connections << " " << c.file_kib << " " << c.read_kib;
}

// Texts of every odd kind: each is run as it stands and through templates,
// first, again, and after a text of the same shape with other values.
const std::vector<std::string> odd_texts = vtest::after_module_texts({
    // Then values that need care in this dialect.
    "SELECT * FROM LIB  WHERE  LIB.EMPLEADO = '?' AND  LIB.N_PRESTAMO = 'L1' ORDER BY LIB.FECHA",
    "SELECT * FROM LIB  WHERE  LIB.EMPLEADO = 'N\xc3\xba\xc3\xb1""ez' AND  LIB.N_PRESTAMO = 'L1' ORDER BY LIB.FECHA",
    "SELECT * FROM LIB  WHERE  LIB.EMPLEADO = 'E1' AND  LIB.N_PRESTAMO = 'L''1' ORDER BY LIB.FECHA",
    "SELECT * FROM LIB  WHERE  LIB.EMPLEADO = 'E1' AND  LIB.N_PRESTAMO = 'L1' ORDER BY LIB.FECHA   ",
    "SELECT * FROM LIB\tWHERE\nEMPLEADO = 'E1'\r\nORDER BY FECHA",
    // Comments and semicolons.
    "SELECT * FROM LIB -- WHERE EMPLEADO = 'E1'\n WHERE EMPLEADO = 'E2' ORDER BY FECHA",
    "SELECT * FROM LIB /* 'E1' */ WHERE EMPLEADO = 'E2' ORDER BY FECHA",
    "SELECT * FROM LIB WHERE EMPLEADO = 'E1' ORDER BY FECHA;",
    "SELECT * FROM LIB WHERE EMPLEADO = 'E1' ORDER BY FECHA; SELECT * FROM LIB WHERE EMPLEADO = 'E2'",
    "-- only a comment 'x'",
    "   ",
    // Quotes in names, names of every quoting.
    "SELECT EMPLEADO AS \"it's\", * FROM LIB WHERE EMPLEADO = 'E1' ORDER BY FECHA",
    "SELECT [EMPLEADO], `FECHA`, \"VALOR\", [N_PRESTAMO], `MARCA` FROM LIB WHERE [EMPLEADO] = 'E1' ORDER BY `FECHA`",
    "SELECT * FROM LIB WHERE EMPLEADO = \"E1\" ORDER BY FECHA",
    // Literals in the select list, as values of LIB's fields.
    "SELECT 'S' AS MARCA, EMPLEADO, N_PRESTAMO, FECHA, VALOR FROM LIB WHERE EMPLEADO = 'E1' ORDER BY FECHA",
    "SELECT *, 'x' FROM LIB WHERE EMPLEADO = 'E1' ORDER BY FECHA",
    "SELECT '5' AS VALOR, '2024-02-29' AS FECHA, '' AS MARCA, 'E9' AS EMPLEADO, 'L9' AS N_PRESTAMO",
    "SELECT * FROM (SELECT 'S' AS MARCA, '2024-01-01' AS FECHA, 12.5 AS VALOR, 'E9' AS EMPLEADO, 'L9' AS N_PRESTAMO)",
    "SELECT CASE WHEN VALOR > 1500 THEN 'S' ELSE '' END AS MARCA, EMPLEADO, N_PRESTAMO, FECHA, VALOR FROM LIB "
    "WHERE N_PRESTAMO = 'L1' AND EMPLEADO <> 'EBAD' ORDER BY FECHA, VALOR, EMPLEADO",
    // Quoted words where a name stands.
    "SELECT * FROM 'LIB' WHERE EMPLEADO = 'E1' ORDER BY FECHA",
    "SELECT EMPLEADO, N_PRESTAMO, MARCA, FECHA, FECHA 'VALOR' FROM LIB WHERE EMPLEADO = 'E1' ORDER BY FECHA",
    "SELECT EMPLEADO, N_PRESTAMO, FECHA, FECHA AS 'MARCA', VALOR FROM LIB WHERE EMPLEADO = 'E1' ORDER BY FECHA",
    "SELECT * FROM LIB WHERE 'LIB'.EMPLEADO = 'E1' ORDER BY FECHA",
    "SELECT * FROM LIB AS 'L' WHERE L.EMPLEADO = 'E1' ORDER BY FECHA",
    "SELECT * FROM LIB WHERE EMPLEADO = 'e1' COLLATE 'NOCASE' ORDER BY FECHA, EMPLEADO",
    "SELECT EMPLEADO, N_PRESTAMO, FECHA, MARCA, CAST(VALOR AS 'TEXT') AS VALOR FROM LIB WHERE EMPLEADO = 'E1' "
    "ORDER BY FECHA",
    "SELECT * FROM LIB INDEXED BY 'LIB_LOAN' WHERE EMPLEADO = 'E1' ORDER BY FECHA",
    "PRAGMA table_info('LIB')",
    // Values whose meaning depends on where they stand.
    "SELECT * FROM LIB WHERE VALOR > '2000' ORDER BY EMPLEADO, FECHA, VALOR",
    "SELECT * FROM LIB WHERE FECHA BETWEEN '2024-02-01' AND '2024-03-31' ORDER BY EMPLEADO, FECHA",
    "SELECT * FROM LIB WHERE EMPLEADO LIKE 'E_' ORDER BY EMPLEADO, FECHA, N_PRESTAMO",
    "SELECT * FROM LIB WHERE EMPLEADO GLOB '*1*' ORDER BY EMPLEADO, FECHA, N_PRESTAMO",
    "SELECT * FROM LIB WHERE EMPLEADO IN ('E1', 'E2', 'O''Brien') ORDER BY EMPLEADO, FECHA, N_PRESTAMO",
    "SELECT * FROM LIB WHERE EMPLEADO = 'E1' ORDER BY 'x', FECHA",
    "SELECT * FROM LIB WHERE EMPLEADO = 'E1' ORDER BY FECHA LIMIT '2'",
    "SELECT * FROM LIB WHERE EMPLEADO = 'E1' ORDER BY FECHA LIMIT 'two'",
    "SELECT * FROM LIB WHERE EMPLEADO = X'4531' ORDER BY FECHA",
    "SELECT * FROM LIB WHERE EMPLEADO = 'E1' AND VALOR = CAST('1000' AS REAL) ORDER BY FECHA",
    "SELECT * FROM LIB WHERE EMPLEADO='E1'AND N_PRESTAMO='L1' ORDER BY FECHA",
    "SELECT * FROM LIB WHERE EMPLEADO = 'E1' UNION ALL SELECT * FROM LIB WHERE EMPLEADO = 'O''Brien' ORDER BY 3, 4",
    "SELECT EMPLEADO, N_PRESTAMO, max(FECHA) AS FECHA, count(*) AS VALOR, max(MARCA) AS MARCA FROM LIB "
    "WHERE N_PRESTAMO = 'L1' AND EMPLEADO <> 'EBAD' GROUP BY EMPLEADO ORDER BY EMPLEADO",
    // Rows the module cannot read, and results without its columns.
    "SELECT * FROM LIB WHERE EMPLEADO = 'EBAD' ORDER BY FECHA",
    "SELECT * FROM LIB WHERE EMPLEADO IN ('E1', 'EBAD') ORDER BY EMPLEADO, FECHA",
    "SELECT EMPLEADO, FECHA, VALOR FROM LIB WHERE EMPLEADO = 'E1' ORDER BY FECHA",
    "SELECT 1",
    // Parameters of the text's own: unbound, they are NULL.
    "SELECT * FROM LIB WHERE EMPLEADO = ? ORDER BY FECHA",
    "SELECT * FROM LIB WHERE EMPLEADO = :e OR EMPLEADO = 'E1' ORDER BY FECHA",
    // Failures, while preparing and while running.
    "SELECT * FROM LIB WHERE EMPLEADO = 'E1",
    "SELEKT * FROM LIB WHERE EMPLEADO = 'E1'",
    "SELECT * FROM NOPE WHERE EMPLEADO = 'E1'",
    "SELECT * FROM LIB WHERE EMPLEADO = 'E1' AND NOPE = 'x'",
    "SELECT * FROM LIB WHERE EMPLEADO = 'E1' AND abs(-9223372036854775807 - 1) > 0",
    "SELECT * FROM LIB WHERE EMPLEADO = 'E1' AND json('not json') IS NOT NULL",
});

// The tests every back-end's templates pass (template_suite.cpp), with the
// texts and values of this dialect.
vtest::TemplateBackend sqlite_templates()
{
    vtest::TemplateBackend b;
    b.name = "SQLite";
    b.require = [] {};
    b.make = [] {
        struct Held {
            vtest::TempDir dir;
            vtest::PayrollDb db{dir.file("payroll.db"), false};
        };
        auto held = std::make_shared<Held>();
        fill(held->db);
        vtest::TemplateDb t;
        t.exec = [h = held.get()](const std::string &sql) { h->db.exec(sql); };
        t.open = [h = held.get()](size_t templates) { return open_keeping(h->db.path, templates); };
        t.held = held;
        return t;
    };
    b.odd_texts = odd_texts;
    b.employees = {"E1", "", "'", "''", "O'Brien", "E1 ", " E1", "e1", "a;b",
                   "?", "--x", "N\xc3\xba\xc3\xb1""ez", std::string(20, '\''), "E2"};
    b.shape_step = 5;
    b.changed_text = "SELECT * FROM LIB WHERE EMPLEADO = 'E1' ORDER BY FECHA";
    b.runs_before_change = 1;
    // The same columns in another order, and one more.
    b.rewrite_lib = "CREATE TABLE LIB2(VALOR REAL, NOTE TEXT, FECHA TEXT, MARCA TEXT, EMPLEADO TEXT, N_PRESTAMO TEXT);"
                    "INSERT INTO LIB2 SELECT VALOR * 2, 'n', FECHA, MARCA, EMPLEADO, N_PRESTAMO FROM LIB;"
                    "DROP TABLE LIB; ALTER TABLE LIB2 RENAME TO LIB;";
    b.no_lib_message = "no such table: LIB";
    return b;
}

INSTANTIATE_TEST_SUITE_P(SQLite, StatementTemplates, ::testing::Values(sqlite_templates()),
                         [](const auto &p) { return std::string(p.param.name); });

TEST_F(StatementCache, TheModulesTextGivesTheRowsOfEachLoan)
{
    // A sanity check on the fixture: the texts above do find rows.
    Outcome o = run(*cached, odd_texts[0]);
    ASSERT_TRUE(o.ok);
    EXPECT_EQ(o.rows.size(), 3u);
    EXPECT_EQ(run(*cached, odd_texts[1]).rows.size(), 3u);
    EXPECT_EQ(run(*cached, odd_texts[2]).rows.size(), 3u);
    EXPECT_EQ(run(*cached, odd_texts[8]).rows.size(), 1u);
}

// A call reads its concept and its payments in one read transaction: it
// begins with a concept found and ends with the statement's rows, so that
// writers are never kept waiting between calls.
TEST_F(StatementCache, ACallsReadEndsWithItsRows)
{
    db.add_concept("P01", "MSP:TipInt=N");
    int attempt = 0;
    auto writer_can_commit = [&] {
        sqlite3 *w = nullptr;
        EXPECT_EQ(sqlite3_open(db.path.c_str(), &w), SQLITE_OK);
        std::string sql = "BEGIN IMMEDIATE; INSERT INTO CMP(CONCEPTO) VALUES('W" + std::to_string(++attempt) +
                          "'); COMMIT";
        bool ok = sqlite3_exec(w, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
        if (!ok) sqlite3_exec(w, "ROLLBACK", nullptr, nullptr, nullptr);
        sqlite3_close(w);
        return ok;
    };
    unsigned char cmp[VR_CMP_SIZE] = {};
    unsigned char lib[VR_LIB_SIZE];

    ASSERT_EQ(cached->get_concept("P01", cmp), dalvora::Get::found);
    EXPECT_FALSE(writer_can_commit());  // inside the call
    ASSERT_TRUE(cached->query(odd_texts[0]));
    while (cached->next(lib) == 1) {
    }
    EXPECT_TRUE(writer_can_commit());

    ASSERT_EQ(cached->get_concept("NONE", cmp), dalvora::Get::not_found);
    EXPECT_TRUE(writer_can_commit());

    // A concept found by its code and trailing blanks holds the read alike.
    db.add_concept("PB  ", "MSP:TipInt=N");
    ASSERT_EQ(cached->get_concept("PB", cmp), dalvora::Get::found);
    EXPECT_FALSE(writer_can_commit());
    ASSERT_TRUE(cached->query(odd_texts[0]));
    EXPECT_TRUE(writer_can_commit());

    ASSERT_EQ(cached->get_concept("P01", cmp), dalvora::Get::found);
    EXPECT_FALSE(cached->query("SELEKT 1"));
    EXPECT_TRUE(writer_can_commit());

    // What a call reads after a commit includes it.
    ASSERT_EQ(cached->get_concept("P01", cmp), dalvora::Get::found);
    ASSERT_TRUE(cached->query("SELECT * FROM LIB WHERE EMPLEADO = 'NEW'"));
    EXPECT_EQ(cached->next(lib), 0);
    db.add_payment("NEW", "L1", "2024-01-01", 5);
    ASSERT_EQ(cached->get_concept("P01", cmp), dalvora::Get::found);
    EXPECT_EQ(run(*cached, "SELECT * FROM LIB WHERE EMPLEADO = 'NEW'").rows.size(), 1u);
}

// A batch reads one state of the database: a commit made during the batch
// waits for its end (the batch holds the read lock), and the next call after
// the batch sees it.
TEST_F(StatementCache, ABatchReadsOneStateOfTheDatabase)
{
    db.add_concept("P01", "MSP:TipInt=N");
    auto writer_commits = [&](const std::string &sql) {
        sqlite3 *w = nullptr;
        EXPECT_EQ(sqlite3_open(db.path.c_str(), &w), SQLITE_OK);
        bool ok = sqlite3_exec(w, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
        if (!ok) sqlite3_exec(w, "ROLLBACK", nullptr, nullptr, nullptr);
        sqlite3_close(w);
        return ok;
    };
    const std::string count = "SELECT * FROM LIB WHERE EMPLEADO = 'NEW'";
    unsigned char cmp[VR_CMP_SIZE] = {};

    cached->begin_batch();
    cached->begin_batch();  // a second begin does nothing
    ASSERT_EQ(cached->get_concept("P01", cmp), dalvora::Get::found);
    EXPECT_EQ(run(*cached, count).rows.size(), 0u);
    EXPECT_FALSE(writer_commits("BEGIN IMMEDIATE; INSERT INTO LIB VALUES('NEW', 'L1', '2024-01-01', 5, 'S'); COMMIT"));
    ASSERT_EQ(cached->get_concept("P01", cmp), dalvora::Get::found);
    EXPECT_EQ(run(*cached, count), run(*plain, count));
    cached->end_batch();
    cached->end_batch();  // and so does a second end

    EXPECT_TRUE(writer_commits("INSERT INTO LIB VALUES('NEW', 'L1', '2024-01-01', 5, 'S')"));
    ASSERT_EQ(cached->get_concept("P01", cmp), dalvora::Get::found);
    EXPECT_EQ(run(*cached, count).rows.size(), 1u);

    // A failed statement inside a batch fails alone; the batch goes on.
    cached->begin_batch();
    EXPECT_FALSE(run(*cached, "SELECT * FROM NOPE WHERE EMPLEADO = 'E1'").ok);
    EXPECT_EQ(run(*cached, odd_texts[0]), run(*plain, odd_texts[0]));
    cached->end_batch();
    EXPECT_TRUE(writer_commits("INSERT INTO LIB VALUES('NEW', 'L2', '2024-01-01', 5, 'S')"));
}

// A whole call inside a batch, through the host's interface.
TEST_F(StatementCache, CallsInABatchGiveTheInstallmentsOfCallsAlone)
{
    db.add_concept("P01", "MSP:TipInt=N");
    for (int k = 0; k < 5; ++k) db.add_payment("E001", "L001", "2024-0" + std::to_string(k + 4) + "-01", 10000 + k);
    dalvora_begin_batch();  // no database yet: nothing happens
    dalvora_end_batch();
    ASSERT_EQ(dalvora_open_database(db.path.c_str()), DALVORA_OK) << dalvora_message();
    vtest::Loan loan;
    vtest::fill_msp(loan);
    VELTRO();
    const double alone = vtest::msp_cuota();
    dalvora_begin_batch();
    for (int i = 0; i < 3; ++i) {
        vtest::fill_msp(loan);
        VELTRO();
        EXPECT_EQ(vtest::msp_cuota(), alone);
    }
    dalvora_end_batch();
    dalvora_begin_batch();  // left open: closing ends it
    dalvora_close();
    sqlite3 *w = nullptr;
    ASSERT_EQ(sqlite3_open(db.path.c_str(), &w), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(w, "INSERT INTO CMP(CONCEPTO) VALUES('P99')", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(w);
}

}  // namespace

namespace {

// Concepts read once in a batch serve its later calls: every concept, an
// unknown one included, gives what a call alone gives, and a batch begun
// after a change of the concepts reads them anew.
TEST_F(StatementCache, ConceptsReadInABatchGiveWhatCallsAloneGive)
{
    db.add_concept("PN", "MSP:TipInt=N");
    db.add_concept("PE", "MSP:TipInt=E;MSP:NPer=12");
    db.add_payment("E001", "L001", "2024-04-30", 100000);
    ASSERT_EQ(dalvora_open_database(db.path.c_str()), DALVORA_OK) << dalvora_message();
    auto quote = [](const char *code) {
        vtest::Loan loan;
        loan.concepto = code;
        vtest::fill_msp(loan);
        VELTRO();
        return std::make_pair(vtest::msp_cuota(), std::string(reinterpret_cast<const char *>(
                                                      dalvora_record(DALVORA_CMP) + VR_CMP_CPTO_I)));
    };
    const char *codes[] = {"PN", "PE", "ZZ", "PE", "PN", "ZZ"};
    std::vector<std::pair<double, std::string>> alone;
    for (const char *c : codes) alone.push_back(quote(c));
    dalvora_begin_batch();
    for (size_t i = 0; i < std::size(codes); ++i) EXPECT_EQ(quote(codes[i]), alone[i]) << codes[i];
    dalvora_end_batch();

    db.exec("UPDATE CMP SET CPTO_I = 'MSP:TipInt=A' WHERE CONCEPTO = 'PE'");
    dalvora_begin_batch();
    EXPECT_EQ(quote("PE").second, "MSP:TipInt=A");
    dalvora_end_batch();
    dalvora_close();
}

}  // namespace
