/*
 * Runs the message queue, timers, modal loops, cross-thread sends and window state through real
 * threads and windows. The handlers are lambdas, and where a test has to know what arrived they
 * write to its locals, captured by reference, which the test checks once the loop has returned.
 * Tests of timers and timeouts put a ScopedTestClock in place first, so minutes of clock time pass
 * without real waiting. Where threads must meet at a certain point, joins, promises and atomic
 * flags set the order.
 */
#include "platform/core/Clock.h"
#include "platform/core/SystemPaths.h"
#include "platform/win/Window.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>
#include <vector>

using namespace platform;
using namespace std::chrono_literals;

namespace {

TEST(MessageLoop, PostedMessagesArriveInOrderAndQuitEndsTheLoop) {
    std::vector<WPARAM> seen;
    const HWND window = CreateWindow([&](HWND, uint32_t message, WPARAM wParam, LPARAM) -> LRESULT {
        if (message == WM_USER)
            seen.push_back(wParam);
        return 0;
    });
    std::jthread poster([window] {
        for (WPARAM i = 1; i <= 3; ++i)
            EXPECT_TRUE(PostMessage(window, WM_USER, i, 0));
    });
    // All three posts must be queued before the quit is, or the loop could end with some of them
    // unhandled.
    poster.join();
    PostQuitMessage(7);
    MSG msg;
    while (GetMessage(msg))
        DispatchMessage(msg);
    // GetMessage returns false on the quit but still fills msg, so the exit code 7 can be read
    // after the loop.
    EXPECT_EQ(msg.message, WM_QUIT);
    EXPECT_EQ(msg.wParam, 7u);
    EXPECT_EQ(seen, (std::vector<WPARAM>{1, 2, 3}));
    EXPECT_FALSE(PeekMessage(msg));
    DestroyWindow(window);
}

TEST(MessageLoop, TimersTickOnTheReplaceableClock) {
    ScopedTestClock testClock;
    const int64_t start = GetClock().MonotonicMs();
    int ticks = 0;
    int otherTicks = 0;
    const HWND dialog = CreateWindow([&](HWND self, uint32_t message, WPARAM wParam, LPARAM) -> LRESULT {
        // The tick is counted only for timer 1, because && stops before ++ticks for anything else;
        // the fifth tick ends the loop with 11.
        if (message == WM_TIMER && wParam == 1 && ++ticks == 5)
            EndDialog(self, 11);
        if (message == WM_TIMER && wParam == 2)
            ++otherTicks;
        return 0;
    });
    EXPECT_EQ(SetTimer(dialog, 1, 60000), 1u);
    EXPECT_EQ(SetTimer(dialog, 2, 1000), 2u);
    EXPECT_TRUE(KillTimer(dialog, 2));
    EXPECT_FALSE(KillTimer(dialog, 2));
    EXPECT_EQ(RunModalLoop(dialog), 11); // five minutes of clock time, at once
    EXPECT_EQ(ticks, 5);
    EXPECT_EQ(otherTicks, 0);
    // Five ticks of 60000 ms each make 300000 ms.
    EXPECT_GE(GetClock().MonotonicMs() - start, 300000);
    // Ending the dialog leaves its timer set, so this kill still finds one.
    EXPECT_TRUE(KillTimer(dialog, 1));
    DestroyWindow(dialog);
}

TEST(MessageLoop, ModalLoopEndsFromAnotherThreadOrWhenItsWindowGoes) {
    const HWND dialog = CreateWindow([](HWND, uint32_t, WPARAM, LPARAM) -> LRESULT { return 0; });
    // EndDialog may run before or after the modal loop starts; the result 2 has to arrive either
    // way.
    std::jthread ender([dialog] { EndDialog(dialog, 2); });
    EXPECT_EQ(RunModalLoop(dialog), 2);
    ender.join();

    std::jthread destroyer([dialog] { DestroyWindow(dialog); });
    // A window destroyed under its modal loop yields -1, which tells this apart from the EndDialog
    // result above.
    EXPECT_EQ(RunModalLoop(dialog), -1);
    destroyer.join();
    EXPECT_FALSE(EndDialog(dialog, 1));
}

// A worker sends to a dialog whose thread sits in a modal loop, and the dialog answers the worker
// from inside a nested modal loop that was opened by a handler of another send.
TEST(MessageLoop, SendsReachAThreadInsideModalLoopsWithoutDeadlock) {
    std::promise<std::pair<HWND, HWND>> created;
    std::atomic<bool> inNestedLoop{false};
    std::jthread dialogThread([&] {
        HWND box = 0;
        const HWND dialog = CreateWindow([&](HWND, uint32_t message, WPARAM wParam, LPARAM) -> LRESULT {
            if (message == WM_USER)
                return static_cast<LRESULT>(wParam) + 1;
            if (message == WM_USER + 1) {
                inNestedLoop = true;
                return RunModalLoop(box); // a message box opened by a handler
            }
            return 0;
        });
        box = CreateWindow([](HWND self, uint32_t message, WPARAM wParam, LPARAM) -> LRESULT {
            if (message == WM_USER + 2)
                EndDialog(self, static_cast<int>(wParam));
            return 0;
        });
        // Published only once box is assigned: the dialog's handler reads box by reference and
        // must not find 0 there.
        created.set_value({dialog, box});
        EXPECT_EQ(RunModalLoop(dialog), 1);
        DestroyWindow(box);
        DestroyWindow(dialog);
    });
    const auto [dialog, box] = created.get_future().get();
    EXPECT_EQ(SendMessage(dialog, WM_USER, 41, 0), 42);

    auto nested = std::async(std::launch::async, [dialog] { return SendMessage(dialog, WM_USER + 1, 0, 0); });
    // The flag is set inside the handler, so past this point the dialog's thread is already busy
    // with the first send.
    while (!inNestedLoop)
        std::this_thread::yield();
    // Another worker reaches the dialog while its thread is inside the nested loop.
    EXPECT_EQ(SendMessage(dialog, WM_USER, 1, 0), 2);
    // The 0 answers this send; the 6 travels through EndDialog and the nested RunModalLoop to
    // become the answer of the outer send.
    EXPECT_EQ(SendMessage(box, WM_USER + 2, 6, 0), 0);
    EXPECT_EQ(nested.get(), 6);
    // The outer loop is ended last, after the nested send has its answer.
    EndDialog(dialog, 1);
    dialogThread.join();
}

TEST(MessageLoop, WaitHandlingSendsServesSendsUntilDoneOrTimeout) {
    ScopedTestClock testClock;
    int served = 0;
    const HWND window = CreateWindow([&](HWND, uint32_t, WPARAM, LPARAM) -> LRESULT { return ++served; });
    std::atomic<bool> finished{false};
    const uint32_t self = CurrentThreadId();
    std::jthread worker([&] {
        EXPECT_EQ(SendMessage(window, WM_USER, 0, 0), 1);
        EXPECT_EQ(SendMessage(window, WM_USER, 0, 0), 2);
        // Set before the wake, so that the woken thread finds the condition true when it checks
        // again.
        finished = true;
        WakeThread(self);
    });
    EXPECT_TRUE(WaitHandlingSends([&] { return finished.load(); }));
    worker.join();
    const int64_t before = GetClock().MonotonicMs();
    // The condition never holds, so only the timeout of 120000 ms can end this wait.
    EXPECT_FALSE(WaitHandlingSends([] { return false; }, 120000ms, 60000ms));
    EXPECT_GE(GetClock().MonotonicMs() - before, 120000);
    DestroyWindow(window);
}

TEST(RegisterWindowMessage, SameNameSameNumberInTheRegisteredRange) {
    const uint32_t refresh = RegisterWindowMessage("REFRESH LIST");
    EXPECT_GE(refresh, 0xC000u);
    EXPECT_LE(refresh, 0xFFFFu);
    // Names are compared without regard to case.
    EXPECT_EQ(RegisterWindowMessage("refresh list"), refresh);
    EXPECT_NE(RegisterWindowMessage("REFRESH LISTS"), refresh);
    EXPECT_EQ(RegisterWindowMessage(""), 0u);
}

TEST(Window, EnabledStateAndHandlerReplacement) {
    const HWND window = CreateWindow([](HWND, uint32_t, WPARAM, LPARAM) -> LRESULT { return 1; });
    EXPECT_TRUE(IsWindowEnabled(window));
    // The return value tells whether the window was disabled before the call: false here, true
    // when it is enabled again below.
    EXPECT_FALSE(EnableWindow(window, false));
    EXPECT_FALSE(IsWindowEnabled(window));
    EXPECT_TRUE(EnableWindow(window, true));
    EXPECT_TRUE(SetWindowHandler(window, [](HWND, uint32_t, WPARAM, LPARAM) -> LRESULT { return 2; }));
    EXPECT_EQ(SendMessage(window, WM_USER, 0, 0), 2);
    EXPECT_TRUE(DestroyWindow(window));
    EXPECT_FALSE(DestroyWindow(window));
}

} // namespace
