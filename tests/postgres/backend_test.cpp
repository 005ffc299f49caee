// The file layer on both back-ends, through the host data library's C
// interface: the same rows and the same errors from SQLite and PostgreSQL.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <veltro/dalvora.h>
#include <veltro/quenstil.h>
#include <veltro/runtime.h>
#include <veltro/veltro.h>

#include "file_layer.h"
#include "test_db.h"

namespace {

using vtest::Kind;

struct Row {
    std::string empleado, n_prestamo;
    int32_t fecha;
    double valor;
    std::string marca;
    bool operator==(const Row &o) const
    {
        // VALOR bit for bit: a back-end must not round an amount.
        return empleado == o.empleado && n_prestamo == o.n_prestamo && fecha == o.fecha &&
               std::memcmp(&valor, &o.valor, sizeof valor) == 0 && marca == o.marca;
    }
};

void PrintTo(const Row &r, std::ostream *os)
{
    char v[40];
    std::snprintf(v, sizeof v, "%.17g", r.valor);
    *os << "{" << r.empleado << "|" << r.n_prestamo << "|" << r.fecha << "|" << v << "|" << r.marca << "}";
}

using vtest::lib_statement;

std::string text_field(const unsigned char *rec, size_t off, size_t size)
{
    return std::string(reinterpret_cast<const char *>(rec + off), vr_text_length(rec, off, size));
}

struct Outcome {
    std::string error, backend;
    std::vector<Row> rows;
};

// Runs a statement on the calling thread's LIB and fetches every row (a
// thousand and one at most, should a back-end never stop).
Outcome run(const std::string &sql)
{
    const vtest::LibRows r = vtest::run_on_lib(sql, 1001);
    Outcome o{r.error, r.backend, {}};
    for (const std::string &bytes : r.rows) {
        const auto *rec = reinterpret_cast<const unsigned char *>(bytes.data());
        o.rows.push_back({text_field(rec, VR_LIB_EMPLEADO, VR_LIB_EMPLEADO_SIZE),
                          text_field(rec, VR_LIB_N_PRESTAMO, VR_LIB_N_PRESTAMO_SIZE), vr_load_date(rec, VR_LIB_FECHA),
                          vr_load_real(rec, VR_LIB_VALOR), text_field(rec, VR_LIB_MARCA, VR_LIB_MARCA_SIZE)});
    }
    return o;
}

using Got = vtest::ConceptGot;
using vtest::get_concept;

struct Payment {
    const char *empleado, *n_prestamo, *fecha;
    double valor;
    const char *marca;
};

// Loans whose numbers try every way out of a quoted literal, each with rows
// of its own, among rows that a literal that broke out would also select.
// Dates within a loan differ, so that the order is fixed.
const Payment payments[] = {
    {"E001", "L001", "2024-04-30", 100000, "S"},
    {"E001", "L001", "2024-03-30", 0.1, " X"},
    {"E001", "L001", "0001-01-01", 123456789.12345679, ""},
    {"E001", "L001", "9999-12-31", -2.5, "   "},
    {"E001", "L001", "2024-02-29", 1.0 / 3.0, "ñ"},
    {"E001", "L001", "2025-01-01", 1e300, "S"},
    {"E001", "L001", "2025-01-02", 5e-324, "S"},
    {"E001", "L002", "2024-05-01", 7, "S"},
    {"E002", "L001", "2024-05-01", 8, "S"},
    {"E001 ", "L001", "2024-05-02", 9, "S"},
    {"O'Brien", "L'01", "2024-06-01", 10, "S"},
    {"O'Brien", "L'01", "2024-05-01", 11, "S"},
    {"X\\", "L001", "2024-06-02", 12, "S"},
    {"\\' OR 1=1 --", "L001", "2024-06-03", 13, "S"},
    {"E001' OR '1'='1", "x' OR 'x'='x", "2024-06-04", 14, "S"},
    {"'; DELETE FROM LIB--", "L1", "2024-06-05", 15, "S"},
    {"E003", "' UNION SELECT * FROM LIB --", "2024-06-06", 16, "S"},
    {"/* c */", "-- c", "2024-06-07", 17, "S"},
    {"Núñez", "préstamo-ñ", "2024-06-08", 18, "S"},
    {"社員", "ローン", "2024-06-09", 19, "S"},
    {"", "", "2024-06-10", 20, "S"},
    {"%", "_", "2024-06-11", 21, "S"},
    {"$$", "$1", "2024-06-12", 22, "S"},
    {"E\"q\"", "L;1", "2024-06-13", 23, "S"},
    {"E\t1", "L\n1", "2024-06-14", 24, "S"},
    {"E\\\\'", "\\x27", "2024-06-15", 25, "S"},
};

const struct {
    const char *empleado, *n_prestamo;
} loans[] = {
    {"E001", "L001"},
    {"E001", "L002"},
    {"E001 ", "L001"},
    {"e001", "l001"},  // no rows: codes compare exactly
    {"O'Brien", "L'01"},
    {"X\\", "L001"},
    {"\\' OR 1=1 --", "L001"},
    {"E001' OR '1'='1", "x' OR 'x'='x"},
    {"'; DELETE FROM LIB--", "L1"},
    {"E003", "' UNION SELECT * FROM LIB --"},
    {"/* c */", "-- c"},
    {"Núñez", "préstamo-ñ"},
    {"社員", "ローン"},
    {"", ""},
    {"%", "_"},
    {"%", "%"},  // no rows: not a pattern
    {"$$", "$1"},
    {"E\"q\"", "L;1"},
    {"E\t1", "L\n1"},
    {"E\\\\'", "\\x27"},
    {"E\\\\'", "'"},  // no rows: the escape is not read as one
};

std::vector<Row> expected_rows(const std::string &empleado, const std::string &n_prestamo)
{
    std::vector<Row> rows;
    for (const Payment &p : payments) {
        if (p.empleado != empleado || p.n_prestamo != n_prestamo) continue;
        int32_t d = vrt_date_parse_iso(p.fecha, std::strlen(p.fecha));
        rows.push_back({p.empleado, p.n_prestamo, d, p.valor, p.marca});
    }
    std::sort(rows.begin(), rows.end(), [](const Row &a, const Row &b) { return a.fecha < b.fecha; });
    return rows;
}

class BothBackends : public ::testing::TestWithParam<Kind> {
protected:
    void TearDown() override { dalvora_close(); }
};

INSTANTIATE_TEST_SUITE_P(Backends, BothBackends, ::testing::Values(Kind::sqlite, Kind::postgres),
                         [](const auto &p) { return std::string(vtest::kind_name(p.param)); });

TEST_P(BothBackends, StatementSelectsExactlyTheLoansRowsInDateOrder)
{
    VTEST_DB(db, GetParam(), true);
    // Inserted out of date order, so that the order comes from the statement.
    for (size_t i = std::size(payments); i-- > 0;) {
        const Payment &p = payments[i];
        db.add_payment(p.empleado, p.n_prestamo, p.fecha, p.valor, p.marca);
    }
    ASSERT_EQ(dalvora_open_database(db.target.c_str()), DALVORA_OK) << dalvora_message();
    for (const auto &loan : loans) {
        std::string sql = lib_statement(loan.empleado, loan.n_prestamo);
        SCOPED_TRACE(sql);
        Outcome o = run(sql);
        EXPECT_EQ(o.error, "");
        EXPECT_EQ(o.backend, "");
        EXPECT_EQ(o.rows, expected_rows(loan.empleado, loan.n_prestamo));
    }
    // Nothing that was sent changed the table.
    Outcome all = run("SELECT * FROM LIB");
    EXPECT_EQ(all.rows.size(), std::size(payments));
}

TEST_P(BothBackends, KeyedGetLoadsTheConceptByItsCode)
{
    // CMP as a shop made it by hand: a new one refuses a text too long.
    VTEST_DB(db, GetParam(), false);
    db.exec("CREATE TABLE CMP(CONCEPTO TEXT PRIMARY KEY, CPTO_I TEXT NOT NULL DEFAULT '')");
    const std::string longest(VR_CMP_CPTO_I_SIZE, 'p'), too_long(5000, 'p');
    db.add_concept("P01", "MSP:TipInt=E;MSP:NPer=12");
    db.add_concept("A'B", "quote");
    db.add_concept("\\", "backslash");
    db.add_concept("Ñ1", "non-ASCII");
    db.add_concept("BIG", longest);
    db.add_concept("LONG", too_long);
    db.add_concept("NUL", "");
    db.add_concept("PB  ", "stored with blanks");
    db.add_concept("EX", "exact");
    db.add_concept("EX ", "with a blank");
    db.add_concept("AM ", "one blank");
    db.add_concept("AM  ", "two blanks");
    ASSERT_EQ(dalvora_open_database(db.target.c_str()), DALVORA_OK) << dalvora_message();
    const struct {
        const char *key;
        const char *error;
        std::string cpto_i;
        std::string backend = "";
        bool sqlite_only = false;  // PostgreSQL reads these otherwise still
    } cases[] = {
        {"P01", "", "MSP:TipInt=E;MSP:NPer=12"},
        {"P01 ", "", "MSP:TipInt=E;MSP:NPer=12"},  // trailing blanks do not count
        {"A'B", "", "quote"},
        {"\\", "", "backslash"},
        {"Ñ1", "", "non-ASCII"},
        {"BIG", "", longest},  // the whole field, to its last byte
        {"NUL", "", ""},
        {"p01", "Record not found", ""},
        {"ZZ", "Record not found", ""},
        {"", "Record not found", ""},
        // Never cut: the parameters after the cut would be lost.
        {"LONG", "Read failed", "",
         "the parameter text of concept \"LONG\" is 5000 bytes long, and CMP:CPTO_I holds at most 4096"},
        // Stored codes compare as texts too, without their trailing blanks:
        // two codes that differ only in them are either, an exact one too.
        {"PB", "", "stored with blanks"},
        {"EX", "Read failed", "",
         "the codes \"EX\" and \"EX \" of CMP differ only in trailing blanks: either could be the concept \"EX\""},
        {"AM", "Read failed", "",
         "the codes \"AM \" and \"AM  \" of CMP differ only in trailing blanks: either could be the concept \"AM\""},
    };
    for (const auto &c : cases)
        if (!c.sqlite_only || GetParam() == Kind::sqlite) {
            EXPECT_EQ(get_concept(c.key), (Got{c.error, c.backend, c.cpto_i})) << c.key;
        }
}

// A parameter text the module would read only in part fails the get: on
// SQLite one with a zero byte in it, on PostgreSQL one stored as bytea.
TEST_P(BothBackends, AParameterTextThatIsNoTextFailsTheGet)
{
    const bool pg = GetParam() == Kind::postgres;
    VTEST_DB(db, GetParam(), false);
    if (pg) {
        db.exec("CREATE TABLE CMP(CONCEPTO TEXT PRIMARY KEY, CPTO_I BYTEA)");
        db.exec("INSERT INTO CMP VALUES ('P01', 'MSP:TipInt=E;MSP:NPer=12')");
    } else {
        db.exec("CREATE TABLE CMP(CONCEPTO TEXT PRIMARY KEY, CPTO_I TEXT)");
        db.exec("INSERT INTO CMP VALUES ('P01', CAST(X'4D53503A546970496E743D45004D53503A4E5065723D3132' AS TEXT)),"
                "('B01', X'4D53503A546970496E743D45')");
    }
    ASSERT_EQ(dalvora_open_database(db.target.c_str()), DALVORA_OK) << dalvora_message();
    const struct {
        const char *key, *error;
        std::string backend, cpto_i;
    } cases[] = {
        {"P01", "Read failed",
         std::string("the parameter text of concept \"P01\" ") + (pg ? "is binary data (bytea)" : "holds a zero byte") +
             ", and the module would not read it whole",
         ""},
        // A blob's bytes are its text, as in LIB.
        {"B01", pg ? "Record not found" : "", "", pg ? "" : "MSP:TipInt=E"},
    };
    for (const auto &c : cases) EXPECT_EQ(get_concept(c.key), (Got{c.error, c.backend, c.cpto_i})) << c.key;
}

TEST_P(BothBackends, FailedStatementsGiveTheErrorAndTheDatabasesWords)
{
    const bool pg = GetParam() == Kind::postgres;
    const struct {
        const char *what;
        bool with_schema;
        std::string sql;
        const char *sqlite_words, *pg_words;
    } cases[] = {
        {"no table LIB", false, lib_statement("E001", "L001"), "no such table: LIB", "relation \"lib\" does not exist"},
        {"unknown column", true, "SELECT * FROM LIB WHERE LIB.NOPE = 'x'", "no such column: LIB.NOPE",
         "column lib.nope does not exist"},
        {"open literal", true, "SELECT * FROM LIB  WHERE  LIB.EMPLEADO = 'E001", "unrecognized token",
         "unterminated quoted string"},
        {"a write", true, "DELETE FROM LIB", "readonly database", "cannot execute DELETE in a read-only transaction"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        VTEST_DB(db, GetParam(), c.with_schema);
        if (c.with_schema) db.add_payment("E001", "L001", "2024-04-30", 100000);
        else db.exec("CREATE TABLE CMP(CONCEPTO TEXT PRIMARY KEY, CPTO_I TEXT)");
        ASSERT_EQ(dalvora_open_database(db.target.c_str()), DALVORA_OK) << dalvora_message();
        Outcome o = run(c.sql);
        EXPECT_EQ(o.error, "SQL statement failed");
        EXPECT_NE(o.backend.find(pg ? c.pg_words : c.sqlite_words), std::string::npos) << o.backend;
        EXPECT_EQ(o.backend.find('\n'), std::string::npos) << o.backend;
        EXPECT_TRUE(o.rows.empty());
        if (c.with_schema) {
            EXPECT_EQ(run(lib_statement("E001", "L001")).rows.size(), 1u);  // nothing was lost
        dalvora_close();
        }
    }
}

// A value the module cannot read fails the statement, naming the row, the
// value as the database holds it and why, and the loan's other rows with it.
TEST_P(BothBackends, AValueTheModuleCannotReadFailsTheStatement)
{
    const bool pg = GetParam() == Kind::postgres;
    const std::string row = "the scheduled payment of employee \"E001\", loan \"L001\"";
    const std::string dated = row + " dated 2024-04-30";
    const struct {
        const char *fecha, *valor;
        const char *pg_fecha_type, *pg_valor_type;  // SQLite's columns take any value as given
        std::string message;
        const char *pg_valor = nullptr, *pg_message = nullptr;  // where PostgreSQL differs
        bool sqlite_only = false;
        const char *marca = "'S'";
    } cases[] = {
        {"'2024-6-30'", "1", "TEXT", "REAL",
         row + " cannot be read: FECHA holds the text '2024-6-30', which is not a date of the form YYYY-MM-DD"},
        {"'30/06/2024'", "1", "TEXT", "REAL",
         row + " cannot be read: FECHA holds the text '30/06/2024', which is not a date of the form YYYY-MM-DD"},
        {"'2024-02-30'", "1", "TEXT", "REAL",
         row + " cannot be read: FECHA holds the text '2024-02-30', which is not a date that exists"},
        {"'garbage'", "1", "TEXT", "REAL",
         row + " cannot be read: FECHA holds the text 'garbage', which is not a date of the form YYYY-MM-DD"},
        {"20240630", "1", "INTEGER", "REAL",
         row + " cannot be read: FECHA holds the integer 20240630, which is not a date (a date is stored as a text "
               "YYYY-MM-DD)"},
        {"'2024-04-30'", "'1.000.000'", "TEXT", "TEXT",
         dated + " cannot be read: VALOR holds the text '1.000.000', which is not a number"},
        {"'2024-04-30'", "'abc'", "TEXT", "TEXT",
         dated + " cannot be read: VALOR holds the text 'abc', which is not a number"},
        {"'2024-04-30'", "NULL", "TEXT", "REAL", dated + " cannot be read: VALOR is NULL, which is not an amount"},
        {"'2024-04-30'", "9e999", "TEXT", "DOUBLE PRECISION",
         dated + " cannot be read: VALOR holds the real Inf, which is not a finite number", "'Infinity'",
         "VALOR holds the real Infinity, which is not a finite number"},
        {"'2024-04-30'", "X'00FF'", "TEXT", "BYTEA",
         dated + " cannot be read: VALOR holds a blob of 2 bytes, which is not a number", "'\\x00ff'"},
        // A zero byte, which only SQLite's texts hold: a mark would read as
        // blank, and a message would end at it.
        {"'2024-04-30'", "1", "TEXT", "REAL",
         dated + " cannot be read: MARCA holds the text '\\0PRIMA', which has a zero byte, where a record's text "
                 "would end",
         nullptr, nullptr, true, "char(0) || 'PRIMA'"},
        // A mark is judged whole: cut to LIB:Marca's 16 bytes, this one
        // would read as blank and its payment be skipped.
        {"'2024-04-30'", "1", "TEXT", "REAL",
         dated + " cannot be read: MARCA holds the text '                PRIMA', which is longer than the 16 bytes "
                 "of LIB:Marca",
         nullptr, nullptr, false, "'                PRIMA'"},
        {"'2024-04-30'", "1", "TEXT", "REAL",
         dated + " cannot be read: MARCA holds the text 'PRIMA EXTRAORDINA', which is longer than the 16 bytes of "
                 "LIB:Marca",
         nullptr, nullptr, false, "'PRIMA EXTRAORDINA'"},
        {"'2024-04-30'", "1", "TEXT", "REAL",
         dated + " cannot be read: MARCA is NULL, which is not a mark (a payment that does not count has a blank "
                 "one)",
         nullptr, nullptr, false, "NULL"},
        {"'2024-' || char(0) || '04-30'", "1", "TEXT", "REAL",
         row + " cannot be read: FECHA holds the text '2024-\\004-30', which is not a date of the form YYYY-MM-DD",
         nullptr, nullptr, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.fecha) + ", " + c.valor);
        if (c.sqlite_only && pg) continue;
        VTEST_DB(db, GetParam(), false);
        db.exec(pg ? std::string("CREATE TABLE LIB(EMPLEADO TEXT, N_PRESTAMO TEXT, FECHA ") + c.pg_fecha_type +
                         ", VALOR " + c.pg_valor_type + ", MARCA TEXT)"
                   : std::string("CREATE TABLE LIB(EMPLEADO TEXT, N_PRESTAMO TEXT, FECHA, VALOR, MARCA TEXT)"));
        db.exec(std::string("INSERT INTO LIB VALUES('E001', 'L001', ") + c.fecha + ", " +
                (pg && c.pg_valor ? c.pg_valor : c.valor) + ", " + c.marca + ")");
        ASSERT_EQ(dalvora_open_database(db.target.c_str()), DALVORA_OK) << dalvora_message();
        Outcome o = run(lib_statement("E001", "L001"));
        EXPECT_EQ(o.error, "SQL statement failed");
        EXPECT_EQ(o.backend, pg && c.pg_message ? dated + " cannot be read: " + c.pg_message : c.message);
        EXPECT_TRUE(o.rows.empty());
        dalvora_close();
    }
}

// The marks that are read: whole, or with only blanks cut beyond the field,
// which the module drops anyway. PostgreSQL's CHAR(n) pads with them.
TEST_P(BothBackends, AMarkIsReadWholeOrWithOnlyBlanksCut)
{
    const bool pg = GetParam() == Kind::postgres;
    const struct {
        const char *type, *stored;
        std::string mark;  // LIB:Marca as the record holds it
    } cases[] = {
        {"TEXT", "'PRIMAEXTRAORDIN'", "PRIMAEXTRAORDIN"},
        {"TEXT", "'PRIMA EXTRAORDIN'", "PRIMA EXTRAORDIN"},  // exactly the field's 16 bytes
        {"TEXT", "'PRIMA EXTRAORDIN     '", "PRIMA EXTRAORDIN"},
        {"TEXT", "'S' || '                        '", "S               "},
        {"TEXT", "''", ""},
        {"TEXT", "'                    '", "                "},  // blank, however long
        {"CHAR(20)", "'S'", pg ? "S               " : "S"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.type) + " " + c.stored);
        VTEST_DB(db, GetParam(), false);
        db.exec(std::string("CREATE TABLE LIB(EMPLEADO TEXT, N_PRESTAMO TEXT, FECHA ") + (pg ? "DATE" : "TEXT") +
                ", VALOR REAL, MARCA " + c.type + ")");
        db.exec(std::string("INSERT INTO LIB VALUES('E001', 'L001', '2024-04-30', 1, ") + c.stored + ")");
        ASSERT_EQ(dalvora_open_database(db.target.c_str()), DALVORA_OK) << dalvora_message();
        Outcome o = run(lib_statement("E001", "L001"));
        EXPECT_EQ(o.backend, "");
        ASSERT_EQ(o.rows.size(), 1u);
        EXPECT_EQ(o.rows[0].marca, c.mark);
        dalvora_close();
    }
}

