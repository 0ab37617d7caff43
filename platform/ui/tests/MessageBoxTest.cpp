#include "platform/ui/MessageBox.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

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

TEST(MessageBox, ChoiceBoxTakesTheScriptedIndexElseItsDefault) {
    const std::vector<std::string> choices = {"Send", "Update", "OK", "Cancel"};
    ScopedMessageBoxScript script({1, 7});
    EXPECT_TRUE(CanAskUser());
    EXPECT_EQ(MessageBoxChoice(0, "what now?", "Menu", choices, 2), 1u);
    EXPECT_EQ(MessageBoxChoice(0, "what now?", "Menu", choices, 2), 2u); // no such choice: the default
    EXPECT_EQ(MessageBoxChoice(0, "what now?", "Menu", choices, 3), 3u); // queue empty: the default
    EXPECT_EQ(script.Boxes().size(), 3u);
}

// Without a terminal and without a script nobody can answer: the default is taken, and callers
// that must not act on a default can tell beforehand.
TEST(MessageBox, WithoutATerminalNobodyCanAnswer) {
    const int saved = ::dup(STDIN_FILENO);
    const int null = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(null, 0);
    ::dup2(null, STDIN_FILENO);
    const bool canAsk = CanAskUser();
    const size_t chosen = MessageBoxChoice(0, "what now?", "Menu", {"Send", "OK"}, 1);
    const int answer = MessageBox(0, "sure?", "Question", MB_YESNO | MB_DEFBUTTON2);
    ::dup2(saved, STDIN_FILENO);
    ::close(saved);
    ::close(null);
    EXPECT_FALSE(canAsk);
    EXPECT_EQ(chosen, 1u);
    EXPECT_EQ(answer, kIdNo);
}

} // namespace
