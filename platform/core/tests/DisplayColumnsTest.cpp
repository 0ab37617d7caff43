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

} // namespace
