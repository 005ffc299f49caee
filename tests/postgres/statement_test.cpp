// Statement templates on PostgreSQL: a text run through a template, its
// literals sent as parameters, must give what running the text itself
// gives, rows, order, failures and messages alike, for every text.
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <veltro/records.h>

#include "backend_postgres.h"
#include "module_statement.h"
#include "statement_template.h"
#include "template_runs.h"
#include "template_suite.h"
#include "test_db.h"

namespace {

using vtest::Outcome;
using vtest::run;
using vtest::StatementTemplates;

// The statement each back-end of the database last ran, as the server shows
// it: for a template, its text with $1, $2, ...
std::vector<std::string> last_statements(const vtest::TestDb &db)
{
    std::vector<std::string> out;
    vtest::PgSession s(db.server_uri);
    std::string all = s.exec("SELECT string_agg(query, chr(1) ORDER BY pid) FROM pg_stat_activity WHERE datname = '" +
                             db.name + "' AND application_name = 'veltro'");
    for (size_t start = 0, end; start <= all.size(); start = end + 1) {
        end = all.find('\1', start);
        if (end == std::string::npos) end = all.size();
        out.push_back(all.substr(start, end - start));
    }
    return out;
}

// The module's columns, without the checks of init: a row it cannot read
// stands among the others.
void fill(const vtest::TestDb &db)
{
    db.exec("CREATE TABLE CMP(CONCEPTO TEXT PRIMARY KEY, CPTO_I TEXT NOT NULL DEFAULT '');"
            "CREATE TABLE LIB(EMPLEADO TEXT NOT NULL, N_PRESTAMO TEXT NOT NULL, FECHA DATE NOT NULL, "
            "VALOR DOUBLE PRECISION NOT NULL, MARCA TEXT NOT NULL DEFAULT '');"
            "CREATE INDEX LIB_PAYMENTS ON LIB(EMPLEADO, N_PRESTAMO, FECHA) INCLUDE (VALOR, MARCA)");
    vtest::add_payments_of(db, {"E1", "E2", "e1", "O'Brien", "", "a;b", "--x", "?", "N\u00fa\u00f1ez", "E1 ", "$1",
                                "\\'"});
    db.add_payment("E1", "LBAD", "2024-01-01", 7, "S");
    db.exec("INSERT INTO LIB VALUES ('E1', 'LBAD', '2024-02-01', 'NaN', 'S')");
    db.add_payment("E1", "L'1", "2024-05-05", 99, "S");
}

std::unique_ptr<dalvora::Backend> open_keeping(const vtest::TestDb &db, size_t templates)
{
    std::string message;
    auto b = dalvora::open_postgres_keeping(db.target, message, templates);
    EXPECT_TRUE(b) << message;
    return b;
}

void require_server()
{
    if (!vtest::pg_server_uri()) {
        if (vtest::pg_required()) FAIL() << vtest::pg_absent_message();
        GTEST_SKIP() << vtest::pg_absent_message();
    }
}

class PgStatements : public ::testing::Test {
protected:
    std::unique_ptr<vtest::TestDb> db;
    std::unique_ptr<dalvora::Backend> plain, cached;

