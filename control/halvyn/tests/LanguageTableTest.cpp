/*
 * Checks the language resource, the lookup of its texts by key and the parser that fills the
 * table. Two tests load the resource itself, while the parser test feeds in short strings, so that
 * its rules show apart from the resource's contents. Tables are not shared between tests or parser
 * cases, because looking up a missing key adds it to the table.
 */
#include "control/halvyn/LanguageTable.h"

#include <gtest/gtest.h>

namespace {

TEST(LanguageTable, ResourceHoldsItsKeysAndTexts) {
    LanguageTable table;
    ASSERT_TRUE(LoadLanguageResource(table));
    // Counted before the lookups below, which could add keys and change the size.
    EXPECT_EQ(table.texts.size(), 73u);
    const std::pair<const char*, const char*> texts[] = {
        {"Label.Send", "Send"},
        {"Label.PatientName", "Patient Name"},
        {"Label.StudyDate", "Study Date"},
        {"Label.SeriesCount", "Series Count"},
        {"Label.ImageCount", "Image Count"},
        {"Label.DirectoryName", "Directory"},
        {"Label.FileCount", "Files"},
        {"Label.TotalSize", "Size"},
        {"Label.SeriesImageCount", "Ser/Img Cnt"},
        {"Label.Modality", "Modality"},
        {"Label.StudyDesc", "Study Description"},
        {"Label.Primary", "Primary"},
        {"Label.Attachments", "Attachments"},
        {"Month.01", "Jan"},
        {"Month.03", "Mar"},
        {"Month.12", "Dec"},
        {"CStore.ErrorText.Code.45001", "Error during network initialization"},
        {"CStore.ErrorText.Code.45007", "No acceptable presentation context - cannot transfer images"},
        {"CStore.ErrorText.Code.45013",
         "TCP/IP Error during association release. Remote AE aborted association."},
    };
    for (const auto& [key, text] : texts)
        EXPECT_EQ(GetLanguageText(table, key), text) << key;
    // Indexing adds a missing key with an empty text, so an absent key fails this check too.
    for (const char* key :
         {"Label.Import", "Text.DurivizWarning", "Label.AddAnother.Alt", "DownloadComplete", "IMPushed"})
        EXPECT_FALSE(table.texts[key].empty()) << key;
    // The resource's last line has no line end.
    EXPECT_EQ(table.lastLine, "langValues[IMPushed] = Images sent");
}

TEST(LanguageTable, MissingKeyShowsTheKeyBetweenExclamationMarks) {
    LanguageTable table;
    LoadLanguageResource(table);
    EXPECT_EQ(GetLanguageText(table, "Label.Nothing"), "!Label.Nothing!");
    // This count has to come before the indexing below, which would create the entry itself.
    EXPECT_EQ(table.texts.count("Label.Nothing"), 1u);
    EXPECT_EQ(table.texts["Label.Nothing"], "");
}

TEST(LanguageTable, ParserDropsEveryEqualsSignButOneRightAfterAnother) {
    struct Case {
        const char* data;
        const char* key;
        const char* value;
    };
    // The first equals sign splits key from value and later ones vanish, so b=c becomes bc; one
    // directly after another stays, as in =b. A line without a key is filed under the empty key.
    const Case cases[] = {
        {"A = b=c", "A", "bc"},
        {"A ==b", "A", "=b"},
        {"A\t=\t spaced text \t", "A", "spaced text"},
        {"first = 1\r\nA = x", "A", "x"},
        {" = orphan\r\nB = 1", "", "orphan"},
        {"novalue", "novalue", ""},
    };
    for (const Case& c : cases) {
        LanguageTable table;
        ParseLanguageResource(table, c.data);
        ASSERT_EQ(table.texts.count(c.key), 1u) << c.data;
        EXPECT_EQ(table.texts[c.key], c.value) << c.data;
    }
    // After a line end the next byte is taken into the new key as it stands.
    LanguageTable table;
    // The equals sign after the line end therefore starts the key instead of splitting it, and the
    // next one splits.
    ParseLanguageResource(table, "a = 1\r\n=b = 2");
    EXPECT_EQ(table.texts["=b"], "2");
}

} // namespace
