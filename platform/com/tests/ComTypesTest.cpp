/*
 * Checks the text form of GUIDs, the conversions between Variant types and the text of a result
 * code. The conversions run from a table, in which each row gives a source, a target type and the
 * expected outcome.
 */
#include "platform/com/ComTypes.h"

#include <gtest/gtest.h>

namespace {

using namespace platform::com;

TEST(Guid, TextFormRoundTripsAndRejectsOtherForms) {
    const GUID guid{0x7DD95801, 0x9882, 0x11CF, {0x9F, 0xA9, 0x00, 0xAA, 0x00, 0x6C, 0x42, 0xC4}};
    EXPECT_EQ(GuidToString(guid), "{7DD95801-9882-11CF-9FA9-00AA006C42C4}");
    // Parsing accepts lower-case digits, although formatting produces upper case.
    EXPECT_EQ(GuidFromString("{7dd95801-9882-11cf-9fa9-00aa006c42c4}"), guid);
    // In turn: empty text, no braces, a last group one digit short, a plus sign in place of a
    // dash, and a letter that is not a hex digit.
    for (const char* bad :
         {"", "7DD95801-9882-11CF-9FA9-00AA006C42C4", "{7DD95801-9882-11CF-9FA9-00AA006C42C}",
          "{7DD95801+9882-11CF-9FA9-00AA006C42C4}", "{7DD9580G-9882-11CF-9FA9-00AA006C42C4}"})
        EXPECT_FALSE(GuidFromString(bad)) << bad;
}

TEST(Variant, ConversionsFollowAutomationRules) {
    struct Case {
        Variant from;
        VarType to;
        bool converts;
        Variant expected;
    };
    // 2147483648 is one more than an int32_t can hold, so it must fail and not wrap. True becomes
    // -1, the automation value of VARIANT_TRUE.
    const Case cases[] = {
        {Variant("42"), VarType::I4, true, Variant(42)},
        {Variant("-7"), VarType::I4, true, Variant(-7)},
        {Variant("+5"), VarType::I4, true, Variant(5)},
        {Variant("4x"), VarType::I4, false, {}},
        {Variant(""), VarType::I4, false, {}},
        {Variant("2147483648"), VarType::I4, false, {}},
        {Variant(12), VarType::Bstr, true, Variant("12")},
        {Variant(true), VarType::I4, true, Variant(-1)},
        {Variant(), VarType::Bstr, true, Variant("")},
        {Variant("True"), VarType::Bool, true, Variant(true)},
        {Variant("yes"), VarType::Bool, false, {}},
    };
    for (const Case& c : cases) {
        Variant converted;
        EXPECT_EQ(c.from.ChangeType(c.to, converted), c.converts) << c.from.ToString();
        // The result is compared only for successful rows; a failed conversion's output is left
        // unspecified here.
        if (c.converts) {
            EXPECT_EQ(converted, c.expected) << c.from.ToString();
        }
    }
    // ToI4 has no way to report failure, so text that is not a number reads as 0.
    EXPECT_EQ(Variant("oops").ToI4(), 0);
    EXPECT_EQ(ResultText(REGDB_E_CLASSNOTREG), "0x80040154");
}

} // namespace