// A loan's payments are held whole in memory: up to a limit, past which its
// statement fails instead of taking memory without end.
TEST_P(BothBackends, ALoanOfMorePaymentsThanTheLimitFailsItsStatement)
{
    const bool pg = GetParam() == Kind::postgres;
    const struct {
        std::size_t payments;
        std::string backend;
    } cases[] = {
        {100000, ""},
        {100001, "employee \"E001\", loan \"L001\" has more than 100000 scheduled payments in LIB, the most one "
                 "statement on LIB may give"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.payments);
        VTEST_DB(db, GetParam(), true);
        const std::string n = std::to_string(c.payments);
        db.exec(pg ? "INSERT INTO LIB SELECT 'E001', 'L001', DATE '2024-04-30' + (i % 3000), 1, 'S' "
                     "FROM generate_series(1, " + n + ") AS i"
                   : "INSERT INTO LIB SELECT 'E001', 'L001', date('2024-04-30', '+' || (i % 3000) || ' days'), 1, "
                     "'S' FROM (WITH RECURSIVE r(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM r WHERE i < " + n +
                     ") SELECT i FROM r)");
        db.add_payment("E001", "L002", "2024-04-30", 7);
        ASSERT_EQ(dalvora_open_database(db.target.c_str()), DALVORA_OK) << dalvora_message();
        Outcome o = run(lib_statement("E001", "L001"));
        EXPECT_EQ(o.error, c.backend.empty() ? "" : "SQL statement failed");
        EXPECT_EQ(o.backend, c.backend);
        EXPECT_EQ(o.rows.size(), c.backend.empty() ? 1001u : 0u);  // run() stops fetching at 1001
        // The connection goes on with the next loan.
        EXPECT_EQ(run(lib_statement("E001", "L002")).rows.size(), 1u);
        dalvora_close();
    }
}

