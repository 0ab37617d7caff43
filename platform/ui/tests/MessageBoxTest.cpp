#include "platform/ui/MessageBox.h"

#include <gtest/gtest.h>

#include "platform/win/Window.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <thread>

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
    EXPECT_EQ(MessageBoxChoice(0, "what now?", "Menu", choices, 2, 3), 1u);
    EXPECT_EQ(MessageBoxChoice(0, "what now?", "Menu", choices, 2, 3), 2u); // no such choice: the default
    EXPECT_EQ(MessageBoxChoice(0, "what now?", "Menu", choices, 3, 3), 3u); // queue empty: the default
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
    const size_t chosen = MessageBoxChoice(0, "what now?", "Menu", {"Send", "OK"}, 1, 1);
    const int answer = MessageBox(0, "sure?", "Question", MB_YESNO | MB_DEFBUTTON2);
    ::dup2(saved, STDIN_FILENO);
    ::close(saved);
    ::close(null);
    EXPECT_FALSE(canAsk);
    EXPECT_EQ(chosen, 1u);
    EXPECT_EQ(answer, kIdNo);
}

// Standard input on a fresh pseudo-terminal for the time of a test: the boxes ask there, and the
// test types on its other end.
class TerminalInput {
public:
    TerminalInput() {
        m_master = ::posix_openpt(O_RDWR | O_NOCTTY);
        if (m_master < 0 || ::grantpt(m_master) != 0 || ::unlockpt(m_master) != 0)
            return;
        const int terminal = ::open(::ptsname(m_master), O_RDWR | O_NOCTTY);
        m_saved = ::dup(STDIN_FILENO);
        ::dup2(terminal, STDIN_FILENO);
        ::close(terminal);
    }
    ~TerminalInput() {
        if (m_saved >= 0) {
            ::dup2(m_saved, STDIN_FILENO);
            ::close(m_saved);
        }
        if (m_master >= 0)
            ::close(m_master);
    }
    bool Ready() const { return m_saved >= 0 && ::isatty(STDIN_FILENO); }
    void Type(const std::string& text) const {
        [[maybe_unused]] const ssize_t written = ::write(m_master, text.data(), text.size());
    }

private:
    int m_master = -1;
    int m_saved = -1;
};

// A box waiting for its answer serves what other threads send to its thread's windows as it comes
// (a worker that reports every file through a sent message goes on while the box waits).
TEST(MessageBoxOnATerminal, ServesSentMessagesWhileItWaits) {
    TerminalInput input;
    ASSERT_TRUE(input.Ready());
    std::atomic<int> served{0};
    const HWND window =
        CreateWindow([&served](HWND, uint32_t, WPARAM, LPARAM) -> LRESULT { return ++served; });
    std::jthread worker([&] {
        for (int i = 0; i < 200; ++i)
            SendMessage(window, WM_USER, 0, 0);
        input.Type("y\n"); // answered only once every send was served
    });
    EXPECT_EQ(MessageBox(0, "Upgrade now?", "Upgrade Status", MB_YESNO | MB_DEFBUTTON2), kIdYes);
    worker.join();
    EXPECT_EQ(served, 200);
    DestroyWindow(window);
}

// A stop signal's cancel path interrupts the boxes: the one waiting and every one asked until the
// prompts resume take the answer that does nothing, and say that nobody chose it.
TEST(MessageBoxOnATerminal, AnInterruptedBoxTakesTheAnswerThatDoesNothing) {
    TerminalInput input;
    ASSERT_TRUE(input.Ready());
    const HWND window = CreateWindow([](HWND, uint32_t, WPARAM, LPARAM) -> LRESULT { return 0; });
    std::jthread stopper([window] {
        SendMessage(window, WM_USER, 0, 0); // served by the waiting box: it waits now
        InterruptPrompts();
    });
    EXPECT_EQ(MessageBox(0, "Start Sending Immediately?", "Settings", MB_YESNO), kIdNo);
    stopper.join();
    EXPECT_TRUE(PromptsInterrupted());
    input.Type("y\n"); // typed after the stop: no answer
    EXPECT_EQ(MessageBox(0, "Retry?", "Error", MB_RETRYCANCEL), kIdCancel);
    EXPECT_EQ(MessageBoxChoice(0, "what now?", "Menu", {"Send", "OK", "Cancel"}, 1, 2), 2u);
    ResumePrompts();
    EXPECT_FALSE(PromptsInterrupted());
    EXPECT_EQ(MessageBox(0, "Sure?", "Question", MB_YESNO | MB_DEFBUTTON2), kIdYes); // the "y" typed
    DestroyWindow(window);
}

} // namespace
