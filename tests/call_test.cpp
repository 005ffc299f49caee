// Whole calls of VELTRO on a real SQLite payroll database.
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <veltro/dalvora.h>
#include <veltro/runtime.h>
#include <veltro/veltro.h>

#include "calc/call.h"
#include "calc/call_observer.h"
#include "calc/concept.h"
#include "fixture.h"

namespace {

using vtest::Loan;
using veltro::Call;
using veltro::CallObserver;
using veltro::CallStep;

// Loan amount 1,000,000 at wInt 0.01 over 12 periods pays 88,849 (WFACT
// 0.08884879) when nothing is scheduled yet.
constexpr double plain_installment = 88849;

// Each test gets a payroll database of its own. Values travel through the shared MSP record, not
// through arguments: quote fills it, VELTRO computes on it, and the installment is read back from
// it. The rows a quote depends on have to be added before it.
class WholeCall : public ::testing::Test {
protected:
    vtest::TempDir dir;
    // Declared after dir, so it is built when the directory already exists and is destroyed before
    // the directory object.
    vtest::PayrollDb db{dir.file("payroll.db")};

    void SetUp() override
    {
        // The codes differ in TipInt: N, a lower-case e and a with 12 periods, and an empty value.
        // A default Loan uses P01.
        db.add_concept("P01", "MSP:TipInt=N");
        db.add_concept("PE", "MSP:TipInt=e;MSP:NPer=12");
        db.add_concept("PA", "MSP:TipInt=a;MSP:NPer=12");
        db.add_concept("PB", "MSP:TipInt=");
        ASSERT_EQ(dalvora_open_database(db.path.c_str()), DALVORA_OK) << dalvora_message();
    }
    // GoogleTest runs this even when the assertion in SetUp fails, so an open database is not
    // carried into the next test.
    void TearDown() override { dalvora_close(); }

