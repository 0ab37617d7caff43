#include "platform/core/Utf8Text.h"

#include <gtest/gtest.h>

namespace {

TEST(Utf8Text, WellFormedTextStaysAndEveryBadByteBecomesOneReplacement) {
    const std::string r(platform::kReplacementCharacter);
    struct Case {
        std::string text;
        bool valid;
        std::string shown;
    };
    const Case cases[] = {
        {"", true, ""},
        {"Doe^Jane", true, "Doe^Jane"},
        {"M\xC3\xBCller", true, "M\xC3\xBCller"},                         // ü
        {"\xE5\xBC\xA0^\xE4\xBC\x9F", true, "\xE5\xBC\xA0^\xE4\xBC\x9F"}, // 张^伟
        {"\xF0\x9F\x98\x80", true, "\xF0\x9F\x98\x80"},                   // a four-byte sign
        {"M\xFCller", false, "M" + r + "ller"},                           // Latin-1 ü
        {"\xD5\xC5^\xCE\xB0", false, r + r + "^\xCE\xB0"}, // GB18030 bytes, the last two UTF-8 by chance
        {"abc\xE5\xBC", false, "abc" + r + r},             // cut short at the end
        {"\xC0\xAF", false, r + r},                        // overlong "/"
        {"\xED\xA0\x80", false, r + r + r},                // a surrogate
        {"\xF4\x90\x80\x80", false, r + r + r + r},        // above U+10FFFF
        {std::string("a\0b", 3), true, std::string("a\0b", 3)},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(platform::IsValidUtf8(c.text), c.valid) << c.text;
        EXPECT_EQ(platform::ValidUtf8(c.text), c.shown) << c.text;
        EXPECT_TRUE(platform::IsValidUtf8(platform::ValidUtf8(c.text)));
    }
}

// Nothing of a text from outside drives the terminal it is shown on: escapes, bells, carriage
// returns, DEL and C1 controls are shown as visible signs; line breaks and tabs stay.
TEST(Utf8Text, ControlsAreShownAsVisibleSigns) {
    const std::string r(platform::kReplacementCharacter);
    struct Case {
        std::string text;
        std::string shown;
    };
    const Case cases[] = {
        {"Doe^Jane", "Doe^Jane"},
        {"M\xC3\xBCller \xC2\xA0\xC2\xBF", "M\xC3\xBCller \xC2\xA0\xC2\xBF"}, // ü, no-break space, ¿
        {"line one\nline two\twith a tab", "line one\nline two\twith a tab"},
        {"box text\r\n\r\nnext", "box text\n\nnext"},
        {"Evil \x1B[2J \x1B]0;PWNED\x07 ^Name",
         "Evil \xE2\x90\x9B[2J \xE2\x90\x9B]0;PWNED\xE2\x90\x87 ^Name"},
        {"over\rwrite", "over\xE2\x90\x8Dwrite"},
        {std::string("nul\0", 4), "nul\xE2\x90\x80"},
        {"del\x7F", "del\xE2\x90\xA1"},
        {"csi \xC2\x9B"
         "2J and \xC2\x85 \xC2\x9F",
         "csi " + r + "2J and " + r + " " + r},
        {"\x9B"
         "2J raw",
         r + "2J raw"}, // a lone C1 byte is no UTF-8 at all
        {"end\r", "end\xE2\x90\x8D"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(platform::VisibleText(c.text), c.shown) << c.text;
}

// A character that draws nothing but turns the text around it, hides or joins parts of it is
// shown as its code: a name cannot read as something else than it holds.
TEST(Utf8Text, InvisibleFormatCharactersAreShownAsTheirCodes) {
    struct Case {
        std::string text;
        std::string shown;
    };
    const Case cases[] = {
        {"Evil^\u202Etxt.exe", "Evil^<U+202E>txt.exe"}, // right-to-left override
        {"\u202A\u202B\u202C\u202D", "<U+202A><U+202B><U+202C><U+202D>"},
        {"a\u200Bb\u200Cc\u200Dd\u200Ee\u200Ff", "a<U+200B>b<U+200C>c<U+200D>d<U+200E>e<U+200F>f"},
        {"\u2066x\u2067y\u2068z\u2069", "<U+2066>x<U+2067>y<U+2068>z<U+2069>"}, // isolates
        {"\u2060\u2061\u2062\u2063\u2064", "<U+2060><U+2061><U+2062><U+2063><U+2064>"},
        {"\uFEFFDoe^Jane", "<U+FEFF>Doe^Jane"},                     // byte order mark
        {"\u0642\u061C\u0628", "\u0642<U+061C>\u0628"},             // Arabic letter mark
        {"one\u2028two\u2029three", "one<U+2028>two<U+2029>three"}, // line and paragraph separators
        {"Sof\u00ADt\u180E\uFFF9", "Sof<U+00AD>t<U+180E><U+FFF9>"},
        {"tag\U000E0001\U000E0041", "tag<U+E0001><U+E0041>"},
        // Visible text stays, however far from ASCII; a variation selector chooses a glyph.
        {"\u05E9\u05E8\u05D5\u05DF^\u0642\u0628\u0627\u0646\u064A",
         "\u05E9\u05E8\u05D5\u05DF^\u0642\u0628\u0627\u0646\u064A"},
        {"\u845B\U000E0100^\u0E1B\u0E23\u0E30", "\u845B\U000E0100^\u0E1B\u0E23\u0E30"},
        {"\U00020000\u2026\u00A0\u2400\uFFFD", "\U00020000\u2026\u00A0\u2400\uFFFD"},
        {"\u2027\u2030\u205F\u2070", "\u2027\u2030\u205F\u2070"}, // the neighbours of the ranges
        // Controls and format characters side by side.
        {"\x1B[2J\u202E\x7F", "\u241B[2J<U+202E>\u2421"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(platform::VisibleText(c.text), c.shown) << c.text;
}

// A name on one line: a line feed, a carriage return or a tab in it is shown as its sign, so it
// cannot start a row of its own or move to another column; the rest is shown as VisibleText does.
TEST(Utf8Text, OneLineShowsLineBreaksAndTabsAsSigns) {
    struct Case {
        std::string text;
        std::string shown;
    };
    const Case cases[] = {
        {"Doe^Jane", "Doe^Jane"},
        {"Real^Patient | e+1 | 01 19, 2004\n  Fake^Person",
         "Real^Patient | e+1 | 01 19, 2004\u240A  Fake^Person"},
        {"a\tb\r\nc\rd", "a\u2409b\u240D\u240Ac\u240Dd"},
        {"\x1B[2J\u202E\xC2\x9B\xFF", "\u241B[2J<U+202E>\uFFFD\uFFFD"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(platform::VisibleLine(c.text), c.shown) << c.text;
        EXPECT_EQ(platform::VisibleLine(c.text).find_first_of("\n\r\t"), std::string::npos);
    }
}

} // namespace
