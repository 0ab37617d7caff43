#include "platform/core/DisplayColumns.h"

#include <gtest/gtest.h>

namespace {

// Names in several scripts as a terminal lays them out.
TEST(DisplayColumns, CountsWhatATerminalShows) {
    struct Case {
        const char* text;
        size_t columns;
    };
    const Case cases[] = {
        {"", 0},
        {"Ivanov^Petr", 11},
        {"Иванов^Пётр", 11},                         // Cyrillic: two bytes a letter
        {"Müller^Jürgen Ñoño", 18},                  // Latin-1 letters
        {"Mu\xCC\x88ller", 6},                       // "u" and a combining diaeresis
        {"山田^太郎", 9},                            // ideographs take two columns each
        {"ﾔﾏﾀﾞ^ﾀﾛｳ", 8},                             // half-width katakana one
        {"ＡＢ", 4},                                 // full-width Latin two
        {"홍^길동", 7},                              // Hangul syllables two
        {"\xE1\x84\x92\xE1\x85\xA9\xE1\x86\xBC", 2}, // a Hangul syllable in jamo: leading, vowel, final
        {"שלום", 4},                                 // Hebrew
        {"a\xE2\x80\x8B"
         "b",
         2},                     // a zero width space
        {"\xF0\x9F\x98\x80", 2}, // an emoji
        {"\xF0\xA0\x80\x80", 2}, // an ideograph beyond the first plane
        {"a\xFF"
         "b",
         3},                 // a byte that is no character counts as U+FFFD
        {"\xE2\x90\x9B", 1}, // the visible sign of an escape
    };
    for (const Case& c : cases)
        EXPECT_EQ(platform::DisplayColumns(c.text), c.columns) << c.text;
}

TEST(DisplayColumns, AStartNeverSplitsACharacterOrItsMarks) {
    struct Case {
        const char* text;
        size_t columns;
        const char* start;
    };
    const Case cases[] = {
        {"Иванов", 3, "Ива"},
        {"山田太郎", 3, "山"}, // the second ideograph would need a fourth column
        {"山田太郎", 4, "山田"},
        {"Mu\xCC\x88ller", 2, "Mu\xCC\x88"}, // the mark goes with its letter
        {"Mu\xCC\x88ller", 1, "M"},
        {"abc", 10, "abc"},
        {"abc", 0, ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(platform::FirstColumns(c.text, c.columns), c.start) << c.text << " " << c.columns;
        EXPECT_LE(platform::DisplayColumns(platform::FirstColumns(c.text, c.columns)), c.columns);
    }
}

// Texts are broken at blanks, by the columns they take: no word is cut unless it is longer than a
// line, and a row's continuation is indented deeper than the row.
TEST(DisplayColumns, TextsWrapAtBlanksByColumns) {
    struct Case {
        std::string text;
        size_t columns;
        std::string wrapped;
    };
    const Case cases[] = {
        {"The transfer could not reach the server's address", 20,
         "The transfer could\nnot reach the\nserver's address"},
        {"The transfer could not reach the server's address", 0,
         "The transfer could not reach the server's address"},
        {"short\n\nlines stay", 20, "short\n\nlines stay"},
        {"exactly ten", 11, "exactly ten"},
        {"  M\u00FCller^J\u00FCrgen | head and neck | 01 19, 2004", 24,
         "  M\u00FCller^J\u00FCrgen | head\n    and neck | 01 19,\n    2004"},
        {"\u5C71\u7530\u592A\u90CE \u5C71\u7530\u592A\u90CE", 10,
         "\u5C71\u7530\u592A\u90CE\n\u5C71\u7530\u592A\u90CE"},
        {"a/very/long/path/without/blanks", 10, "a/very/lon\ng/path/wit\nhout/blank\ns"},
        {"word  \t  gap", 6, "word\n\t  gap"},
        {"\u5C71x", 1, "\u5C71\nx"}, // a character wider than the line still goes
        {"        deep indentation here", 12, "        deep\nindentation\nhere"},
        // A word that fits a line but not after the indentation: the indentation gives way.
        {std::string(25, ' ') + "TRACKING-FILE.status", 39, std::string(19, ' ') + "TRACKING-FILE.status"},
        {"  ab averylongword12", 16, "  ab\n averylongword12"},
        // A row's continuation reads as one, also after a line feed's sign and blanks.
        {"  Real^Patient \u240A  Fake^Person | e+1", 22, "  Real^Patient \u240A\n    Fake^Person | e+1"},
    };
    for (const Case& c : cases) {
        const std::string wrapped = platform::WrappedText(c.text, c.columns);
        EXPECT_EQ(wrapped, c.wrapped) << c.columns << ": " << c.text;
    }
}

} // namespace