    void SetUp() override
    {
        require_server();
        if (IsSkipped() || HasFailure()) return;
        db = std::make_unique<vtest::TestDb>(vtest::Kind::postgres, false);
        fill(*db);
        plain = open_keeping(*db, 0);
        cached = open_keeping(*db, 16);
    }
};

// Texts of every odd kind: each is run as it stands and through templates,
// first, again, and after a text of the same shape with other values.
const std::vector<std::string> odd_texts = vtest::after_module_texts({
    // Then values that need care in this dialect.
    "SELECT * FROM LIB  WHERE  LIB.EMPLEADO = '$1' AND  LIB.N_PRESTAMO = 'L1' ORDER BY LIB.FECHA",
    "SELECT * FROM LIB  WHERE  LIB.EMPLEADO = '\\''' AND  LIB.N_PRESTAMO = 'L1' ORDER BY LIB.FECHA",
    "SELECT * FROM LIB  WHERE  LIB.EMPLEADO = 'N\xc3\xba\xc3\xb1" "ez' AND  LIB.N_PRESTAMO = 'L1' ORDER BY LIB.FECHA",
    "SELECT * FROM LIB  WHERE  LIB.EMPLEADO = 'E1' AND  LIB.N_PRESTAMO = 'L''1' ORDER BY LIB.FECHA",
    "SELECT * FROM LIB  WHERE  LIB.EMPLEADO = 'E1' AND  LIB.N_PRESTAMO = 'LBAD' ORDER BY LIB.FECHA",
    "SELECT * FROM LIB  WHERE  LIB.EMPLEADO = 'E1' AND  LIB.N_PRESTAMO = 'L1' ORDER BY LIB.FECHA   ",
    "select * from lib  where  lib.empleado = 'E1' and  lib.n_prestamo = 'L1' order by lib.fecha",
    "SELECT * FROM LIB\tWHERE\nEMPLEADO = 'E1'\r\nORDER BY FECHA",
    // Comments and semicolons.
    "SELECT * FROM LIB -- WHERE EMPLEADO = 'E1'\n WHERE EMPLEADO = 'E2' ORDER BY FECHA",
    "SELECT * FROM LIB /* 'E1' /* nested */ */ WHERE EMPLEADO = 'E2' ORDER BY FECHA",
    "SELECT * FROM LIB WHERE EMPLEADO = 'E1' ORDER BY FECHA;",
    "SELECT * FROM LIB WHERE EMPLEADO = 'E1' ORDER BY FECHA; SELECT * FROM LIB WHERE EMPLEADO = 'E2'",
    "-- only a comment 'x'",
    "   ",
    // Quoted names.
    "SELECT EMPLEADO AS \"it's\", * FROM LIB WHERE EMPLEADO = 'E1' ORDER BY FECHA",
    "SELECT \"empleado\", \"n_prestamo\", \"fecha\", \"valor\", \"marca\" FROM LIB WHERE \"empleado\" = 'E1' "
    "ORDER BY \"fecha\"",
    "SELECT * FROM LIB WHERE EMPLEADO = \"E1\" ORDER BY FECHA",
    // Literals in the select list, as values of LIB's fields.
    "SELECT 'S' AS MARCA, EMPLEADO, N_PRESTAMO, FECHA, VALOR FROM LIB WHERE EMPLEADO = 'E1' ORDER BY FECHA",
    "SELECT *, 'x' FROM LIB WHERE EMPLEADO = 'E1' ORDER BY FECHA",
    "SELECT '5' AS VALOR, '2024-02-29' AS FECHA, '' AS MARCA, 'E9' AS EMPLEADO, 'L9' AS N_PRESTAMO",
    "SELECT CASE WHEN VALOR > 1500 THEN 'S' ELSE '' END AS MARCA, EMPLEADO, N_PRESTAMO, FECHA, VALOR FROM LIB "
    "WHERE N_PRESTAMO = 'L1' ORDER BY FECHA, VALOR",
    // The server's own forms of literals.
    "SELECT * FROM LIB WHERE EMPLEADO = E'E\\x31' ORDER BY FECHA",
    "SELECT * FROM LIB WHERE EMPLEADO = U&'E\\0031' ORDER BY FECHA",
    "SELECT * FROM LIB WHERE EMPLEADO = 'E'\n'1' ORDER BY FECHA",
    "SELECT * FROM LIB WHERE EMPLEADO = $$E1$$ ORDER BY FECHA",
    "SELECT * FROM LIB WHERE EMPLEADO = $q$E1$q$ ORDER BY FECHA",
    "SELECT * FROM LIB WHERE EMPLEADO = 'E1'::text ORDER BY FECHA",
    "SELECT * FROM LIB WHERE EMPLEADO = CAST('E1' AS TEXT) AND FECHA > DATE '2024-01-01' ORDER BY FECHA",
    "SELECT * FROM LIB WHERE EMPLEADO = 'E1' AND FECHA > '2024-01-01' ORDER BY FECHA",
    // Values whose meaning depends on where they stand.
    "SELECT * FROM LIB WHERE VALOR > '2000' ORDER BY EMPLEADO, FECHA, VALOR",
    "SELECT * FROM LIB WHERE FECHA BETWEEN '2024-02-01' AND '2024-03-31' ORDER BY EMPLEADO, FECHA, N_PRESTAMO",
    "SELECT * FROM LIB WHERE EMPLEADO LIKE 'E%' ORDER BY EMPLEADO, FECHA, N_PRESTAMO",
    "SELECT * FROM LIB WHERE EMPLEADO IN ('E1', 'E2', 'O''Brien') ORDER BY EMPLEADO, FECHA, N_PRESTAMO",
    "SELECT * FROM LIB WHERE EMPLEADO = ANY('{E1,E2}') ORDER BY EMPLEADO, FECHA, N_PRESTAMO",
    "SELECT * FROM LIB WHERE EMPLEADO = 'e1' COLLATE \"C\" ORDER BY FECHA, N_PRESTAMO",
    "SELECT * FROM LIB WHERE EMPLEADO = 'E1' ORDER BY 'x', FECHA",
    "SELECT EMPLEADO FROM LIB WHERE EMPLEADO = 'E1' GROUP BY 'x', EMPLEADO",
    "SELECT * FROM LIB WHERE EMPLEADO = 'E1' ORDER BY FECHA, N_PRESTAMO LIMIT '2'",
    "SELECT * FROM LIB WHERE EMPLEADO = 'E1' ORDER BY FECHA LIMIT 'two'",
    "SELECT * FROM LIB WHERE EMPLEADO = 'E1' AND VALOR = CAST('1000' AS FLOAT8) ORDER BY FECHA",
    "SELECT * FROM LIB WHERE EMPLEADO = 'E1' AND VALOR = CAST('abc' AS FLOAT8) ORDER BY FECHA",
    "SELECT * FROM LIB WHERE EMPLEADO='E1'AND N_PRESTAMO='L1' ORDER BY FECHA",
    "SELECT * FROM LIB WHERE EMPLEADO = 'E1' UNION ALL SELECT * FROM LIB WHERE EMPLEADO = 'O''Brien' ORDER BY 3, 2, 1",
    "SELECT EMPLEADO, count(*) AS VALOR FROM LIB WHERE N_PRESTAMO = 'L1' GROUP BY EMPLEADO ORDER BY EMPLEADO",
    "SELECT * FROM LIB WHERE EMPLEADO = 'E1' AND length('abc') = 3 ORDER BY FECHA, N_PRESTAMO",
    "SELECT * FROM LIB WHERE EMPLEADO = 'E1' AND 'x' = 'x' ORDER BY FECHA, N_PRESTAMO",
    // Parameters of the text's own.
    "SELECT * FROM LIB WHERE EMPLEADO = $1 ORDER BY FECHA",
    // Failures, while preparing and while running.
    "SELECT * FROM LIB WHERE EMPLEADO = 'E1",
    "SELEKT * FROM LIB WHERE EMPLEADO = 'E1'",
    "SELECT * FROM NOPE WHERE EMPLEADO = 'E1'",
    "SELECT * FROM LIB WHERE EMPLEADO = 'E1' AND NOPE = 'x'",
    "SELECT * FROM LIB WHERE EMPLEADO = 'E1' AND VALOR / 0 > 1",
    "SELECT * FROM LIB WHERE EMPLEADO = 'E1' AND 'not json'::json IS NOT NULL",
    "SELECT * FROM LIB WHERE EMPLEADO = 'E1' AND CAST('not json' AS json) IS NOT NULL",
    "DELETE FROM LIB WHERE EMPLEADO = 'E1'",
});

// The tests every back-end's templates pass (template_suite.cpp), with the
// texts and values of this dialect.
vtest::TemplateBackend postgres_templates()
{
    vtest::TemplateBackend b;
    b.name = "PostgreSQL";
    b.require = require_server;
    b.make = [] {
        auto held = std::make_shared<vtest::TestDb>(vtest::Kind::postgres, false);
        fill(*held);
        vtest::TemplateDb t;
        t.exec = [h = held.get()](const std::string &sql) { h->exec(sql); };
        t.open = [h = held.get()](size_t templates) { return open_keeping(*h, templates); };
        t.held = held;
        return t;
    };
    b.odd_texts = odd_texts;
    b.employees = {"E1", "", "'", "''", "O'Brien", "E1 ", " E1", "e1", "a;b", "?", "--x", "$1", "\\'",
                   "N\u00fa\u00f1ez", std::string(20, '\''), "E2"};
    b.shape_step = 7;
    b.changed_text = odd_texts[0];
    b.runs_before_change = 7;  // past a generic plan
    b.rewrite_lib = "CREATE TABLE LIB2(VALOR FLOAT8, FECHA DATE, EMPLEADO TEXT, N_PRESTAMO TEXT, MARCA TEXT, NOTA TEXT);"
                    "INSERT INTO LIB2 SELECT VALOR * 2, FECHA, EMPLEADO, N_PRESTAMO, MARCA, 'n' FROM LIB;"
                    "DROP TABLE LIB; ALTER TABLE LIB2 RENAME TO LIB;";
    b.no_lib_message = "";
    return b;
}

INSTANTIATE_TEST_SUITE_P(PostgreSQL, StatementTemplates, ::testing::Values(postgres_templates()),
                         [](const auto &p) { return std::string(p.param.name); });

// A sanity check on the fixture, and on the texts above: the module's text
// finds the rows, and runs through its template on the server.
TEST_F(PgStatements, TheModulesTextRunsThroughItsTemplate)
{
    Outcome o = run(*cached, odd_texts[0]);
    ASSERT_TRUE(o.ok) << o.message;
    EXPECT_EQ(o.rows.size(), 3u);
    EXPECT_EQ(run(*cached, odd_texts[1]).rows.size(), 3u);
    EXPECT_EQ(run(*cached, odd_texts[9]).rows.size(), 1u);
    Outcome bad = run(*cached, odd_texts[10]);
    EXPECT_FALSE(bad.ok);
    EXPECT_EQ(bad.message, "the scheduled payment of employee \"E1\", loan \"LBAD\" dated 2024-02-01 cannot be read: "
                           "VALOR holds the real NaN, which is not a finite number");
    // Seen in a batch, whose transaction stays open: a call on its own ends
    // its transaction of its own after the statement.
    cached->begin_batch();
    EXPECT_EQ(run(*cached, odd_texts[0]).rows.size(), 3u);
    plain.reset();
    EXPECT_EQ(last_statements(*db), std::vector<std::string>{"SELECT * FROM LIB  WHERE  LIB.EMPLEADO = $1 AND  "
                                                              "LIB.N_PRESTAMO = $2 ORDER BY LIB.FECHA"});
}

TEST(ModuleStatement, IsToldFromEveryOtherText)
{
    const struct {
        const char *sql;
        bool module;
        const char *empleado, *n_prestamo;
    } cases[] = {
        {"SELECT * FROM LIB  WHERE  LIB.EMPLEADO = 'E1' AND  LIB.N_PRESTAMO = 'L1' ORDER BY LIB.FECHA", true, "E1", "L1"},
        {"SELECT * FROM LIB  WHERE  LIB.EMPLEADO = 'O''B' AND  LIB.N_PRESTAMO = '''' ORDER BY LIB.FECHA", true, "O'B",
         "'"},
        {"SELECT * FROM LIB  WHERE  LIB.EMPLEADO = '' AND  LIB.N_PRESTAMO = '' ORDER BY LIB.FECHA", true, "", ""},
        {"SELECT * FROM LIB  WHERE  LIB.EMPLEADO = 'a'' AND  LIB.N_PRESTAMO = ''' AND  LIB.N_PRESTAMO = 'x' ORDER BY "
         "LIB.FECHA",
         true, "a' AND  LIB.N_PRESTAMO = '", "x"},
        {"SELECT * FROM LIB  WHERE  LIB.EMPLEADO = 'E1' AND  LIB.N_PRESTAMO = 'L1' ORDER BY LIB.FECHA ", false, "", ""},
        {"SELECT * FROM LIB WHERE  LIB.EMPLEADO = 'E1' AND  LIB.N_PRESTAMO = 'L1' ORDER BY LIB.FECHA", false, "", ""},
        {"select * from lib  where  lib.empleado = 'E1' and  lib.n_prestamo = 'L1' order by lib.fecha", false, "", ""},
        {"SELECT * FROM LIB  WHERE  LIB.EMPLEADO = 'E1' AND  LIB.N_PRESTAMO = 'L1' ORDER BY LIB.FECHA; DELETE FROM LIB",
         false, "", ""},
        {"SELECT * FROM LIB  WHERE  LIB.EMPLEADO = 'E1' AND  LIB.N_PRESTAMO = 'L1' ORDER BY LIB.FECHA DESC", false, "",
         ""},
        {"SELECT * FROM LIB  WHERE  LIB.EMPLEADO = E'E1' AND  LIB.N_PRESTAMO = 'L1' ORDER BY LIB.FECHA", false, "", ""},
        {"SELECT * FROM LIB  WHERE  LIB.EMPLEADO = 'E1' AND  LIB.N_PRESTAMO = 'L1 ORDER BY LIB.FECHA", false, "", ""},
        {"SELECT * FROM LIB  WHERE  LIB.EMPLEADO = 'E1' OR  LIB.N_PRESTAMO = 'L1' ORDER BY LIB.FECHA", false, "", ""},
        {"", false, "", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.sql);
        std::string e = "-", l = "-";
        ASSERT_EQ(dalvora::module_statement_loan(c.sql, e, l), c.module);
        if (!c.module) continue;
        EXPECT_EQ(e, c.empleado);
        EXPECT_EQ(l, c.n_prestamo);
    }
}

}  // namespace
