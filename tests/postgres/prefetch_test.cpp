// Batches on PostgreSQL, and the loans a host announces for them: a call
// answered from what was read ahead gives what its own statement gives, in
// the batch's one state of the database; what cannot be read ahead is read
// as usual.
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <veltro/dalvora.h>
#include <veltro/runtime.h>
#include <veltro/veltro.h>

#include "file_layer.h"
#include "test_db.h"

namespace {

using vtest::Kind;
using vtest::lib_statement;

using Outcome = vtest::LibRows;

Outcome run(const std::string &sql) { return vtest::run_on_lib(sql); }

// The concept's get as one text: its error, the database's words, CPTO_I.
std::string get_concept(const char *code)
{
    const vtest::ConceptGot g = vtest::get_concept(code);
    return g.error + "|" + g.backend + "|" + g.cpto_i;
}

struct Loan {
    std::string empleado, n_prestamo, concepto = "P01";
};

void announce(const std::vector<Loan> &loans)
{
    std::vector<dalvora_loan_key> keys;
    for (const Loan &l : loans) keys.push_back({l.empleado.c_str(), l.n_prestamo.c_str(), l.concepto.c_str()});
    dalvora_prefetch(keys.data(), keys.size());
}

// The statement the library's session on the database ran last, as the
// server shows it.
std::string last_statement(const vtest::TestDb &db)
{
    return vtest::pg_exec(db.server_uri,
                          "SELECT query FROM pg_stat_activity WHERE datname = $1 AND application_name = 'veltro'",
                          {db.name});
}

class Prefetch : public ::testing::Test {
protected:
    void TearDown() override
    {
        dalvora_close();
        ::unsetenv("VELTRO_BUSY_TIMEOUT_MS");
    }
};

#define VTEST_PG(var, with_schema) VTEST_DB(var, Kind::postgres, with_schema)

const char *const people[] = {"E1", "E2", "e1", "O'Brien", "", "a;b", "E1 ", "$1", "\\'", "N\u00fa\u00f1ez"};

void fill(const vtest::TestDb &db)
{
    db.add_concept("P01", "MSP:TipInt=N");
    db.add_concept("PB  ", "MSP:TipInt=A;MSP:NPer=12");
    int k = 0;
    for (const char *p : people) {
        for (int m = 1; m <= 3; ++m) {
            const std::string fecha = "2024-0" + std::to_string(m) + "-1" + std::to_string(k % 10);
            db.add_payment(p, "L1", fecha, 1000.0 * m + k, m == 2 ? "" : "S");
            db.add_payment(p, "L'2", fecha, -5.0 * m, "S");
        }
        ++k;
    }
}

std::vector<Loan> every_loan()
{
    std::vector<Loan> loans;
    for (const char *p : people)
        for (const char *l : {"L1", "L'2", "NONE"}) loans.push_back({p, l});
    return loans;
}

TEST_F(Prefetch, AnnouncedLoansGiveTheRowsOfTheirStatements)
{
    VTEST_PG(db, true);
    fill(db);
    ASSERT_EQ(dalvora_open_database(db.target.c_str()), DALVORA_OK) << dalvora_message();
    const std::vector<Loan> loans = every_loan();
    std::vector<Outcome> alone;
    for (const Loan &l : loans) alone.push_back(run(lib_statement(l.empleado, l.n_prestamo)));
    const std::string alone_p01 = get_concept("P01"), alone_pb = get_concept("PB");
    ASSERT_EQ(alone_pb, "||MSP:TipInt=A;MSP:NPer=12");

    std::string before = last_statement(db);
    announce(loans);  // outside a batch: nothing is read
    EXPECT_EQ(last_statement(db), before);
    dalvora_begin_batch();
    before = last_statement(db);
    const dalvora_loan_key odd[] = {{nullptr, "L1", "P01"}, {"E1", nullptr, "P01"}, {"E1", "L1", nullptr}};
    dalvora_prefetch(odd, 3);  // keys with a text missing are passed over
    dalvora_prefetch(nullptr, 3);
    EXPECT_EQ(last_statement(db), before);
    std::vector<Loan> announced(loans.begin(), loans.end() - 4);
    announced.push_back({"E1", "L1", "PB  "});
    announce(announced);
    const std::string read_ahead = last_statement(db);
    EXPECT_NE(read_ahead, before);
    EXPECT_EQ(get_concept("P01"), alone_p01);
    EXPECT_EQ(get_concept("PB"), alone_pb);
    for (size_t i = 0; i < loans.size() - 4; ++i) {
        SCOPED_TRACE(lib_statement(loans[i].empleado, loans[i].n_prestamo));
        EXPECT_EQ(run(lib_statement(loans[i].empleado, loans[i].n_prestamo)), alone[i]);
    }
    // Answered from what was read ahead: nothing more ran on the server.
    EXPECT_EQ(last_statement(db), read_ahead);
    for (size_t i = loans.size() - 4; i < loans.size(); ++i) {
        SCOPED_TRACE(lib_statement(loans[i].empleado, loans[i].n_prestamo));
        EXPECT_EQ(run(lib_statement(loans[i].empleado, loans[i].n_prestamo)), alone[i]);
    }
    EXPECT_NE(last_statement(db), read_ahead);
    // Any other text runs as usual, also for an announced loan.
    const std::string other = "SELECT * FROM LIB  WHERE  LIB.EMPLEADO = 'E1' AND  LIB.N_PRESTAMO = 'L1' ORDER BY "
                              "LIB.FECHA DESC";
    EXPECT_EQ(run(other).rows.size(), 3u);
    EXPECT_EQ(last_statement(db), "SELECT * FROM LIB  WHERE  LIB.EMPLEADO = $1 AND  LIB.N_PRESTAMO = $2 ORDER BY "
                                  "LIB.FECHA DESC");
    dalvora_end_batch();
}

// Inside a batch every read sees the database as the batch found it: what
// was read ahead, what is read as usual, and the concepts.
TEST_F(Prefetch, ABatchReadsOneStateOfTheDatabase)
{
    VTEST_PG(db, true);
    fill(db);
    ASSERT_EQ(dalvora_open_database(db.target.c_str()), DALVORA_OK) << dalvora_message();
    dalvora_begin_batch();
    announce({{"E1", "L1"}});
    EXPECT_EQ(run(lib_statement("E2", "L1")).rows.size(), 3u);
    db.add_payment("E1", "L1", "2025-01-01", 1);
    db.add_payment("E2", "L1", "2025-01-01", 1);
    db.exec("UPDATE CMP SET CPTO_I = 'changed' WHERE CONCEPTO = 'P01'");
    EXPECT_EQ(run(lib_statement("E1", "L1")).rows.size(), 3u);
    EXPECT_EQ(run(lib_statement("E2", "L1")).rows.size(), 3u);
    EXPECT_EQ(get_concept("P01"), "||MSP:TipInt=N");
    dalvora_end_batch();
    dalvora_end_batch();  // a second end does nothing
    EXPECT_EQ(run(lib_statement("E1", "L1")).rows.size(), 4u);
    EXPECT_EQ(get_concept("P01"), "||changed");
    dalvora_begin_batch();
    dalvora_begin_batch();  // nor does a second begin
    announce({{"E1", "L1"}, {"E2", "L1"}});
    EXPECT_EQ(run(lib_statement("E1", "L1")).rows.size(), 4u);
    EXPECT_EQ(run(lib_statement("E2", "L1")).rows.size(), 4u);
    // A statement that fails ends the batch's transaction on the server: the
    // next one reads a newer state, and nothing read in the old one answers
    // it, neither the loans read ahead nor the concepts.
    db.add_payment("E1", "L1", "2025-02-01", 1);
    db.exec("UPDATE CMP SET CPTO_I = 'changed again' WHERE CONCEPTO = 'P01'");
    EXPECT_EQ(get_concept("P01"), "||changed");
    EXPECT_EQ(run("SELECT * FROM NOPE").backend, "ERROR:  relation \"nope\" does not exist at character 15");
    EXPECT_EQ(run(lib_statement("E1", "L1")).rows.size(), 5u);
    EXPECT_EQ(get_concept("P01"), "||changed again");
    dalvora_end_batch();
}

// The module's own call in a batch: the statement it writes is the one the
// loans read ahead answer, so the call runs nothing more on the server and
// quotes what it quotes alone. Were the text the module writes and the one
// the data library looks for to differ by a blank, every call would go to
// the server again and only this would show it.
TEST_F(Prefetch, TheModulesCallIsAnsweredFromTheReadAhead)
{
    VTEST_PG(db, true);
    fill(db);
    ASSERT_EQ(dalvora_open_database(db.target.c_str()), DALVORA_OK) << dalvora_message();
    vtest::Loan loan;
    loan.empleado = "O'Brien";
    loan.n_prestamo = "L1";
    vtest::fill_msp(loan);
    VELTRO();
    const double alone = vtest::msp_cuota();
    ASSERT_GT(alone, 0);
    // Seen in a batch without an announcement, whose transaction stays open
    // until it ends: a call outside a batch ends a transaction of its own
    // after its statement.
    dalvora_begin_batch();
    vtest::fill_msp(loan);
    VELTRO();
    EXPECT_EQ(vtest::msp_cuota(), alone);
    EXPECT_EQ(last_statement(db), "SELECT * FROM LIB  WHERE  LIB.EMPLEADO = $1 AND  LIB.N_PRESTAMO = $2 ORDER BY "
                                  "LIB.FECHA");
    dalvora_end_batch();

    dalvora_begin_batch();
    announce({{"O'Brien", "L1"}});
    const std::string read_ahead = last_statement(db);
    vtest::fill_msp(loan);
    VELTRO();
    EXPECT_EQ(vtest::msp_cuota(), alone);
    EXPECT_EQ(last_statement(db), read_ahead);
    // A loan not announced is read on the server, within the same batch.
    loan.empleado = "E2";
    vtest::fill_msp(loan);
    VELTRO();
    EXPECT_NE(last_statement(db), read_ahead);
    dalvora_end_batch();
}

// A loan whose rows cannot be read fails its own call, read ahead or not; a
// statement that fails on the server fails alone, and the batch goes on.
TEST_F(Prefetch, AFailureFailsOnlyItsOwnCall)
{
    VTEST_PG(db, false);
    db.exec("CREATE TABLE CMP(CONCEPTO TEXT PRIMARY KEY, CPTO_I TEXT);"
            "CREATE TABLE LIB(EMPLEADO TEXT, N_PRESTAMO TEXT, FECHA DATE, VALOR FLOAT8, MARCA TEXT)");
    fill(db);
    db.exec("INSERT INTO LIB VALUES ('E1', 'LBAD', '2024-01-01', 1, 'S'), ('E1', 'LBAD', '2024-02-01', 'NaN', 'S')");
    ASSERT_EQ(dalvora_open_database(db.target.c_str()), DALVORA_OK) << dalvora_message();
    const std::string bad = "the scheduled payment of employee \"E1\", loan \"LBAD\" dated 2024-02-01 cannot be read: "
                            "VALOR holds the real NaN, which is not a finite number";
    for (bool ahead : {false, true}) {
        SCOPED_TRACE(ahead ? "read ahead" : "read as usual");
        dalvora_begin_batch();
        if (ahead) announce({{"E1", "L1"}, {"E1", "LBAD"}, {"E2", "L1"}, {"E2", "L'2"}});
        EXPECT_EQ(run(lib_statement("E1", "L1")).rows.size(), 3u);
        Outcome o = run(lib_statement("E1", "LBAD"));
        EXPECT_EQ(o.error, "SQL statement failed");
        EXPECT_EQ(o.backend, bad);
        EXPECT_TRUE(o.rows.empty());
        EXPECT_EQ(run(lib_statement("E2", "L1")).rows.size(), 3u);
        o = run("SELECT * FROM NOPE");
        EXPECT_EQ(o.backend, "ERROR:  relation \"nope\" does not exist at character 15");
        EXPECT_EQ(run(lib_statement("E2", "L'2")).rows.size(), 3u);
        EXPECT_EQ(get_concept("P01"), "||MSP:TipInt=N");
        dalvora_end_batch();
    }
}

// Where the loans cannot be read ahead as their statements would read them,
// or the reading fails, each call reads its own.
TEST_F(Prefetch, WhatCannotBeReadAheadIsReadAsUsual)
{
    const struct {
        const char *what, *schema;
        std::vector<Loan> announced;
        std::vector<Loan> asked;
        std::vector<std::string> backend;
        std::vector<size_t> rows;
    } cases[] = {
        {"loan numbers of fixed width, whose trailing blanks do not count",
         "CREATE TABLE LIB(EMPLEADO TEXT, N_PRESTAMO CHAR(6), FECHA DATE, VALOR FLOAT8, MARCA TEXT);"
         "INSERT INTO LIB VALUES ('E1', 'L1', '2024-01-01', 1, 'S'), ('E1', 'L1  ', '2024-02-01', 2, 'S')",
         {{"E1", "L1 "}, {"E1", "L1"}},
         {{"E1", "L1 "}, {"E1", "L1"}},
         {"", ""},
         {2, 2}},
        {"rows of one employee that the server cannot give",
         "CREATE TABLE LIB_ROWS(EMPLEADO TEXT, N_PRESTAMO TEXT, FECHA DATE, VALOR FLOAT8, MARCA TEXT);"
         "INSERT INTO LIB_ROWS VALUES ('E1', 'L1', '2024-01-01', 1, 'S'), ('BOOM', 'L1', '2024-01-01', 1, 'S');"
         "CREATE VIEW LIB AS SELECT EMPLEADO, N_PRESTAMO, FECHA, VALOR / CASE WHEN EMPLEADO = 'BOOM' THEN 0 ELSE 1 "
         "END AS VALOR, MARCA FROM LIB_ROWS",
         {{"E1", "L1"}, {"BOOM", "L1"}},
         {{"E1", "L1"}, {"BOOM", "L1"}, {"E1", "L1"}},
         {"", "ERROR:  division by zero", ""},
         {1, 0, 1}},
        {"a loan number that is not UTF-8",
         "CREATE TABLE LIB(EMPLEADO TEXT, N_PRESTAMO TEXT, FECHA DATE, VALOR FLOAT8, MARCA TEXT);"
         "INSERT INTO LIB VALUES ('E1', 'L1', '2024-01-01', 1, 'S')",
         {{"E1", "L1"}, {"E1", "L\xf1"}},
         {{"E1", "L1"}, {"E1", "L\xf1"}},
         {"", "ERROR:  invalid byte sequence for encoding \"UTF8\": 0xf1 0x27 0x20 0x4f"},
         {1, 0}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        VTEST_PG(db, false);
        db.exec(std::string("CREATE TABLE CMP(CONCEPTO TEXT PRIMARY KEY, CPTO_I TEXT);") + c.schema);
        ASSERT_EQ(dalvora_open_database(db.target.c_str()), DALVORA_OK) << dalvora_message();
        dalvora_begin_batch();
        announce(c.announced);
        for (size_t i = 0; i < c.asked.size(); ++i) {
            Outcome o = run(lib_statement(c.asked[i].empleado, c.asked[i].n_prestamo));
            EXPECT_EQ(o.backend, c.backend[i]) << i;
            EXPECT_EQ(o.rows.size(), c.rows[i]) << i;
        }
        dalvora_end_batch();
        dalvora_close();
    }
}

// A lock held on LIB past the wait: the batch's lock of its tables and the
// read ahead give up within it, and each call's statement fails with the
// server's words, within it too.
TEST_F(Prefetch, ALockFailsTheBatchsCallsWithinTheWait)
{
    VTEST_PG(db, true);
    fill(db);
    ::setenv("VELTRO_BUSY_TIMEOUT_MS", "50", 1);
    ASSERT_EQ(dalvora_open_database(db.target.c_str()), DALVORA_OK) << dalvora_message();
    vtest::PgSession writer(db.target);
    writer.exec("BEGIN; LOCK TABLE LIB IN ACCESS EXCLUSIVE MODE");
    dalvora_begin_batch();
    announce({{"E1", "L1"}, {"E2", "L1"}});
    for (const char *e : {"E1", "E2"}) {
        EXPECT_EQ(get_concept("P01"), "||MSP:TipInt=N");
        Outcome o = run(lib_statement(e, "L1"));
        EXPECT_EQ(o.error, "SQL statement failed");
        EXPECT_EQ(o.backend, "ERROR:  canceling statement due to lock timeout at character 15");
    }
    // The batch could not lock its tables: its calls read on their own, and
    // do once the lock is gone.
    writer.exec("ROLLBACK");
    EXPECT_EQ(run(lib_statement("E1", "L1")).rows.size(), 3u);
    dalvora_end_batch();
    dalvora_begin_batch();
    announce({{"E1", "L1"}, {"E2", "L1"}});
    EXPECT_EQ(run(lib_statement("E1", "L1")).rows.size(), 3u);
    dalvora_end_batch();
}

// ---- Random batches on both back-ends ----

std::string stop_message;
void keep_stop(const char *message, void *) { stop_message = message; }

struct Quote {
    double cuota, tasa;
    std::string stop;
    bool operator==(const Quote &o) const
    {
        return std::memcmp(&cuota, &o.cuota, sizeof cuota) == 0 && std::memcmp(&tasa, &o.tasa, sizeof tasa) == 0 &&
               stop == o.stop;
    }
};

void PrintTo(const Quote &q, std::ostream *os) { *os << q.cuota << " " << q.tasa << " \"" << q.stop << "\""; }

// Loans, scheduled payments and concepts made up at random, the same on
// SQLite and on PostgreSQL; requests for them, some for loans that have
// none, quoted alone on SQLite and in batches on PostgreSQL, with every
// loan, some loans or none announced.
TEST(RandomBatches, GiveWhatSQLiteGives)
{
    VTEST_DB(lite, Kind::sqlite, true);
    VTEST_DB(pg, Kind::postgres, true);
    std::mt19937 rng(20261222);
    auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
    const char *codes[] = {"PN", "PE", "PA", "PX", "P4", "NONE"};
    const char *texts[] = {"MSP:TipInt=N", "MSP:TipInt=E;MSP:NPer=12", "msp:tipint=a;MSP:NPer=4", "MSP:TipInt=E",
                           "MSP:NPer=3;MSP:TipInt=A"};
    for (int i = 0; i < 5; ++i) {
        lite.add_concept(codes[i], texts[i]);
        pg.add_concept(codes[i], texts[i]);
    }
    const char *parts[] = {"E", "0", "'", "\\", " ", "\xc3\xb1", ";", "L", "-", "9"};
    std::vector<Loan> loans;
    for (int i = 0; i < 120; ++i) {
        Loan l;
        for (int n = 1 + pick(6); n > 0; --n) l.empleado += parts[pick(10)];
        for (int n = pick(5); n > 0; --n) l.n_prestamo += parts[pick(10)];
        l.concepto = codes[pick(6)];
        loans.push_back(l);
        const int payments = pick(7);
        for (int k = 0; k < payments; ++k) {
            const std::string fecha = "2024-" + std::string(k < 9 ? "0" : "") + std::to_string(k + 1) + "-" +
                                      std::to_string(10 + pick(18));
            const double valor = pick(5) == 0 ? -100.0 * pick(10) : 1000.0 * pick(200) + pick(100) / 7.0;
            const char *marca = pick(4) == 0 ? (pick(2) ? "" : "  ") : "S";
            lite.add_payment(l.empleado, l.n_prestamo, fecha, valor, marca);
            pg.add_payment(l.empleado, l.n_prestamo, fecha, valor, marca);
        }
    }
    std::vector<vtest::Loan> requests;
    std::vector<Loan> keys;
    for (int r = 0; r < 600; ++r) {
        const Loan &l = loans[static_cast<size_t>(pick(static_cast<int>(loans.size())))];
        vtest::Loan q;
        q.empleado = l.empleado;
        q.n_prestamo = l.n_prestamo;
        q.concepto = pick(10) == 0 && l.concepto.size() == 2 ? l.concepto + "  " : l.concepto;
        q.calendar = pick(2) ? "J" : "C";
        q.f_inicio = vtest::day(2024, 1 + pick(3), 1 + pick(28));
        q.valor = 100000.0 * (1 + pick(50));
        q.monto_base = pick(3) ? 0 : q.valor;
        q.monto_deduc = 1000.0 * pick(10);
        q.plazo = 30 * (1 + pick(24));
        q.amortizacion = pick(8) == 0 ? 0 : 30;
        q.i = 0.5 * pick(40);
        q.per_i = 30;
        q.per_gr_k = pick(4) == 0 ? 30 : 0;
        requests.push_back(q);
        keys.push_back({q.empleado, q.n_prestamo, q.concepto});
    }
    vrt_set_stop_handler(keep_stop, nullptr);
    auto quote = [&](const vtest::Loan &q) {
        stop_message.clear();
        vtest::fill_msp(q);
        VELTRO();
        return Quote{vtest::msp_cuota(), vtest::msp_tasa_periodo(), stop_message};
    };
    ASSERT_EQ(dalvora_open_database(lite.target.c_str()), DALVORA_OK) << dalvora_message();
    std::vector<Quote> want;
    for (const vtest::Loan &q : requests) want.push_back(quote(q));
    ASSERT_EQ(dalvora_open_database(pg.target.c_str()), DALVORA_OK) << dalvora_message();
    for (const char *how : {"alone", "every loan announced", "some announced", "none announced"}) {
        SCOPED_TRACE(how);
        const std::string h = how;
        for (size_t start = 0; start < requests.size(); start += 37) {
            const size_t end = std::min(requests.size(), start + 37);
            if (h != "alone") dalvora_begin_batch();
            std::vector<Loan> announced;
            for (size_t r = start; r < end; ++r)
                if (h == "every loan announced" || (h == "some announced" && pick(2))) announced.push_back(keys[r]);
            announce(announced);
            for (size_t r = start; r < end; ++r) EXPECT_EQ(quote(requests[r]), want[r]) << r;
            if (h != "alone") dalvora_end_batch();
        }
    }
    vrt_set_stop_handler(nullptr, nullptr);
    dalvora_close();
}

}  // namespace
