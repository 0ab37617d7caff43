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

} // namespace
