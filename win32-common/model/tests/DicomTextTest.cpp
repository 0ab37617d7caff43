// Element texts in the character sets files from other sites carry, converted for showing.
#include "model/DicomText.h"

#include "platform/core/Utf8Text.h"

#include <gtest/gtest.h>

namespace {

// Bytes of a file's text in its character set, and how they are shown.
struct Case {
    std::string characterSet;
    std::string bytes;
    std::string shown;
};

// The cases are persons' names unless `kind` says otherwise.
template <size_t N>
void ExpectShown(const Case (&cases)[N], DicomValueKind kind = DicomValueKind::PersonName) {
    for (const Case& c : cases) {
        const std::string shown = DicomTextToUtf8(c.bytes, c.characterSet, kind);
        EXPECT_EQ(shown, c.shown) << c.characterSet << ": " << c.bytes;
        EXPECT_TRUE(platform::IsValidUtf8(shown));
    }
}

TEST(DicomText, TextsAreConvertedFromTheFilesCharacterSetAndWhatCannotBeIsReplaced) {
    const std::string r(platform::kReplacementCharacter);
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
    ExpectShown(cases);
}

// Japanese, Korean and Chinese names switch character sets inside the text by ISO 2022 escape
// sequences; each run is shown in the set its escape selects, and a name's components and groups
// start again in the first set.
TEST(DicomText, CodeExtensionsAreReadRunByRun) {
    const std::string r(platform::kReplacementCharacter);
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
    ExpectShown(cases);
}

// The single-byte character sets with code extensions: a name reads the same whether its
// characters are in G1 from the start (value 1), designated by ESC - F at each component, or
// written without code extensions at all.
TEST(DicomText, SingleByteSetsWithCodeExtensionsReadAsTheirPlainForm) {
    struct Case {
        std::string ir; // the registration number of the set
        std::string plain;
        std::string designated; // ESC - F before each component
        std::string shown;
    };
    const Case cases[] = {
        {"100", "M\xFCller^J\xFCrgen", "\x1B-AM\xFCller^\x1B-AJ\xFCrgen",
         "M\xC3\xBCller^J\xC3\xBCrgen"}, // Müller^Jürgen
        {"101", "Dvo\xF8\xE1k^Anton\xEDn", "\x1B-BDvo\xF8\xE1k^\x1B-BAnton\xEDn",
         "Dvo\xC5\x99\xC3\xA1k^Anton\xC3\xADn"}, // Dvořák^Antonín
        {"109",
         "\xA1"
         "a\xF5"
         "ar^\xC5"
         "ensu",
         "\x1B-C\xA1"
         "a\xF5"
         "ar^\x1B-C\xC5"
         "ensu",
         "\xC4\xA6"
         "a\xC4\xA1"
         "ar^\xC4\x8A"
         "ensu"}, // Ħaġar^Ċensu
        {"110", "V\xEFtols^J\xE0nis", "\x1B-DV\xEFtols^\x1B-DJ\xE0nis",
         "V\xC4\xABtols^J\xC4\x81nis"}, // Vītols^Jānis
        {"144", "\xB8\xD2\xD0\xDD\xDE\xD2^\xB8\xD2\xD0\xDD",
         "\x1B-L\xB8\xD2\xD0\xDD\xDE\xD2^\x1B-L\xB8\xD2\xD0\xDD",
         "\xD0\x98\xD0\xB2\xD0\xB0\xD0\xBD\xD0\xBE\xD0\xB2^\xD0\x98\xD0\xB2\xD0\xB0\xD0\xBD"}, // Иванов^Иван
        {"127", "\xCD\xD3\xE6^\xD9\xE4\xEA", "\x1B-G\xCD\xD3\xE6^\x1B-G\xD9\xE4\xEA",
         "\xD8\xAD\xD8\xB3\xD9\x86^\xD8\xB9\xD9\x84\xD9\x8A"}, // حسن^علي
        {"126", "\xD0\xE1\xF0\xE1\xE4\xFC\xF0\xEF\xF5\xEB\xEF\xF2^\xCD\xDF\xEA\xEF\xF2",
         "\x1B-F\xD0\xE1\xF0\xE1\xE4\xFC\xF0\xEF\xF5\xEB\xEF\xF2^\x1B-F\xCD\xDF\xEA\xEF\xF2",
         "\xCE\xA0\xCE\xB1\xCF\x80\xCE\xB1\xCE\xB4\xCF\x8C\xCF\x80\xCE\xBF\xCF\x85\xCE\xBB\xCE\xBF\xCF\x82^"
         "\xCE\x9D\xCE\xAF\xCE\xBA\xCE\xBF\xCF\x82"}, // Παπαδόπουλος^Νίκος
        {"138", "\xF9\xF8\xE5\xEF^\xE3\xE1\xE5\xF8\xE4", "\x1B-H\xF9\xF8\xE5\xEF^\x1B-H\xE3\xE1\xE5\xF8\xE4",
         "\xD7\xA9\xD7\xA8\xD7\x95\xD7\x9F^\xD7\x93\xD7\x91\xD7\x95\xD7\xA8\xD7\x94"}, // שרון^דבורה
        {"148", "\xD6zt\xFCrk^\xDE\xFCkr\xFC", "\x1B-M\xD6zt\xFCrk^\x1B-M\xDE\xFCkr\xFC",
         "\xC3\x96zt\xC3\xBCrk^\xC5\x9E\xC3\xBCkr\xC3\xBC"}, // Öztürk^Şükrü
        {"203", "\xBCuvray^Zo\xEB", "\x1B-b\xBCuvray^\x1B-bZo\xEB", "\xC5\x92uvray^Zo\xC3\xAB"}, // Œuvray^Zoë
        {"166", "\xCA\xC1\xAA\xD2\xC2^\xE3\xA8\xB4\xD5", "\x1B-T\xCA\xC1\xAA\xD2\xC2^\x1B-T\xE3\xA8\xB4\xD5",
         "\xE0\xB8\xAA\xE0\xB8\xA1\xE0\xB8\x8A\xE0\xB8\xB2\xE0\xB8\xA2^"
         "\xE0\xB9\x83\xE0\xB8\x88\xE0\xB8\x94\xE0\xB8\xB5"}, // สมชาย^ใจดี
    };
    for (const Case& c : cases) {
        const std::string extended = "ISO 2022 IR " + c.ir;
        constexpr DicomValueKind kName = DicomValueKind::PersonName;
        EXPECT_EQ(DicomTextToUtf8(c.plain, extended, kName), c.shown) << extended;
        EXPECT_EQ(DicomTextToUtf8(c.designated, "\\" + extended, kName), c.shown)
            << extended << " by escapes";
        EXPECT_EQ(DicomTextToUtf8(c.designated, extended, kName), c.shown) << extended << " designated again";
        EXPECT_EQ(DicomTextToUtf8(c.plain, "ISO_IR " + c.ir, kName), c.shown) << "ISO_IR " << c.ir;
    }
}

// Single-byte and multi-byte sets in one name, as sites mixing alphabets write them; what a set
// does not hold and what no set is designated for are replaced, one character each.
TEST(DicomText, SingleByteSetsMixWithMultiByteSets) {
    const std::string r(platform::kReplacementCharacter);
    const Case cases[] = {
        // "Müller=山田": Latin-1 in G1 from the start, JIS X 0208 by escape.
        {"ISO 2022 IR 100\\ISO 2022 IR 87", "M\xFCller=\x1B$B;3ED\x1B(B",
         "M\xC3\xBCller=\xE5\xB1\xB1\xE7\x94\xB0"},
        // "Renée^Müller", then Cyrillic by escape inside one component.
        {"\\ISO 2022 IR 100\\ISO 2022 IR 144",
         "\x1B-ARen\xE9"
         "e^\x1B-AM\xFCller \x1B-L\xB8\xD2\xD0\xDD",
         "Ren\xC3\xA9"
         "e^M\xC3\xBCller \xD0\x98\xD0\xB2\xD0\xB0\xD0\xBD"},
        // Korean in G1 replaced by Latin-1 in G1.
        {"\\ISO 2022 IR 149\\ISO 2022 IR 100", "\x1B$)C\xC8\xAB\x1B-A\xFC", "\xED\x99\x8D\xC3\xBC"},
        // The component after "^" starts again without G1: its high bytes are replaced.
        {"\\ISO 2022 IR 100", "\x1B-AR\xE9^M\xFC", "R\xC3\xA9^M" + r},
        // Bytes that Latin-3 and Thai leave empty.
        {"ISO 2022 IR 109", "A\xA5Z", "A" + r + "Z"},
        {"ISO 2022 IR 166", "\xA1\xFC", "\xE0\xB8\x81" + r},
    };
    ExpectShown(cases);
}

// Where a designation ends depends on the kind of value: a person's name starts each component
// and group ("^", "=") in the first character set again, every other value only each line and
// value ("\\", CR, LF, FF, TAB). The same bytes as a description and as a name.
TEST(DicomText, DesignationsEndAtTheSeparatorsOfTheKindOfValue) {
    const std::string r(platform::kReplacementCharacter);
    const std::string ivanov = "\xD0\x98\xD0\xB2\xD0\xB0\xD0\xBD\xD0\xBE\xD0\xB2"; // Иванов
    const std::string pyotr = "\xD0\x9F\xD1\x91\xD1\x82\xD1\x80";                  // Пётр
    struct KindCase {
        std::string characterSet;
        std::string bytes;
        std::string asText;
        std::string asName;
    };
    const KindCase cases[] = {
        // "a=Иванов" with Cyrillic designated before the "=".
        {"\\ISO 2022 IR 144", "\x1B-La=\xB8\xD2\xD0\xDD\xDE\xD2", "a=" + ivanov,
         "a=" + r + r + r + r + r + r},
        // "Ivanov^Petr=Иванов^Пётр": one designation for the whole ideographic group.
        {"\\ISO 2022 IR 144", "Ivanov^Petr=\x1B-L\xB8\xD2\xD0\xDD\xDE\xD2^\xBF\xF1\xE2\xE0",
         "Ivanov^Petr=" + ivanov + "^" + pyotr, "Ivanov^Petr=" + ivanov + "^" + r + r + r + r},
        // Designated again at each component: the same in both kinds.
        {"\\ISO 2022 IR 144", "Ivanov^Petr=\x1B-L\xB8\xD2\xD0\xDD\xDE\xD2^\x1B-L\xBF\xF1\xE2\xE0",
         "Ivanov^Petr=" + ivanov + "^" + pyotr, "Ivanov^Petr=" + ivanov + "^" + pyotr},
        // Korean (KS X 1001) in G1: "홍^길".
        {"\\ISO 2022 IR 149", "\x1B$)C\xC8\xAB^\xB1\xE6", "\xED\x99\x8D^\xEA\xB8\xB8",
         "\xED\x99\x8D^" + r + r},
        {"\\ISO 2022 IR 149", "Hong=\x1B$)C\xC8\xAB=\xB1\xE6", "Hong=\xED\x99\x8D=\xEA\xB8\xB8",
         "Hong=\xED\x99\x8D=" + r + r},
        // The line and value separators end a designation in every kind of value.
        {"\\ISO 2022 IR 144", "\x1B-L\xB8\r\n\xB8", "\xD0\x98\r\n" + r, "\xD0\x98\r\n" + r},
        {"\\ISO 2022 IR 144", "\x1B-L\xB8\f\xB8", "\xD0\x98\f" + r, "\xD0\x98\f" + r},
        {"\\ISO 2022 IR 144", "\x1B-L\xB8\t\xB8", "\xD0\x98\t" + r, "\xD0\x98\t" + r},
        {"\\ISO 2022 IR 149", "\x1B$)C\xC8\xAB\\\xC8\xAB", "\xED\x99\x8D\\" + r + r,
         "\xED\x99\x8D\\" + r + r},
    };
    for (const KindCase& c : cases) {
        EXPECT_EQ(DicomTextToUtf8(c.bytes, c.characterSet, DicomValueKind::Text), c.asText)
            << c.characterSet << " as a text: " << c.bytes;
        EXPECT_EQ(DicomTextToUtf8(c.bytes, c.characterSet, DicomValueKind::PersonName), c.asName)
            << c.characterSet << " as a name: " << c.bytes;
    }
}

// A value longer than any screen shows is converted from its start only: what is shown is the
// shown text of a start that ends on a whole character or escape sequence, and the cut is marked.
TEST(DicomText, OnlyTheStartOfAHugeValueIsConvertedAndTheCutIsMarked) {
    const size_t bound = kDicomTextShownBytes;
    const std::string mark = kDicomTextCutMark;
    const std::string r(platform::kReplacementCharacter);
    const auto expectCut = [&](const std::string& value, const std::string& characterSet, size_t whole,
                               DicomValueKind kind) {
        const std::string shown = DicomTextToUtf8(value, characterSet, kind);
        EXPECT_EQ(shown, DicomTextToUtf8(value.substr(0, whole), characterSet, kind) + mark) << characterSet;
        EXPECT_EQ(shown.find(r), std::string::npos) << characterSet << ": a character was split";
        EXPECT_TRUE(platform::IsValidUtf8(shown));
    };
    // ASCII, and up to the bound a value is shown whole, unmarked.
    EXPECT_EQ(DicomTextToUtf8(std::string(bound, 'A'), "", DicomValueKind::PersonName),
              std::string(bound, 'A'));
    expectCut(std::string(bound + 1, 'A'), "", bound, DicomValueKind::PersonName);
    // A three-byte UTF-8 character (€) and a two-byte Latin-1 one across the bound.
    const std::string euro = "\xE2\x82\xAC";
    expectCut(std::string(bound - 1, 'a') + euro + "b", "ISO_IR 192", bound - 1, DicomValueKind::Text);
    expectCut(std::string(bound - 1, 'a') + "\xFC\xFC", "ISO_IR 100", bound, DicomValueKind::Text);
    // GB18030: a four-byte character (0x81 30 81 30, U+0080) and a two-byte one (张).
    expectCut(std::string(bound - 2, 'a') + "\x81\x30\x81\x30" + "b", "GB18030", bound + 2,
              DicomValueKind::Text);
    expectCut(std::string(bound - 1, 'a') + "\xD5\xC5\xD5\xC5", "GB18030", bound + 1, DicomValueKind::Text);
    // JIS X 0208 after its escape sequence: neither the sequence nor a kanji is split.
    const std::string kanji = "\x1B$B" + std::string("\x3B\x33\x45\x44"); // 山田
    expectCut(std::string(bound - 2, 'a') + kanji + kanji, "\\ISO 2022 IR 87", bound + 1,
              DicomValueKind::PersonName);
    expectCut(std::string(bound - 4, 'a') + kanji + kanji, "\\ISO 2022 IR 87", bound + 1,
              DicomValueKind::PersonName);
    // Bytes the character set does not hold, eight million of them: the shown text stays within
    // what the bound allows (a replacement character for each byte converted).
    std::string invalid(8 * 1024 * 1024, '\xFF');
    for (const char* characterSet : {"ISO_IR 13", "ISO_IR 192", "GB18030", "\\ISO 2022 IR 87"}) {
        const std::string shown = DicomTextToUtf8(invalid, characterSet, DicomValueKind::PersonName);
        EXPECT_LE(shown.size(), (bound + 4) * r.size() + mark.size()) << characterSet;
        EXPECT_TRUE(shown.ends_with(mark)) << characterSet;
        EXPECT_TRUE(platform::IsValidUtf8(shown)) << characterSet;
    }
}

} // namespace
