// The calculation trace, read back from a real trace file.
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <veltro/dalvora.h>
#include <veltro/veltro.h>

#include "fixture.h"

namespace {

using vtest::Loan;

// Feeds loans through VELTRO() and checks which trace records one calculation writes, in what
// order and with what values, and that tracing never alters the result checked. The fixture opens
// a fresh database and trace file for each test; the test adds concepts and payments, and run()
// makes the call and returns the file's lines. The concept's parameter text switches the trace on,
// so a test without MSP:Debug=1 there gets no lines. The last test opens its own database because
// its trace goes to a device that refuses every write.
class Trace : public ::testing::Test {
protected:
    // Declared first because db and trace take their paths from it; it is also destroyed last,
    // after TearDown has closed the files in it.
    vtest::TempDir dir;
    vtest::PayrollDb db{dir.file("payroll.db")};
    std::string trace = dir.file("trace.txt");

    void SetUp() override
    {
        ASSERT_EQ(dalvora_open_database(db.path.c_str()), DALVORA_OK) << dalvora_message();
        ASSERT_EQ(dalvora_open_trace(trace.c_str()), DALVORA_OK) << dalvora_message();
    }
    void TearDown() override { dalvora_close(); }

    // Returns everything the file holds, not just this call's lines, so a test that calls it again
    // and wants only the new lines must first cut the file to zero length.
    std::vector<std::string> run(const Loan &loan)
    {
        vtest::fill_msp(loan);
        VELTRO();
        return vtest::read_lines(trace);
    }
};

// The figures can be followed by hand: 60 days over 30 give Plazo$ 2, 1.00946639 squared is
// 1.01902239, 100000 divided by that rounds to 98133, and (1000000 - 98133) * 0.08854951 rounds to
// 79860.
TEST_F(Trace, OneRealisticCallLineByLine)
{
    db.add_concept("PE", "MSP:Debug=1;MSP:TipInt=e;MSP:NPer=0");
    db.add_payment("E001", "L001", "2024-04-30", 100000, "S");
    db.add_payment("E001", "L001", "2024-05-30", 50000, "");  // no mark: no record
    Loan l;
    l.concepto = "PE";
    l.monto_base = 500000;
    const std::vector<std::string> want = {
        " MSP:TipInt e MSP:CALENDAR C MSP:PLAZO 360 MSP:PER_GR_K 0 MSP:AMORTIZACION 30 CMP:CPTO_I "
        "MSP:Debug=1;MSP:TipInt=e;MSP:NPer=0",
        " MSP:TipInt e MSP:NPer 0 MSP:I 12 MSP:PLAZO 360 MSP:PER_GR_K 0 MSP:PER_I 30",
        " Se Asume  MSP:NPer 24",
        " Calcula wInt 0.00946639 n_r_k$ 12 MSP:NPer 24 MSP:Per_I 30 Divisor_i$ 360",
        "",
        " LIB:Fecha 30.04.2024 MSP:F_Inicio 01.03.2024 dias$ 60 MSP:Amortizacion 30",
        " Plazo$ 2 wInt 0.00946639 dias$ 60 FctCmp 1.01902239",
        " Cuota$ 98133 LIB:Valor 100000 FctCmp 1.01902239 Vlr_F$ 0",
        " Cuota$ 98133 Vlr_F$ 98133",
        " WFACT 0.08854951 wInt 0.00946639 n_r_k$ 12 MSP:Valor 1000000 Vlr_f$ 98133",
        " MSP:Cuota 79860 VlrIni$ 901867 WFACT 0.08854951 WINT 0.00946639",
        "  cuota calculada MSP:Cuota 79860 VlrIni$ 901867",
    };
    EXPECT_EQ(run(l), want);
    EXPECT_EQ(vtest::msp_cuota(), 79860);

    // What the thread's trace record holds afterwards is the last line written.
    const unsigned char *rru = dalvora_record(DALVORA_RRU);
    std::string linea(reinterpret_cast<const char *>(rru), VR_RRU_LINEA_SIZE);
    EXPECT_EQ(linea.substr(0, want.back().size()), want.back());
    // The rest must be blank: earlier records were longer, and nothing of them may remain behind
    // the last one.
    EXPECT_EQ(linea.find_first_not_of(' ', want.back().size()), std::string::npos);
}

// A call writes three records before the rows, five for each accepted row and three at the end,
// plus one when assumed periods are announced: type E with -4 and two rows gives 3 + 1 + 10 + 3 =
// 17.
TEST_F(Trace, RecordCountsPerAcceptedRowAndAssumedPeriods)
{
    struct Case {
        const char *cpto_i;
        int accepted;
        size_t records;
    } cases[] = {
        {"MSP:Debug=1;MSP:TipInt=E;MSP:NPer=0", 0, 7},   // T3 written
        {"MSP:Debug=1;MSP:TipInt=E;MSP:NPer=-4", 2, 17},
        {"MSP:Debug=1;MSP:TipInt=A;MSP:NPer=0", 2, 16},  // "A" assumes 2 silently
        {"MSP:Debug=1;MSP:TipInt=X;MSP:NPer=0", 3, 21},
        {"MSP:Debug=1", 1, 11},
    };
    int n = 0;
    for (const auto &c : cases) {
        // A concept and loan of its own for each case, so that payments of earlier cases are not
        // counted again.
        std::string code = "C" + std::to_string(n), loan = "L" + std::to_string(n++);
        db.add_concept(code, c.cpto_i);
        for (int k = 0; k < c.accepted; ++k) db.add_payment("E001", loan, "2024-04-30", 1000, "S");
        db.add_payment("E001", loan, "2024-04-30", 0, "S");  // skipped
        std::filesystem::resize_file(trace, 0);
        Loan l;
        l.concepto = code;
        l.n_prestamo = loan;
        auto lines = run(l);
        EXPECT_EQ(lines.size(), c.records) << c.cpto_i;
        // Each accepted row's group of five begins with the blank record.
        size_t first = lines.size() - 3 - 5 * c.accepted;
        // For 17 lines and two rows, first is 17 - 3 - 10 = 4, so the blank records stand at 4 and
        // 9.
        for (int k = 0; k < c.accepted; ++k) EXPECT_EQ(lines[first + 5 * k], "") << c.cpto_i;
    }
}

TEST_F(Trace, InterestTypeShownAsHeldAndNPerBeforeAndAfter)
{
    db.add_concept("PA", "MSP:Debug=1;MSP:TipInt=a;MSP:NPer=-1");
    db.add_concept("PB", "MSP:Debug=1;MSP:TipInt=;MSP:NPer=5");
    Loan l;
    l.concepto = "PA";
    auto lines = run(l);
    EXPECT_EQ(lines[1].substr(0, 27), " MSP:TipInt a MSP:NPer -1 M");
    // The periods given, -1, appear in the second record; the third already has the 2 assumed for
    // this type.
    EXPECT_NE(lines[2].find(" MSP:NPer 2 MSP:Per_I "), std::string::npos) << lines[2];

    std::filesystem::resize_file(trace, 0);
    l.concepto = "PB";
    lines = run(l);
    EXPECT_EQ(lines[0].substr(0, 27), " MSP:TipInt   MSP:CALENDAR ");  // a blank type between the labels
    EXPECT_NE(lines[2].find(" MSP:NPer 5 "), std::string::npos) << lines[2];
}

TEST_F(Trace, ALongParameterTextIsCutAtTheLineWidth)
{
    std::string params = "MSP:Debug=1;MSP:Note=" + std::string(2000, 'x');
    db.add_concept("PL", params);
    Loan l;
    l.concepto = "PL";
    auto lines = run(l);
    ASSERT_FALSE(lines.empty());
    // Trailing blanks are not written, so full length with an 'x' at the end shows that the text
    // itself reached the edge.
    EXPECT_EQ(lines[0].size(), 1500u);
    EXPECT_EQ(lines[0].back(), 'x');
}

TEST_F(Trace, LineEndsInTheParameterTextStayOnOneLine)
{
    db.add_concept("PN", "MSP:Debug=1\nMSP:TipInt=N\r\n");
    Loan l;
    l.concepto = "PN";
    auto lines = run(l);
    // Six is the count for a call without payments; a line end written as it stands would add
    // lines.
    ASSERT_EQ(lines.size(), 6u);
    EXPECT_NE(lines[0].find("CMP:CPTO_I MSP:Debug=1 MSP:TipInt=N"), std::string::npos) << lines[0];
}

TEST_F(Trace, SwitchedOffTheFileIsNotTouchedAndTheResultIsTheSame)
{
    db.add_payment("E001", "L001", "2024-04-30", 100000, "S");
    db.add_concept("ON", "MSP:Debug=1");
    double with_trace = 0;
    {
        Loan l;
        l.concepto = "ON";
        run(l);
        with_trace = vtest::msp_cuota();
    }
    std::filesystem::resize_file(trace, 0);
    // Taken after the cut, which itself changes the time; reading the file in run() does not.
    auto stamp = std::filesystem::last_write_time(trace);
    for (const char *off : {"MSP:Debug=No", "MSP:Debug=0", "MSP:Debug=256", "", "MSP:Debug=abc"}) {
        db.add_concept("OFF", off);
        Loan l;
        l.concepto = "OFF";
        EXPECT_TRUE(run(l).empty()) << off;
        EXPECT_EQ(vtest::msp_cuota(), with_trace) << off;
    }
    EXPECT_EQ(std::filesystem::last_write_time(trace), stamp);
}

TEST(TraceFile, AnAppendThatCannotBeWrittenLeavesTheCalculationAlone)
{
    vtest::TempDir dir;
    vtest::PayrollDb db(dir.file("p.db"));
    db.add_concept("ON", "MSP:Debug=1");
    ASSERT_EQ(dalvora_open_database(db.path.c_str()), DALVORA_OK);
    ASSERT_EQ(dalvora_open_trace("/dev/full"), DALVORA_OK);
    // The count belongs to the thread and may include earlier failures, so only the difference is
    // checked.
    unsigned long failed = dalvora_trace_failed();
    Loan l;
    l.concepto = "ON";
    vtest::fill_msp(l);
    VELTRO();
    // With no payments the whole 1000000 is multiplied by 0.08884879, which rounds to 88849.
    EXPECT_EQ(vtest::msp_cuota(), 88849);
    EXPECT_EQ(dalvora_trace_failed() - failed, 6u);
    dalvora_close();
}

}  // namespace
