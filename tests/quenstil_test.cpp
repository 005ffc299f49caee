// The host utility library: parameter lookup and SQL literals.
#include <cstring>
#include <string>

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
