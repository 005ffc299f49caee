// The host utility library: parameter lookup and SQL literals.
#include <cstring>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include <veltro/quenstil.h>

namespace {

std::string lookup(const char *name, const char *text, unsigned char last = 0)
{
    char out[64];
    VARCPTGEN(name, "missing", "blank", text, last, out, sizeof out);
    return out;
}

TEST(Varcptgen, FindsNamesWithoutRegardToCaseOrBlanks)
{
    const struct {
        const char *name, *text, *want;
    } cases[] = {
        {"MSP:Debug", "MSP:Debug=1;MSP:TipInt=E;MSP:NPer=12", "1"},
        {"MSP:TipInt", "MSP:Debug=1;MSP:TipInt=E;MSP:NPer=12", "E"},
        {"MSP:NPer", "MSP:Debug=1;MSP:TipInt=E;MSP:NPer=12", "12"},
        {"MSP:TipInt", "  msp:tipint  =  a b  ", "a b"},
        {"MSP:NPer", "MSP:Debug=1\nMSP:NPer=6\r\nX=1", "6"},
        {"MSP:NPer", "MSP:NPer=x=y", "x=y"},
        {"MSP:NPer", "MSP:NPerX=3;MSP:NPe=4", "missing"},
        {"MSP:NPer", "MSP:NPer", "missing"},
        {"MSP:NPer", "", "blank"},
        {"MSP:NPer", " ;\n ", "blank"},
        {"MSP:NPer", "MSP:NPer=  ", ""},
        {"MSP:NPer", "MSP:NPer=1;MSP:NPer=2", "1"},
    };
    for (const auto &c : cases) EXPECT_EQ(lookup(c.name, c.text), c.want) << c.name << " in " << c.text;
    EXPECT_EQ(lookup("MSP:NPer", "MSP:NPer=1;MSP:NPer=2", 1), "2");
}

TEST(Varcptgen, ReportsTheWholeLengthAndCutsToTheBuffer)
{
    char out[4];
    EXPECT_EQ(VARCPTGEN("A", "No", "No", "A=123456", 0, out, sizeof out), 6u);
    EXPECT_STREQ(out, "123");
}

TEST(Varcptgen, APinnedValueStandsForItsNameOnItsThreadOnly)
{
    const struct {
        const char *name, *text, *want;
        unsigned char last;
    } cases[] = {
        {"MSP:Debug", "MSP:Debug=0;MSP:TipInt=E", "1", 0},
        {" msp:DEBUG\t", "MSP:Debug=0", "1", 0},  // names compare as in the text
        {"MSP:Debug", "MSP:Debug=0;MSP:Debug=2", "1", 1},
        {"MSP:Debug", "MSP:TipInt=E", "1", 0},  // missing
        {"MSP:Debug", " ;", "1", 0},            // blank
        {"MSP:TipInt", "MSP:Debug=0;MSP:TipInt=E", "E", 0},
        {"MSP:Debugx", "MSP:Debugx=5", "5", 0},
    };
    quenstil_pin_parameter("  MSP:Debug ", "1");
    for (const auto &c : cases) EXPECT_EQ(lookup(c.name, c.text, c.last), c.want) << c.name << " in " << c.text;
    std::string elsewhere;
    std::thread([&] { elsewhere = lookup("MSP:Debug", "MSP:Debug=0"); }).join();
    EXPECT_EQ(elsewhere, "0");

    // The whole length of the pinned value, cut to the buffer.
    char out[4];
    quenstil_pin_parameter("MSP:Note", "123456");
    EXPECT_EQ(VARCPTGEN("MSP:Note", "", "", "MSP:Note=1", 0, out, sizeof out), 6u);
    EXPECT_STREQ(out, "123");
    EXPECT_EQ(lookup("MSP:Debug", "MSP:Debug=0"), "0");  // one pin per thread: the new one replaced it
    quenstil_pin_parameter("MSP:Note", "");
    EXPECT_EQ(lookup("MSP:Note", "MSP:Note=1"), "");
    quenstil_pin_parameter("MSP:Note", nullptr);
    EXPECT_EQ(lookup("MSP:Note", "MSP:Note=1"), "1");

    // A thread that ends pinned frees its pin (the leak checker would say).
    std::thread([] { quenstil_pin_parameter("MSP:Debug", "1"); }).join();
    EXPECT_EQ(lookup("MSP:Debug", "MSP:Debug=0"), "0");
}

TEST(Fnsqlfmt, MakesOneLiteralWithEveryQuoteDoubled)
{
    const struct {
        const char *in, *out;
    } cases[] = {
        {"E001", "'E001'"},
        {"", "''"},
        {"O'Brien", "'O''Brien'"},
        {"'", "''''"},
        {"x' OR '1'='1", "'x'' OR ''1''=''1'"},
        {"a\\'b", "'a\\''b'"},
        {"-- ;/*", "'-- ;/*'"},
    };
    for (const auto &c : cases) {
        char out[64];
        EXPECT_EQ(FNSQLFMT(c.in, out, sizeof out), std::strlen(c.out));
        EXPECT_STREQ(out, c.out);
    }
}

TEST(Fnsqlfmt, ACutLiteralIsLeftOpenNotClosedEarly)
{
    char out[4];
    EXPECT_EQ(FNSQLFMT("a'b", out, sizeof out), 6u);
    EXPECT_STREQ(out, "'a");  // never "'a'" : the doubled quote is one piece
}

}  // namespace