    double quote(const Loan &loan)
    {
        vtest::fill_msp(loan);
        VELTRO();
        return vtest::msp_cuota();
    }
};

// 1,000,000 x 0.08884879 = 88,848.79, which rounds to 88,849. The result is a whole number, so an
// exact comparison of doubles holds.
TEST_F(WholeCall, PlainAnnuityInstallment) { EXPECT_EQ(quote(Loan{}), plain_installment); }

TEST_F(WholeCall, UnknownConceptClearsTheConceptAndStillComputes)
{
    Loan l;
    l.concepto = "ZZZ";
    EXPECT_EQ(quote(l), plain_installment);  // "No" parameters: the simple rule
    const unsigned char *cmp = dalvora_record(DALVORA_CMP);
    // All bytes are checked, so anything left over from a row fetched earlier would show.
    for (int i = 0; i < VR_CMP_SIZE; ++i) ASSERT_EQ(cmp[i], 0) << "CMP:RECORD byte " << i;
}

TEST_F(WholeCall, FetchedConceptStaysInItsRecord)
{
    quote(Loan{});
    const unsigned char *cmp = dalvora_record(DALVORA_CMP);
    EXPECT_STREQ(reinterpret_cast<const char *>(cmp + VR_CMP_CONCEPTO), "P01");
    EXPECT_STREQ(reinterpret_cast<const char *>(cmp + VR_CMP_CPTO_I), "MSP:TipInt=N");
}

TEST_F(WholeCall, SkippedRowsChangeNothing)
{
    // An unmarked row or one of another key would lower the installment if it were taken, and the
    // negative amount would raise it. A zero amount changes no sum either way; the observer test
    // below checks that such a row is skipped.
    db.add_payment("E001", "L001", "2024-04-30", 100000, "");
    db.add_payment("E001", "L001", "2024-04-30", 100000, "   ");
    db.add_payment("E001", "L001", "2024-04-30", 0, "S");
    db.add_payment("E001", "L001", "2024-04-30", -100000, "S");
    db.add_payment("E001", "L002", "2024-04-30", 100000, "S");  // another loan
    db.add_payment("E002", "L001", "2024-04-30", 100000, "S");  // another employee
    EXPECT_EQ(quote(Loan{}), plain_installment);
}

TEST_F(WholeCall, ScheduledPaymentsAreDiscountedAndTakenOff)
{
    // 30 and 60 days ahead: 99,010 + 98,030 = 197,040 off the loan amount,
    // (1,000,000 - 197,040) x 0.08884879 = 71,342.02.
    db.add_payment("E001", "L001", "2024-04-30", 100000, "S");
    db.add_payment("E001", "L001", "2024-03-30", 100000, " X");  // a mark after blanks counts
    // At 0.01 for 30 days, 100,000 / 1.01 = 99,009.90 and 100,000 / 1.01^2 = 98,029.60, made whole
    // as 99,010 and 98,030.
    EXPECT_EQ(quote(Loan{}), 71342);
}

TEST_F(WholeCall, PaymentsBeforeTheStartAreWorthMore)
{
    // Thirty days back is minus one period, so discounting divides by 1.01^-1, which multiplies
    // the payment by 1.01.
    db.add_payment("E001", "L001", "2024-01-30", 100000, "S");  // dias -30: 101,000
    EXPECT_EQ(quote(Loan{}), 79875);                             // 899,000 x 0.08884879 = 79,875.06
}

TEST_F(WholeCall, PaymentsWorthMoreThanTheLoanLeaveTheFloor)
{
    // With i at 24 the period rate is 0.02 and this payment is worth about 1,960,784, more than
    // the 1,000,000 lent, so the annuity on the rest is below zero.
    db.add_payment("E001", "L001", "2024-03-30", 2000000, "S");
    Loan l;
    l.i = 24;
    l.monto_base = 1234567;
    // One month at 24% a year on 1,234,567 is 24,691.34; the floor comes out as a multiple of 100,
    // here 24,700.
    EXPECT_EQ(quote(l), 24700);
}

TEST_F(WholeCall, FloorLiftsASmallInstallment)
{
    Loan l;
    l.monto_base = 100000000;  // 12% over 30 days: 1,000,000
    // The annuity alone gives 88,849, so the larger floor becomes the result.
    EXPECT_EQ(quote(l), 1000000);
}

// A host's observer is told each step of a call in order, with the call's
// own values, and changes nothing of the result; with none installed no
// step is told.
TEST_F(WholeCall, AnObserverIsToldEachStepInOrderAndChangesNothing)
{
    db.add_payment("E001", "L001", "2024-03-30", 100000, "S");   // taken: 30 days, worth 99,010
    db.add_payment("E001", "L001", "2024-04-15", 100000, "");    // skipped: no mark
    db.add_payment("E001", "L001", "2024-04-30", 0, "S");        // skipped: nothing
    db.add_payment("E001", "L001", "2024-05-30", 100000, " X");  // taken: 90 days, worth 97,059
    Loan l;
    l.monto_base = 100000000;  // a floor of 1,000,000
    // Taken before an observer is installed, as the reference for both later quotes.
    const double unobserved = quote(l);

    struct Seen {
        std::vector<CallStep> steps;
        std::vector<double> present_values;
        std::string debug_text;
        double wInt = 0, Vlr_F = 0, CuotaMin = 0, interest = 0;
    } seen;
    // The lambda captures nothing, so what it sees goes into Seen through the context pointer. The
    // observer and seen are both handed over by address and have to stay alive until the observer
    // is cleared.
    const CallObserver observer{[](void *context, CallStep step, const Call &c, std::string_view detail) {
                                    auto &s = *static_cast<Seen *>(context);
                                    s.steps.push_back(step);
                                    if (step == CallStep::debug_text) s.debug_text = std::string(detail);
                                    if (step == CallStep::rate) s.wInt = vrt_decimal_real(c.wInt);
                                    // At this step Cuota holds the present value of the row just
                                    // taken, not the installment, so it has to be read while the
                                    // step is being told.
                                    if (step == CallStep::payment) s.present_values.push_back(c.Cuota);
                                    if (step == CallStep::installment) s.Vlr_F = c.Vlr_F;
                                    if (step == CallStep::floor) {
                                        s.CuotaMin = c.CuotaMin;
                                        s.interest = c.interest;
                                    }
                                },
                                &seen};
    dalvora_set_call_observer(&observer);
    const double observed = quote(l);
    dalvora_set_call_observer(nullptr);
    EXPECT_EQ(observed, unobserved);
    EXPECT_EQ(observed, 1000000);
    // The rows are told in date order, so the two skipped ones stand between the two payments,
    // each with its own reason: no mark, then an amount that is not positive.
    const std::vector<CallStep> order = {CallStep::debug_text,   CallStep::type_text,        CallStep::parameters,
                                         CallStep::rate,         CallStep::payment,          CallStep::row_unmarked,
                                         CallStep::row_not_positive, CallStep::payment,      CallStep::annuity,
                                         CallStep::installment,  CallStep::floor};
    EXPECT_EQ(seen.steps, order);
    EXPECT_EQ(seen.debug_text, "No");
    EXPECT_EQ(seen.wInt, 0.01);
    EXPECT_EQ(seen.present_values, (std::vector<double>{99010, 97059}));
    // The sum is 196,069. The remaining 803,931 gives an installment of about 71,428, far below
    // the floor, which is why the result is 1,000,000.
    EXPECT_EQ(seen.Vlr_F, 99010 + 97059);
    EXPECT_EQ(seen.interest, 1000000);
    EXPECT_EQ(seen.CuotaMin, 1000000);

    // Emptied first, so that a step told after the observer was cleared would show.
    seen.steps.clear();
    EXPECT_EQ(quote(l), unobserved);
    EXPECT_TRUE(seen.steps.empty());
}

TEST_F(WholeCall, InterestTypesAndThePeriodicRateField)
{
    Loan l;
    l.concepto = "PE";
    // A rate is not expected to be -1, so this value tells a field the call wrote from one it left
    // alone.
    l.tasa_periodo = -1;
    // 12% a year compounded over 12 periods is 1.12^(1/12) - 1 = 0.00948879, and 1,000,000 x
    // 0.08856207 = 88,562.07.
    EXPECT_EQ(quote(l), 88562);  // wInt 0.00948879, WFACT 0.08856207
    EXPECT_EQ(vtest::msp_tasa_periodo(), 0.00948879);

    for (const char *code : {"PA", "PB", "P01"}) {
        l.concepto = code;
        // Filling the record again puts -1 back, so the rate written for PE cannot linger into
        // this check.
        quote(l);
        EXPECT_EQ(vtest::msp_tasa_periodo(), -1) << code << " must leave the field as the host left it";
    }
}

TEST_F(WholeCall, SoundValuesWhereTheFormulaDividesByZero)
{
    Loan l;
    // At a zero rate the annuity factor wInt / (1 - (1 + wInt)^-n) would be 0 / 0; equal parts are
    // 1,000,000 / 12 = 83,333.33.
    l.i = 0;  // no interest: equal parts
    EXPECT_EQ(quote(l), 83333);

    db.add_payment("E001", "L001", "2024-04-30", 100000, "S");
    l = Loan{};
    l.amortizacion = 0;  // one installment, payments at full value
    EXPECT_EQ(quote(l), 909000);  // (1,000,000 - 100,000) x 1.01

    l = Loan{};
    // Equal plazo and per_gr_k leave no periods, where the annuity factor would divide 0.01 by
    // zero.
    l.plazo = l.per_gr_k = 90;  // no installment left: one, of 1 + wInt
    // Without this the payment added above would still come off the loan, and the result would not
    // be 1,000,000 x 1.01.
    db.exec("DELETE FROM LIB");
    EXPECT_EQ(quote(l), 1010000);
}

TEST_F(WholeCall, PaymentsFarFromTheStartStayFinite)
{
    // This date is about 95,700 periods ahead, and 1.01 to that power is near 10^413, beyond the
    // largest double. The other is about 24,300 periods back, a factor near 10^105: finite, but
    // far above the loan.
    db.add_payment("E001", "L001", "9999-12-31", 100000, "S");
    db.add_payment("E001", "L001", "0001-01-01", 100000, "S");
    // The far past is worth more than the loan: the installment would be
    // negative, and the floor, 0 without a balance, takes over.
    const double c = quote(Loan{});
    EXPECT_EQ(c, 0);
    // The comparison with 0 accepts -0.0 as well, so the sign is checked apart.
    EXPECT_FALSE(std::signbit(c));
}

TEST_F(WholeCall, QuotesAndSqlInIdentifiersSelectOnlyThatLoan)
{
    const char *hostile[][2] = {
        {"O'Brien", "L'1"}, {"x' OR '1'='1", "L001"}, {"E001", "L001' --"}, {"E1'; DROP TABLE LIB;", "1"},
        {"\\", "\\'"}, {"E001", "x' UNION SELECT * FROM LIB WHERE '1'='1"},
    };
    db.add_payment("E001", "L001", "2024-04-30", 100000, "S");  // must never be picked up
    for (auto &h : hostile) db.add_payment(h[0], h[1], "2024-03-30", 100000, "S");
    // The value 80,052 means that exactly one payment was taken: with none it would be 88,849, and
    // with the E001/L001 row as well it would be 71,342.
    for (auto &h : hostile) {
        Loan l;
        l.empleado = h[0];
        l.n_prestamo = h[1];
        EXPECT_EQ(quote(l), 80052) << h[0] << " / " << h[1];  // 900,990 x 0.08884879 = 80,051.87
    }
}

// The handler is static, to fit a plain function pointer, and finds its object through the
// context. vrt_stop passes "" in place of a null message, so the assignment always has text. A
// handler that returns lets vrt_stop return too, so the test goes on after VELTRO.
struct StopCapture {
    std::string message;
    int calls = 0;
    static void handler(const char *message, void *ctx)
    {
        auto *self = static_cast<StopCapture *>(ctx);
        self->message = message;
        ++self->calls;
    }
};

// A statement that fails reaches the stop handler once, with the database's
// words whole however long they are, and the call writes no installment.
TEST(WholeCallStop, AFailingStatementReachesTheStopHandlerAndLeavesNoResult)
{
    const std::string gone(3000, 'T');
    // Both schemas hold CMP, so the failure falls on LIB. In the second, LIB is a view whose table
    // is dropped afterwards, so the database's message carries that table's name of 3,000 letters.
    const struct {
        const char *what;
        std::string schema, message;
    } cases[] = {
        {"no table LIB", "CREATE TABLE CMP(CONCEPTO TEXT PRIMARY KEY, CPTO_I TEXT NOT NULL DEFAULT '')",
         "SQL statement failed INS no such table: LIB"},
        {"a long database message",
         "CREATE TABLE CMP(CONCEPTO TEXT PRIMARY KEY, CPTO_I TEXT NOT NULL DEFAULT '');"
         "CREATE TABLE " + gone + "(A); CREATE VIEW LIB AS SELECT * FROM " + gone + "; DROP TABLE " + gone,
         "SQL statement failed INS no such table: main." + gone},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        vtest::TempDir dir;
        vtest::PayrollDb db(dir.file("payroll.db"), false);
        db.exec(c.schema);
        ASSERT_EQ(dalvora_open_database(db.path.c_str()), DALVORA_OK);
        StopCapture stop;
        vrt_set_stop_handler(StopCapture::handler, &stop);
        vtest::fill_msp(Loan{});
        VELTRO();
        // Cleared before the checks, because stop lives only for this pass of the loop.
        vrt_set_stop_handler(nullptr, nullptr);
        dalvora_close();
        EXPECT_EQ(stop.calls, 1);
        EXPECT_EQ(stop.message, c.message);
        // Cuota holds -12345 before the call, so a result written after the stop would show.
        EXPECT_EQ(vtest::msp_cuota(), -12345) << "a stopped call writes no installment";
    }
}

// A numeral beyond a REAL is the largest REAL, and so the largest LONG made
// whole: NPer is 2147483647 and Debug the low 8 bits of it.
TEST(WholeCallConcept, NumeralsBeyondARealAreTheLargestLong)
{
    vtest::TempDir dir;
    vtest::PayrollDb db(dir.file("p.db"));
    // A 1 and 400 zeros is 10^400, while the largest double is about 1.8 x 10^308.
    const std::string huge = "1" + std::string(400, '0');
    db.add_concept("PH", "MSP:NPer=" + huge + ";MSP:Debug=" + huge + ";MSP:TipInt=A");
    ASSERT_EQ(dalvora_open_database(db.path.c_str()), DALVORA_OK);
    Loan loan;
    loan.concepto = "PH";
    vtest::fill_msp(loan);
    veltro::Call c;
    // Called directly, so that the parsed fields can be read from the Call. TipInt stands after
    // both numerals in the text, so its A shows that reading went on past them.
    veltro::read_concept(c, dalvora_record(DALVORA_MSP), dalvora_record(DALVORA_CMP));
    dalvora_close();
    EXPECT_EQ(c.NPer, INT32_MAX);
    EXPECT_EQ(c.Debug, 0xFF);
    EXPECT_EQ(c.TipInt, 'A');
}

TEST(WholeCallStop, NoDatabaseOpenIsAStopToo)
{
    // No database is opened here, so the test depends on earlier ones on this thread having closed
    // theirs.
    StopCapture stop;
    vrt_set_stop_handler(StopCapture::handler, &stop);
    vtest::fill_msp(Loan{});
    VELTRO();
    vrt_set_stop_handler(nullptr, nullptr);
    EXPECT_EQ(stop.message, "File not open INS no database is open on this thread");
}

TEST(WholeCallStop, WithoutAHandlerTheProcessEndsWithTheMessage)
{
    // The block runs in a child process, so its end leaves the test program running. With no
    // handler set, vrt_stop writes the message to standard error and exits with EXIT_FAILURE.
    EXPECT_EXIT(
        {
            vtest::fill_msp(Loan{});
            VELTRO();
        },
        ::testing::ExitedWithCode(1), "File not open INS no database is open on this thread");
}

}  // namespace
