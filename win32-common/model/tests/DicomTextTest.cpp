// Element texts in the character sets files from other sites carry, converted for showing.
#include "model/DicomText.h"

#include "platform/core/Utf8Text.h"

#include <gtest/gtest.h>

namespace {

TEST(DicomText, TextsAreConvertedFromTheFilesCharacterSetAndWhatCannotBeIsReplaced) {
    const std::string r(platform::kReplacementCharacter);
    struct Case {
        std::string characterSet;
        std::string bytes;
        std::string shown;
    };
    const Case cases[] = {
        {"", "Doe^Jane", "Doe^Jane"},
        {"NO-DCM-DATA", "Doe^Jane", "Doe^Jane"},
        {"ISO_IR 100", "M\xFCller^J\xFCrgen", "M\xC3\xBCller^J\xC3\xBCrgen"},   // Latin-1
        {"ISO_IR 100 ", "M\xFCller", "M\xC3\xBCller"},                          // padded value
        {"ISO_IR 192", "M\xC3\xBCller", "M\xC3\xBCller"},                       // UTF-8 as it is
        {"GB18030", "\xD5\xC5^\xCE\xB0", "\xE5\xBC\xA0^\xE4\xBC\x9F"},          // 张^伟
        {"ISO_IR 144", "\xB8\xD2\xD0\xDD", "\xD0\x98\xD0\xB2\xD0\xB0\xD0\xBD"}, // Cyrillic Иван
        // Bytes the character set does not hold: the rest of the name is still shown.
        {"GB18030", "\xD5\xC5^\xFF", "\xE5\xBC\xA0^" + r},
        {"ISO_IR 192", "M\xFCller", "M" + r + "ller"},
        // No character set named, or one that cannot be converted: bytes that are not UTF-8 are
        // replaced.
        {"", "M\xFCller", "M" + r + "ller"},
        {"", "M\xC3\xBCller", "M\xC3\xBCller"},
        {"ISO_IR 999", "M\xFCller", "M" + r + "ller"},
    };
    for (const Case& c : cases) {
        const std::string shown = DicomTextToUtf8(c.bytes, c.characterSet);
        EXPECT_EQ(shown, c.shown) << c.characterSet << ": " << c.bytes;
        EXPECT_TRUE(platform::IsValidUtf8(shown));
    }
}

// Japanese, Korean and Chinese names switch character sets inside the text by ISO 2022 escape
// sequences; each run is shown in the set its escape selects, and a name's components and groups
// start again in the first set.
TEST(DicomText, CodeExtensionsAreReadRunByRun) {
    const std::string r(platform::kReplacementCharacter);
    struct Case {
        std::string characterSet;
        std::string bytes;
        std::string shown;
    };
    const Case cases[] = {
        // Kanji and hiragana (JIS X 0208) between ASCII.
        {"\\ISO 2022 IR 87",
         "Yamada^Tarou=\x1B$B;3ED\x1B(B^\x1B$BB@O:\x1B(B=\x1B$B$d$^$@\x1B(B^\x1B$B$?$m$&\x1B(B",
         "Yamada^Tarou=\xE5\xB1\xB1\xE7\x94\xB0^\xE5\xA4\xAA\xE9\x83\x8E="
         "\xE3\x82\x84\xE3\x81\xBE\xE3\x81\xA0^\xE3\x81\x9F\xE3\x82\x8D\xE3\x81\x86"},
        // Half-width katakana (JIS X 0201) as the first set, JIS X 0208 and back by ESC ( J.
        {"ISO 2022 IR 13\\ISO 2022 IR 87", "\xD4\xCF\xC0\xDE^\xC0\xDB\xB3=\x1B$B;3ED\x1B(J^\x1B$BB@O:\x1B(J",
         "\xEF\xBE\x94\xEF\xBE\x8F\xEF\xBE\x80\xEF\xBE\x9E^\xEF\xBE\x80\xEF\xBE\x9B\xEF\xBD\xB3="
         "\xE5\xB1\xB1\xE7\x94\xB0^\xE5\xA4\xAA\xE9\x83\x8E"},
        // JIS X 0212 beside JIS X 0208.
        {"\\ISO 2022 IR 87\\ISO 2022 IR 159", "A\x1B$(D0!\x1B$B;3\x1B(B", "A\xE4\xB8\x82\xE5\xB1\xB1"},
        // Korean (KS X 1001) and Chinese (GB 2312) in G1.
        {"\\ISO 2022 IR 149",
         "Hong^Gildong=\x1B$)C\xFB\xF3^\x1B$)C\xD1\xCE\xD4\xD7=\x1B$)C\xC8\xAB^\x1B$)C\xB1\xE6\xB5\xBF",
         "Hong^Gildong=\xE6\xB4\xAA^\xE5\x90\x89\xE6\xB4\x9E=\xED\x99\x8D^\xEA\xB8\xB8\xEB\x8F\x99"},
        {"\\ISO 2022 IR 58", "Zhang^XiaoDong=\x1B$)A\xD5\xC5^\x1B$)A\xD0\xA1\xB6\xAB=",
         "Zhang^XiaoDong=\xE5\xBC\xA0^\xE5\xB0\x8F\xE4\xB8\x9C="},
        // A delimiter returns to the first set: G1 is no longer designated after "^".
        {"\\ISO 2022 IR 149", "\x1B$)C\xC8\xAB^\xB1\xE6", "\xED\x99\x8D^" + r + r},
        // An escape sequence the reader does not know and an ESC that starts none stay as they
        // stand (shown as visible signs), taking no byte after them with them.
        {"\\ISO 2022 IR 87", "A\x1B$QB", "A\x1B$QB"},
        {"\\ISO 2022 IR 87", "Bad \x1B[2J", "Bad \x1B[2J"},
        {"\\ISO 2022 IR 87", "A\x1B", "A\x1B"},
        // A character the set does not hold and a character cut short: one replacement each.
        {"\\ISO 2022 IR 87", "\x1B$B/!;3\x1B(B", r + "\xE5\xB1\xB1"},
        {"\\ISO 2022 IR 87", "\x1B$B;3E", "\xE5\xB1\xB1" + r},
        {"\\ISO 2022 IR 87", "\xFF^B", r + "^B"},
    };
    for (const Case& c : cases) {
        const std::string shown = DicomTextToUtf8(c.bytes, c.characterSet);
        EXPECT_EQ(shown, c.shown) << c.characterSet << ": " << c.bytes;
        EXPECT_TRUE(platform::IsValidUtf8(shown));
    }
}

} // namespace
