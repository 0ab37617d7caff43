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

} // namespace
