#include "platform/ui/MessageBox.h"

#include <gtest/gtest.h>

namespace {

using namespace platform;

TEST(MessageBox, DefaultButtonOfEachType) {
    struct Case {
        uint32_t type;
        int expected;
    };
    const Case cases[] = {
        {MB_OK | MB_ICONERROR, kIdOk},
        {MB_YESNO | MB_ICONWARNING, kIdYes},
        {MB_YESNO | MB_DEFBUTTON2, kIdNo},
        {MB_OKCANCEL, kIdOk},
        {MB_YESNOCANCEL | MB_DEFBUTTON3, kIdCancel},
        {MB_RETRYCANCEL | MB_DEFBUTTON3, kIdRetry}, // no third button: the first
    };
    for (const Case& c : cases)
        EXPECT_EQ(MessageBoxDefaultButton(c.type), c.expected) << std::hex << c.type;
}

TEST(MessageBox, ScriptedAnswersAreTakenInOrderThenTheDefault) {
    ScopedMessageBoxScript script({kIdNo});
    EXPECT_EQ(MessageBox(0, "first?", "One", MB_YESNO), kIdNo);
    EXPECT_EQ(MessageBox(0, "second?", "Two", MB_YESNO), kIdYes);
    const auto boxes = script.Boxes();
    ASSERT_EQ(boxes.size(), 2u);
    EXPECT_EQ(boxes[0].caption, "One");
    EXPECT_TRUE(boxes[0].scripted);
    EXPECT_EQ(boxes[1].text, "second?");
    EXPECT_FALSE(boxes[1].scripted);
}

} // namespace