// Keys stored as something else than texts, the same table on both: found
// where the column's type makes the statement's text a number (PostgreSQL's
// typed columns, SQLite's numeric ones); on SQLite, where no text can ever
// equal them, every statement on LIB fails naming the column and the
// storage class, instead of missing those payments without a word.
TEST_P(BothBackends, KeysStoredAsNoTextAreFoundOrFailEveryStatement)
{
    const bool pg = GetParam() == Kind::postgres;
    auto never_found = [](const char *column, const char *storage, const char *value, bool number) {
        return std::string("LIB.") + column + " holds a value stored as " + storage + " (" + value + "), and " +
               (number ? "in a column declared without a type " : "") +
               "no text that rows are looked up by ever equals one: such rows would never be found; store the keys "
               "as texts: UPDATE LIB SET " + column + " = CAST(" + column + " AS TEXT) WHERE typeof(" + column +
               ") IN ('integer', 'real', 'blob')";
    };
    const struct {
        const char *sqlite_lib, *pg_lib;     // LIB's key columns as each back-end declares them
        const char *sqlite_key, *pg_key;     // the row's EMPLEADO, N_PRESTAMO as inserted
        const char *empleado, *n_prestamo;   // the loan asked for
        std::string sqlite_error, pg_error;  // the backend's words; "" where the row is found
        bool strict = false;
    } cases[] = {
        {"EMPLEADO INTEGER, N_PRESTAMO TEXT", "EMPLEADO INTEGER, N_PRESTAMO TEXT", "1001, 'L1'", "1001, 'L1'", "1001",
         "L1", "", ""},
        {"EMPLEADO INTEGER, N_PRESTAMO TEXT", "EMPLEADO INTEGER, N_PRESTAMO TEXT", "1001, 'L1'", "1001, 'L1'",
         "01001", "L1", "", ""},
        {"EMPLEADO, N_PRESTAMO TEXT", "EMPLEADO INTEGER, N_PRESTAMO TEXT", "1001, 'L1'", "1001, 'L1'", "1001", "L1",
         never_found("EMPLEADO", "an integer", "1001", true), ""},
        {"EMPLEADO TEXT, N_PRESTAMO", "EMPLEADO TEXT, N_PRESTAMO REAL", "'E1', 7.5", "'E1', 7.5", "E1", "7.5",
         never_found("N_PRESTAMO", "a real", "7.5", true), ""},
        {"EMPLEADO ANY, N_PRESTAMO TEXT", "EMPLEADO BIGINT, N_PRESTAMO TEXT", "1001, 'L1'", "1001, 'L1'", "1001", "L1",
         never_found("EMPLEADO", "an integer", "1001", true), "", true},
        {"EMPLEADO TEXT, N_PRESTAMO TEXT", "EMPLEADO BYTEA, N_PRESTAMO TEXT", "X'4531', 'L1'", "'E1', 'L1'", "E1",
         "L1", never_found("EMPLEADO", "a blob", "X'4531'", false), ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(pg ? c.pg_lib : c.sqlite_lib);
        VTEST_DB(db, GetParam(), false);
        db.exec(std::string("CREATE TABLE LIB(") + (pg ? c.pg_lib : c.sqlite_lib) + ", FECHA " +
                (pg ? "DATE" : "TEXT") + ", VALOR REAL, MARCA TEXT)" + (!pg && c.strict ? " STRICT" : ""));
        db.exec(std::string("INSERT INTO LIB VALUES(") + (pg ? c.pg_key : c.sqlite_key) + ", '2024-04-30', 100000, 'S')");
        if (!pg) db.exec("INSERT INTO LIB VALUES('E2', 'L1', '2024-04-30', 1, 'S')");
        ASSERT_EQ(dalvora_open_database(db.target.c_str()), DALVORA_OK) << dalvora_message();
        const std::string &error = pg ? c.pg_error : c.sqlite_error;
        Outcome o = run(lib_statement(c.empleado, c.n_prestamo));
        EXPECT_EQ(o.error, error.empty() ? "" : "SQL statement failed");
        EXPECT_EQ(o.backend, error);
        EXPECT_EQ(o.rows.size(), error.empty() ? 1u : 0u);
        // Every loan's statement, since any loan may be the one left out.
        if (!error.empty()) {
            EXPECT_EQ(run(lib_statement("E2", "L1")).backend, error);
        }
        dalvora_close();
    }
}

// A concept code stored as no text: on SQLite the same rule as LIB's keys,
// every get failing; PostgreSQL compares by the column's type, and an
// integer column refuses the text of a code.
TEST_P(BothBackends, ConceptCodesStoredAsNoTextAreFoundOrFailEveryGet)
{
    const bool pg = GetParam() == Kind::postgres;
    auto never_found = [](const char *storage, const char *value, bool number) {
        return std::string("CMP.CONCEPTO holds a value stored as ") + storage + " (" + value + "), and " +
               (number ? "in a column declared without a type " : "") +
               "no text that rows are looked up by ever equals one: such rows would never be found; store the keys "
               "as texts: UPDATE CMP SET CONCEPTO = CAST(CONCEPTO AS TEXT) WHERE typeof(CONCEPTO) IN ('integer', "
               "'real', 'blob')";
    };
    const struct {
        const char *sqlite_type, *pg_type, *sqlite_code, *pg_code, *key;
        Got sqlite, pg;  // what the get gives; the PostgreSQL words are found in its message
    } cases[] = {
        {"INTEGER", "TEXT", "101", "'101'", "101", {"", "", "MSP:TipInt=E"}, {"", "", "MSP:TipInt=E"}},
        {"", "INTEGER", "101", "101", "101", {"Read failed", never_found("an integer", "101", true), ""},
         {"Read failed", "function rtrim(integer, unknown) does not exist", ""}},
        {"TEXT", "BYTEA", "X'503031'", "'P01'", "P01", {"Read failed", never_found("a blob", "X'503031'", false), ""},
         {"", "", "MSP:TipInt=E"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(pg ? c.pg_type : c.sqlite_type);
        VTEST_DB(db, GetParam(), false);
        db.exec(std::string("CREATE TABLE CMP(CONCEPTO ") + (pg ? c.pg_type : c.sqlite_type) + ", CPTO_I TEXT)");
        db.exec(std::string("INSERT INTO CMP VALUES(") + (pg ? c.pg_code : c.sqlite_code) + ", 'MSP:TipInt=E')");
        ASSERT_EQ(dalvora_open_database(db.target.c_str()), DALVORA_OK) << dalvora_message();
        const Got want = pg ? c.pg : c.sqlite;
        Got got = get_concept(c.key);
        if (pg && got.backend.find(want.backend) != std::string::npos) got.backend = want.backend;
        EXPECT_EQ(got, want);
        dalvora_close();
    }
}

// The tables init makes refuse the marks the module would refuse to read.
TEST_P(BothBackends, InitsLibRefusesAMarkLongerThanTheField)
{
    const bool pg = GetParam() == Kind::postgres;
    VTEST_DB(db, GetParam(), true);
    const struct {
        const char *marca;
        bool refused;
    } cases[] = {
        {"PRIMA EXTRAORDIN", false},
        {"PRIMA EXTRAORDIN    ", false},
        {"                PRIMA", true},
        {"PRIMA EXTRAORDINA", true},
        {"ñññññññññ", true},  // 18 bytes
    };
    for (const auto &c : cases) {
        std::string refused;
        try {
            db.add_payment("E001", "L001", "2024-04-30", 1, c.marca);
        } catch (const std::exception &e) {
            refused = e.what();
        }
        if (c.refused)
            EXPECT_NE(refused.find(pg ? "violates check constraint \"lib_marca_fits\""
                                      : "CHECK constraint failed: MARCA_FITS"),
                      std::string::npos)
                << c.marca << ": " << refused;
        else
            EXPECT_EQ(refused, "") << c.marca;
    }
}

TEST_P(BothBackends, GetOnADatabaseWithoutConceptsFailsAsARead)
{
    VTEST_DB(db, GetParam(), false);
    db.exec("CREATE TABLE LIB(EMPLEADO TEXT, N_PRESTAMO TEXT, FECHA TEXT, VALOR REAL, MARCA TEXT)");
    ASSERT_EQ(dalvora_open_database(db.target.c_str()), DALVORA_OK) << dalvora_message();
    dalvora_clear(DALVORA_CMP);
    std::memcpy(dalvora_record(DALVORA_CMP) + VR_CMP_CONCEPTO, "P01", 3);
    dalvora_get(dalvora_file_instance(DALVORA_FILE_CMP), dalvora_key_instance(DALVORA_KEY_CMPLLAVE));
    EXPECT_STREQ(dalvora_error(), "Read failed");
    EXPECT_STRNE(dalvora_backend_error(), "");
}

TEST_P(BothBackends, ADatabaseWithNeitherTableIsNotOpened)
{
    VTEST_DB(db, GetParam(), false);
    EXPECT_EQ(dalvora_open_database(db.target.c_str()), DALVORA_E_SCHEMA);
    EXPECT_NE(std::string(dalvora_message()).find("is not a payroll database: it has neither of the tables CMP and LIB"),
              std::string::npos)
        << dalvora_message();
}

TEST_P(BothBackends, CreatingTheSchemaTwiceKeepsTheRows)
{
    VTEST_DB(db, GetParam(), true);
    db.add_payment("E001", "L001", "2024-04-30", 100000);
    ASSERT_EQ(dalvora_create_database(db.target.c_str()), DALVORA_OK) << dalvora_message();
    ASSERT_EQ(dalvora_open_database(db.target.c_str()), DALVORA_OK) << dalvora_message();
    EXPECT_EQ(run(lib_statement("E001", "L001")).rows.size(), 1u);
}

// The stop's message, kept for the test instead of ending the process.
std::string stop_message;
void keep_stop(const char *message, void *) { stop_message = message; }

TEST_P(BothBackends, WholeCallsGiveTheSameInstallments)
{
    VTEST_DB(db, GetParam(), true);
    db.add_concept("P01", "MSP:TipInt=N");
    db.add_concept("PE", "MSP:TipInt=e;MSP:NPer=12");
    // 30 and 60 days ahead at wInt 0.01: 99,010 + 98,030 = 197,040 off the amount.
    for (const char *emp : {"E001", "O'Brien\\", "Núñez"}) {
        db.add_payment(emp, "L001", "2024-04-30", 100000, "S");
        db.add_payment(emp, "L001", "2024-03-30", 100000, " X");
        db.add_payment(emp, "L001", "2024-05-30", 100000, "");  // no mark: skipped
    }
    db.add_payment("E001", "L001' OR '1'='1", "2024-04-30", 500000, "S");
    ASSERT_EQ(dalvora_open_database(db.target.c_str()), DALVORA_OK) << dalvora_message();
    vrt_set_stop_handler(keep_stop, nullptr);
    const double with_two_payments = std::round((1000000 - 197040) * 0.08884879);
    const double plain = 88849;
    const struct {
        const char *empleado, *n_prestamo;
        double cuota;
    } cases[] = {
        {"E001", "L001", with_two_payments},
        {"O'Brien\\", "L001", with_two_payments},
        {"Núñez", "L001", with_two_payments},
        {"E001", "L002", plain},
        {"E001", "L001' OR '1'='1", std::round((1000000 - 490148) * 0.08884879)},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.empleado) + " / " + c.n_prestamo);
        vtest::Loan loan;
        loan.empleado = c.empleado;
        loan.n_prestamo = c.n_prestamo;
        stop_message.clear();
        vtest::fill_msp(loan);
        VELTRO();
        EXPECT_EQ(stop_message, "");
        EXPECT_EQ(vtest::msp_cuota(), c.cuota);
    }
    vrt_set_stop_handler(nullptr, nullptr);
}

TEST_P(BothBackends, AMissingTableStopsTheCallWithTheDatabasesWords)
{
    VTEST_DB(db, GetParam(), false);
    db.exec("CREATE TABLE CMP(CONCEPTO TEXT PRIMARY KEY, CPTO_I TEXT NOT NULL DEFAULT '')");
    ASSERT_EQ(dalvora_open_database(db.target.c_str()), DALVORA_OK) << dalvora_message();
    vrt_set_stop_handler(keep_stop, nullptr);
    stop_message.clear();
    vtest::fill_msp(vtest::Loan{});
    VELTRO();
    vrt_set_stop_handler(nullptr, nullptr);
    const char *words = GetParam() == Kind::postgres ? "ERROR:  relation \"lib\" does not exist" : "no such table: LIB";
    EXPECT_EQ(stop_message, std::string("SQL statement failed INS ") + dalvora_backend_error());
    EXPECT_NE(stop_message.find(words), std::string::npos) << stop_message;
    EXPECT_EQ(vtest::msp_cuota(), -12345);  // left as the host had it
}

}  // namespace
