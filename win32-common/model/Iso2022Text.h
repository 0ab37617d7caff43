// Texts written with ISO 2022 code extensions, as Japanese, Korean and Chinese files and files
// mixing alphabets hold them: escape sequences inside the text select the character set of the
// characters that follow (JIS X 0208 for kanji and kana, JIS X 0212, half-width katakana,
// KS X 1001, GB 2312; the single-byte sets of the ISO 8859 family and Thai in G1), and a value or
// a line (and in a person's name each component and group) starts again in the file's first
// character set.
// For showing only: the bytes themselves are what is stored and sent.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

class Iso2022Text {
public:
    // The reader of texts in `specificCharacterSet` (a file's (0008,0005), its values joined with
    // "\"), when every value names a set it reads: "ISO 2022 IR 6" or none (ASCII), the
    // single-byte sets "ISO 2022 IR 100", "... IR 101", "... IR 109", "... IR 110",
    // "... IR 144", "... IR 127", "... IR 126", "... IR 138", "... IR 148", "... IR 203",
    // "... IR 166" and "... IR 13" (JIS X 0201), and the multi-byte sets "ISO 2022 IR 87",
    // "... IR 159", "... IR 149" and "... IR 58". Empty for any other character set, which the
    // caller converts otherwise.
    static std::optional<Iso2022Text> For(const std::string& specificCharacterSet);

    // `bytes` as UTF-8: each run of characters in the set its escape sequence selects, an escape
    // sequence the reader does not know as it stands (ESC and the ASCII bytes of the sequence), and
    // one replacement character U+FFFD for each byte or character that its set does not hold.
    // The designations return to the first sets after each line and value separator (CR, LF, FF,
    // TAB, `\`) and, in a person's name (`personName`), after each `^` and `=` too.
    std::string ToUtf8(const std::string& bytes, bool personName) const;

    // The same for the start of `bytes`: reading stops at the first escape sequence or character
    // that starts at or past `limit` bytes, so a sequence or a character is never split; `read`
    // is the number of bytes read (all of them when it is `bytes.size()`).
    std::string ToUtf8(const std::string& bytes, bool personName, size_t limit, size_t& read) const;

    // The character sets an escape sequence can select.
    enum class Set {
        None,     // no set (G1 before any designation)
        Ascii,    // ISO 646 (IR 6), and JIS X 0201 Roman (IR 14) read as ASCII
        Katakana, // JIS X 0201 half-width katakana (IR 13), in G1
        JisX0208, // IR 87, in G0
        JisX0212, // IR 159, in G0
        KsX1001,  // IR 149, in G1
        Gb2312,   // IR 58, in G1
        // The 96-character sets of the single-byte character sets, in G1.
        Latin1,   // IR 100 (ISO 8859-1)
        Latin2,   // IR 101 (ISO 8859-2)
        Latin3,   // IR 109 (ISO 8859-3)
        Latin4,   // IR 110 (ISO 8859-4)
        Cyrillic, // IR 144 (ISO 8859-5)
        Arabic,   // IR 127 (ISO 8859-6)
        Greek,    // IR 126 (ISO 8859-7)
        Hebrew,   // IR 138 (ISO 8859-8)
        Latin5,   // IR 148 (ISO 8859-9)
        Latin9,   // IR 203 (ISO 8859-15)
        Thai,     // IR 166 (TIS 620)
    };

private:
    Iso2022Text(Set g0, Set g1) : InitialG0(g0), InitialG1(g1) {}

    Set InitialG0;
    Set InitialG1;
};
