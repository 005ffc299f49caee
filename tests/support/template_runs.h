// A statement text run through a back-end's templates against the same text
// run as it stands: what a run gave, and the checks the templates of every
// back-end must pass, for the template tests of each.
#ifndef VELTRO_TESTS_TEMPLATE_RUNS_H
#define VELTRO_TESTS_TEMPLATE_RUNS_H

#include <initializer_list>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <veltro/records.h>

#include "host/dalvora/backend.h"
#include "host/dalvora/statement_template.h"

namespace vtest {

struct Outcome {
    bool ok = false;
    std::string message;
    std::vector<std::string> rows;  // LIB:RECORD as filled, byte for byte
    int last = 0;                   // what ended the rows: 0 no more, -1 failed
    bool operator==(const Outcome &) const = default;
};

inline void PrintTo(const Outcome &o, std::ostream *os)
{
    *os << (o.ok ? "ok" : "failed") << ", " << o.rows.size() << " rows, \"" << o.message << "\"";
}

inline Outcome run(dalvora::Backend &b, const std::string &sql)
{
    Outcome o;
    o.ok = b.query(sql);
    if (!o.ok) {
        o.message = b.message();
        return o;
    }
    unsigned char lib[VR_LIB_SIZE];
    int r;
    while ((r = b.next(lib)) == 1) o.rows.emplace_back(reinterpret_cast<const char *>(lib), sizeof lib);
    o.last = r;
    if (r < 0) o.message = b.message();
    return o;
}

// The rows the template tests of both back-ends read: for each of `people`
// three payments on loan L1, the second without a mark, and three of
// negative amounts on L2, dated apart from one person to the next. `db` is a
// database of the tests' own with add_payment (vtest::PayrollDb, TestDb).
template <typename Db>
void add_payments_of(const Db &db, const std::vector<std::string> &people)
{
    int k = 0;
    for (const std::string &p : people) {
        for (int m = 1; m <= 3; ++m) {
            const std::string fecha = "2024-0" + std::to_string(m) + "-1" + std::to_string(k % 10);
            db.add_payment(p, "L1", fecha, 1000.0 * m + k, m == 2 ? "" : "S");
            db.add_payment(p, "L2", fecha, -5.0 * m, "S");
        }
        ++k;
    }
}

// The same shape of statement with other values: the text with its
// literals replaced by 'E2' and 'O''Brien' in turn, or "SELECT 1" when it
// gives no template. Run between two runs of a text, it shows that a
// template kept from the first serves the second.
inline std::string sibling_statement(const std::string &sql)
{
    dalvora::StatementTemplate t;
    if (!dalvora::make_template(sql, t)) return "SELECT 1";
    std::string s;
    std::size_t k = 0;
    for (char c : t.text) {
        if (c == '?')
            s += k++ % 2 ? "'O''Brien'" : "'E2'";
        else
            s += c;
    }
    return s;
}

// The text through templates gives what it gives as it stands: first,
// again, after its sibling, and once more.
// The statement texts of every odd kind that both back-ends run alike, as
// they stand and through templates, followed by a back-end's own `more`.
inline std::vector<std::string> after_module_texts(std::initializer_list<const char *> more)
{
    std::vector<std::string> texts = {
        // The module's own text, with values that need care.
        "SELECT * FROM LIB  WHERE  LIB.EMPLEADO = 'E1' AND  LIB.N_PRESTAMO = 'L1' ORDER BY LIB.FECHA",
        "SELECT * FROM LIB  WHERE  LIB.EMPLEADO = 'O''Brien' AND  LIB.N_PRESTAMO = 'L1' ORDER BY LIB.FECHA",
        "SELECT * FROM LIB  WHERE  LIB.EMPLEADO = '' AND  LIB.N_PRESTAMO = 'L1' ORDER BY LIB.FECHA",
        "SELECT * FROM LIB  WHERE  LIB.EMPLEADO = 'E1 ' AND  LIB.N_PRESTAMO = 'L1' ORDER BY LIB.FECHA",
        "SELECT * FROM LIB  WHERE  LIB.EMPLEADO = 'a;b' AND  LIB.N_PRESTAMO = 'L1' ORDER BY LIB.FECHA",
        "SELECT * FROM LIB  WHERE  LIB.EMPLEADO = '--x' AND  LIB.N_PRESTAMO = 'L1' ORDER BY LIB.FECHA",
    };
    texts.insert(texts.end(), more.begin(), more.end());
    return texts;
}

inline void expect_same_through_templates(dalvora::Backend &plain, dalvora::Backend &cached, const std::string &sql)
{
    SCOPED_TRACE(sql);
    const Outcome want = run(plain, sql);
    EXPECT_EQ(run(cached, sql), want);
    EXPECT_EQ(run(cached, sql), want);
    EXPECT_EQ(run(cached, sibling_statement(sql)), run(plain, sibling_statement(sql)));
    EXPECT_EQ(run(cached, sql), want);
}

// The module's own text for each of `employees` with each of the loans L1,
// L2 and L'1, through one template and as it stands.
inline void expect_many_values_alike(dalvora::Backend &plain, dalvora::Backend &cached,
                                     const std::vector<std::string> &employees)
{
    auto literal = [](const std::string &v) {
        std::string r = "'";
        for (char c : v) r += c == '\'' ? std::string("''") : std::string(1, c);
        return r + "'";
    };
    for (const std::string &e : employees) {
        for (const std::string &l : {std::string("L1"), std::string("L2"), std::string("L'1")}) {
            const std::string sql = "SELECT * FROM LIB  WHERE  LIB.EMPLEADO = " + literal(e) +
                                    " AND  LIB.N_PRESTAMO = " + literal(l) + " ORDER BY LIB.FECHA";
            SCOPED_TRACE(sql);
            EXPECT_EQ(run(cached, sql), run(plain, sql));
        }
    }
}

// A statement whose rows were left unread gives nothing of them to the next.
inline void expect_unread_rows_dropped(dalvora::Backend &plain, dalvora::Backend &cached, const std::string &sql)
{
    ASSERT_TRUE(cached.query(sql));
    unsigned char lib[VR_LIB_SIZE];
    ASSERT_EQ(cached.next(lib), 1);
    EXPECT_EQ(run(cached, sql), run(plain, sql));
}

}  // namespace vtest

#endif
