// The host utility library: parameter lookup and SQL literals.
#include <cstring>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <veltro/quenstil.h>

namespace {

// Checks the lookup of parameters in texts such as "MSP:Debug=1;MSP:NPer=12" and the quoting of
// SQL literals. The tables and the random texts go through one helper, whose defaults "missing"
// and "blank" tell a name that is not there from a text of nothing but blanks and separators. The
// random texts are judged by a second, plainer lookup written out rule by rule. A pin is state of
// its thread, so the test that sets pins has to clear its last one, or later lookups of that name
// on the same thread would see it.
std::string lookup(const char *name, const char *text, unsigned char last = 0)
{
    // Has room for every value looked up through here, so nothing is cut: a random text has at
    // most 13 characters.
    char out[64];
    VARCPTGEN(name, "missing", "blank", text, last, out, sizeof out);
    return out;
}

TEST(Varcptgen, FindsNamesWithoutRegardToCaseOrBlanks)
{
    // A name without '=' is no entry and gives "missing", while "MSP:NPer=  " is an entry whose
    // value is empty. Names match whole: neither MSP:NPerX nor MSP:NPe stands for MSP:NPer.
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

// The lookup as its rules read: the text cut into entries at every ';' and
// line end, each entry cut at its first '='.
std::string reference_lookup(std::string_view name, std::string_view text, bool last)
{
    const auto blank = [](char c) { return c == ' ' || c == '\t'; };
    const auto separator = [](char c) { return c == ';' || c == '\r' || c == '\n'; };
    const auto trim = [&](std::string_view s) {
        while (!s.empty() && blank(s.front())) s.remove_prefix(1);
        while (!s.empty() && blank(s.back())) s.remove_suffix(1);
        // The view still points into the caller's text; only the value found is copied.
        return s;
    };
    const auto upper = [](std::string_view s) {
        std::string u(s);
        for (char &c : u)
            if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        return u;
    };
    // This has to come before the cut into entries: " ;\n " does give entries, but none with a
    // name, and would end as "missing". An empty text leaves the flag true and is blank too.
    bool only_separators = true;
    for (char c : text) only_separators = only_separators && (blank(c) || separator(c));
    if (only_separators) return "blank";
    std::vector<std::string_view> entries;
    std::size_t from = 0;
    // Goes one step past the last character, since the last entry has no separator after it: "a=1"
    // is pushed at i == 3.
    for (std::size_t i = 0; i <= text.size(); ++i)
        if (i == text.size() || separator(text[i])) {
            entries.push_back(text.substr(from, i - from));
            from = i + 1;
        }
    std::string found = "missing";
    for (std::string_view e : entries) {
        const std::size_t eq = e.find('=');
        // The part before the first '=' holds no '=' itself, so the names "ab=" and "=" never
        // match, while the empty name matches an entry like "=x".
        if (eq == std::string_view::npos || upper(trim(e.substr(0, eq))) != upper(trim(name))) continue;
        found = std::string(trim(e.substr(eq + 1)));
        // With `last` set the loop goes on, and each later match replaces the one before.
        if (!last) break;
    }
    return found;
}

TEST(Varcptgen, FindsWhatTheRulesFindInRandomTexts)
{
    // Texts made of the bytes the rules treat apart, in every order, so that
    // empty entries, entries without '=', several '=' and repeated names
    // all come up many times.
    const char alphabet[] = {'a', 'B', 'b', '=', ';', '\r', '\n', ' ', '\t', 'x'};
    const char *const names[] = {"ab", "AB", " a ", "b", "x", "", "ab=", "=", "a\tB"};
    // A fixed seed, so that a failing round comes up again on the next run.
    std::mt19937 random(23);
    for (int round = 0; round < 200000; ++round) {
        std::string text(random() % 14, ' ');
        // The alphabet has no NUL, so c_str() hands over the whole text.
        for (char &c : text) c = alphabet[random() % sizeof alphabet];
        const char *name = names[random() % (sizeof names / sizeof names[0])];
        const bool last = random() % 2;
        ASSERT_EQ(lookup(name, text.c_str(), last), reference_lookup(name, text, last))
            << "\"" << name << "\" in \"" << text << "\", last " << last;
    }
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
    // The first five rows give the pinned 1 whatever the text says; the last two show that other
    // names, even one that begins with the pinned name, are still read from the text.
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
    // An empty value is still a pin and hides the 1 in the text; only null, below, takes the pin
    // away.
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
    // The whole literal 'a''b' has 6 characters. The buffer takes 3 and the terminator: after 'a
    // one place is left, too few for the doubled quote, so neither half is written.
    EXPECT_EQ(FNSQLFMT("a'b", out, sizeof out), 6u);
    EXPECT_STREQ(out, "'a");  // never "'a'" : the doubled quote is one piece
}

}  // namespace
