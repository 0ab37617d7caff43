// Texts written with ISO 2022 code extensions, as Japanese, Korean and Chinese files hold them:
// escape sequences inside the text select the character set of the characters that follow
// (JIS X 0208 for kanji and kana, JIS X 0212, half-width katakana, KS X 1001, GB 2312), and a
// value, a name's component or group, or a line starts again in the file's first character set.
// For showing only: the bytes themselves are what is stored and sent.
#pragma once

#include <optional>
#include <string>

class Iso2022Text {
public:
    // The reader of texts in `specificCharacterSet` (a file's (0008,0005), its values joined with
    // "\"), when every value names a set it reads: "ISO 2022 IR 6" or none (ASCII),
    // "ISO 2022 IR 13" (JIS X 0201), "ISO 2022 IR 87", "ISO 2022 IR 159", "ISO 2022 IR 149" and
    // "ISO 2022 IR 58". Empty for any other character set, which the caller converts otherwise.
    static std::optional<Iso2022Text> For(const std::string& specificCharacterSet);

    // `bytes` as UTF-8: each run of characters in the set its escape sequence selects, an escape
    // sequence the reader does not know as it stands (ESC and the ASCII bytes of the sequence), and
    // one replacement character U+FFFD for each byte or character that its set does not hold.
    std::string ToUtf8(const std::string& bytes) const;

    // The character sets an escape sequence can select.
    enum class Set {
        None,     // no set (G1 before any designation)
        Ascii,    // ISO 646 (IR 6), and JIS X 0201 Roman (IR 14) read as ASCII
        Katakana, // JIS X 0201 half-width katakana (IR 13), in G1
        JisX0208, // IR 87, in G0
        JisX0212, // IR 159, in G0
        KsX1001,  // IR 149, in G1
        Gb2312,   // IR 58, in G1
    };

private:
    Iso2022Text(Set g0, Set g1) : InitialG0(g0), InitialG1(g1) {}

    Set InitialG0;
    Set InitialG1;
};
