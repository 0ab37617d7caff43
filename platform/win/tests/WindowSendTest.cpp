#include "platform/core/SystemPaths.h"
#include "platform/core/Win32Error.h"
#include "platform/win/Window.h"

#include <gtest/gtest.h>

#include <poll.h>

#include <atomic>
#include <barrier>
#include <cstring>
#include <future>
#include <string>
#include <thread>
#include <vector>

using namespace platform;

namespace {

// A thread that owns one window and runs a message loop until the window is told to quit.
class WindowThread {
public:
    explicit WindowThread(WindowProc handler) {
        std::promise<HWND> created;
        auto ready = created.get_future();
        m_thread = std::jthread([this, handler = std::move(handler), &created]() mutable {
            m_threadId = CurrentThreadId();
            const HWND window = CreateWindow(std::move(handler), "worker");
            created.set_value(window);
            MSG msg;
            while (GetMessage(msg))
                DispatchMessage(msg);
            DestroyWindow(window);
        });
        m_window = ready.get();
    }
    ~WindowThread() {
        PostMessage(m_window, WM_QUIT, 0, 0);
        m_thread.join();
    }
    HWND window() const { return m_window; }
    uint32_t threadId() const { return m_threadId; }

private:
    std::jthread m_thread;
    HWND m_window = 0;
    std::atomic<uint32_t> m_threadId{0};
};

// Lets the held owner go on every path out of a test, so that its thread can be joined.
class OnExitRelease {
public:
    explicit OnExitRelease(std::promise<void>& release) : m_release(release) {}
    ~OnExitRelease() { Release(); }
    OnExitRelease(const OnExitRelease&) = delete;
    OnExitRelease& operator=(const OnExitRelease&) = delete;
    void Release() {
        if (!m_done)
            m_release.set_value();
        m_done = true;
    }

private:
    std::promise<void>& m_release;
    bool m_done = false;
};

TEST(SendMessage, SameThreadCallsTheHandlerAtOnceAndOtherThreadsWaitForTheOwner) {
    std::atomic<uint32_t> handledOn{0};
    auto handler = [&](HWND, uint32_t message, WPARAM wParam, LPARAM lParam) -> LRESULT {
        handledOn = CurrentThreadId();
        return message == WM_USER ? static_cast<LRESULT>(wParam) * 10 + lParam : 0;
    };
    const HWND local = CreateWindow(handler);
    EXPECT_EQ(SendMessage(local, WM_USER, 4, 2), 42);
    EXPECT_EQ(handledOn, CurrentThreadId());
    EXPECT_TRUE(IsWindowOfCurrentThread(local));

    WindowThread owner(handler);
    EXPECT_FALSE(IsWindowOfCurrentThread(owner.window()));
    EXPECT_EQ(SendMessage(owner.window(), WM_USER, 7, 1), 71);
    EXPECT_EQ(handledOn, owner.threadId());
    EXPECT_EQ(GetWindowThreadId(owner.window()), owner.threadId());
    EXPECT_TRUE(DestroyWindow(local));
}

TEST(SendNotifyMessage, ReturnsBeforeTheOwnerHandlesItAndKeepsTheOrderOfSends) {
    // The owner is held inside the first message until the sender has sent two more without
    // waiting: neither call may wait for it, and the owner then sees all in the order sent,
    // the waiting send after them.
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::vector<LPARAM> seen; // the owner's alone until the waiting send returns
    WindowThread owner([&](HWND, uint32_t message, WPARAM, LPARAM lParam) -> LRESULT {
        if (message != WM_USER)
            return 0;
        if (lParam == 1)
            released.wait();
        seen.push_back(lParam);
        return 0;
    });
    OnExitRelease guard{release};
    for (LPARAM n : {1, 2, 3}) {
        SetLastError(0);
        EXPECT_TRUE(SendNotifyMessage(owner.window(), WM_USER, 0, n)) << n;
    }
    guard.Release();
    EXPECT_EQ(SendMessage(owner.window(), WM_USER, 0, 4), 0);
    EXPECT_EQ(seen, (std::vector<LPARAM>{1, 2, 3, 4}));

    // A window of the calling thread handles it at once; no window fails as a send does.
    int handled = 0;
    const HWND local = CreateWindow([&](HWND, uint32_t, WPARAM, LPARAM) -> LRESULT { return ++handled; });
    EXPECT_TRUE(SendNotifyMessage(local, WM_USER, 0, 0));
    EXPECT_EQ(handled, 1);
    ASSERT_TRUE(DestroyWindow(local));
    for (HWND target : {local, HWND{0}}) {
        SetLastError(0);
        EXPECT_FALSE(SendNotifyMessage(target, WM_USER, 0, 0)) << target;
        EXPECT_EQ(GetLastError(), kErrorInvalidWindowHandle) << target;
    }
    EXPECT_FALSE(SendNotifyMessage(owner.window(), WM_COPYDATA, 0, 0));
}

TEST(SendMessage, ToNoWindowReturnsZeroWithInvalidWindowHandle) {
    const HWND window = CreateWindow([](HWND, uint32_t, WPARAM, LPARAM) -> LRESULT { return 5; });
    ASSERT_TRUE(DestroyWindow(window));
    for (HWND target : {window, HWND{0}, HWND{0x7FFFFFF0}}) {
        SetLastError(0);
        EXPECT_EQ(SendMessage(target, WM_USER, 0, 0), 0) << target;
        EXPECT_EQ(GetLastError(), kErrorInvalidWindowHandle) << target;
        EXPECT_FALSE(IsWindow(target)) << target;
        EXPECT_FALSE(PostMessage(target, WM_USER, 0, 0)) << target;
    }
}

// Thread A sends to B; B's handler sends back to A while A is still waiting in its send.
TEST(SendMessage, OwnerInsideItsOwnSendStillHandlesSendsToItsWindows) {
    std::atomic<HWND> relayWindow{0};
    WindowThread b([&relayWindow](HWND, uint32_t message, WPARAM wParam, LPARAM) -> LRESULT {
        return message == WM_USER + 1 ? 1 + SendMessage(relayWindow, WM_USER + 10, wParam, 0) : 0;
    });
    const HWND bWindow = b.window();
    // The relay passes our request on to B from inside its handler; B calls the relay back.
    WindowThread relay([bWindow](HWND, uint32_t message, WPARAM wParam, LPARAM) -> LRESULT {
        if (message == WM_USER)
            return SendMessage(bWindow, WM_USER + 1, wParam, 0);
        return message == WM_USER + 10 ? static_cast<LRESULT>(wParam) * 3 : 0;
    });
    relayWindow = relay.window();
    EXPECT_EQ(SendMessage(relay.window(), WM_USER, 5, 0), 16);

    // The same chain with this thread as the one that is called back: it waits in its send to B
    // and handles B's call to its own window meanwhile.
    const HWND mine = CreateWindow([](HWND, uint32_t message, WPARAM wParam, LPARAM) -> LRESULT {
        return message == WM_USER + 10 ? static_cast<LRESULT>(wParam) + 100 : 0;
    });
    WindowThread back([mine](HWND, uint32_t message, WPARAM wParam, LPARAM) -> LRESULT {
        return message == WM_USER + 1 ? SendMessage(mine, WM_USER + 10, wParam, 0) * 2 : 0;
    });
    EXPECT_EQ(SendMessage(back.window(), WM_USER + 1, 1, 0), 202);
    DestroyWindow(mine);
}

// Two threads that are in no message loop send to each other's windows at the same moment.
TEST(SendMessage, TwoThreadsSendingToEachOtherBothComplete) {
    for (int round = 0; round < 50; ++round) {
        std::promise<HWND> firstWindow, secondWindow;
        auto firstReady = firstWindow.get_future().share();
        auto secondReady = secondWindow.get_future().share();
        std::barrier both(2);
        std::atomic<int> sendsDone{0};
        LRESULT firstResult = 0, secondResult = 0;
        std::jthread first([&] {
            firstWindow.set_value(CreateWindow([](HWND, uint32_t, WPARAM, LPARAM) -> LRESULT { return 1; }));
            const HWND other = secondReady.get();
            both.arrive_and_wait();
            firstResult = SendMessage(other, WM_USER, 0, 0);
            ++sendsDone; // keep the window alive, and served, until the other send is answered too
            WaitHandlingSends([&] { return sendsDone == 2; }, std::nullopt, std::chrono::milliseconds(1));
        });
        std::jthread second([&] {
            secondWindow.set_value(CreateWindow([](HWND, uint32_t, WPARAM, LPARAM) -> LRESULT { return 2; }));
            const HWND other = firstReady.get();
            both.arrive_and_wait();
            secondResult = SendMessage(other, WM_USER, 0, 0);
            ++sendsDone;
            WaitHandlingSends([&] { return sendsDone == 2; }, std::nullopt, std::chrono::milliseconds(1));
        });
        first.join();
        second.join();
        ASSERT_EQ(firstResult, 2);
        ASSERT_EQ(secondResult, 1);
    }
}

TEST(SendMessage, CopyDataReachesTheHandlerAsACopy) {
    std::vector<unsigned char> payload(100000);
    for (size_t i = 0; i < payload.size(); ++i)
        payload[i] = static_cast<unsigned char>(i * 7);
    struct Seen {
        std::vector<unsigned char> bytes;
        const void* pointer = nullptr;
        uintptr_t dwData = 0;
    };
    Seen seen;
    auto handler = [&](HWND, uint32_t message, WPARAM, LPARAM lParam) -> LRESULT {
        if (message != WM_COPYDATA)
            return 0;
        const auto* record = reinterpret_cast<const COPYDATASTRUCT*>(lParam);
        const auto* bytes = static_cast<const unsigned char*>(record->lpData);
        seen.bytes.assign(bytes, bytes + record->cbData);
        seen.pointer = record->lpData;
        seen.dwData = record->dwData;
        return record->cbData;
    };
    WindowThread owner(handler);
    const HWND local = CreateWindow(handler);
    for (HWND target : {owner.window(), local}) {
        seen = Seen{};
        COPYDATASTRUCT record{9, static_cast<uint32_t>(payload.size()), payload.data()};
        EXPECT_EQ(SendMessage(target, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&record)),
                  static_cast<LRESULT>(payload.size()));
        EXPECT_EQ(seen.bytes, payload);
        EXPECT_NE(seen.pointer, payload.data());
        EXPECT_EQ(seen.dwData, 9u);
    }
    COPYDATASTRUCT empty{3, 0, nullptr};
    EXPECT_EQ(SendMessage(owner.window(), WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&empty)), 0);
    EXPECT_FALSE(PostMessage(owner.window(), WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&empty)));
    DestroyWindow(local);
}

// A send to a window whose thread ends, or that another thread destroys, before its owner handles
// the message is released at once, never stuck.
TEST(SendMessage, SenderIsReleasedWhenTheOwnerThreadEndsOrTheWindowGoes) {
    for (bool destroyElsewhere : {false, true}) {
        std::promise<HWND> created;
        std::promise<void> leave;
        std::jthread owner([&] {
            created.set_value(CreateWindow([](HWND, uint32_t, WPARAM, LPARAM) -> LRESULT { return 9; }));
            leave.get_future().wait(); // never handles a message
        });
        const HWND window = created.get_future().get();
        auto result = std::async(std::launch::async, [window] {
            SetLastError(0);
            const LRESULT answer = SendMessage(window, WM_USER, 0, 0);
            return std::make_pair(answer, GetLastError());
        });
        if (destroyElsewhere) {
            EXPECT_TRUE(DestroyWindow(window));
        } else {
            leave.set_value();
            owner.join();
        }
        const auto [answer, error] = result.get();
        EXPECT_EQ(answer, 0) << destroyElsewhere;
        EXPECT_EQ(error, kErrorInvalidWindowHandle) << destroyElsewhere;
        EXPECT_FALSE(IsWindow(window));
        if (destroyElsewhere) {
            leave.set_value();
            owner.join();
        }
    }
}

TEST(SendMessage, HandlerThatThrowsStillReleasesItsSender) {
    std::promise<HWND> created;
    std::promise<std::string> caught;
    std::jthread owner([&] {
        const HWND window = CreateWindow([](HWND, uint32_t message, WPARAM, LPARAM) -> LRESULT {
            if (message == WM_USER)
                throw std::runtime_error("handler failed");
            return 0;
        });
        created.set_value(window);
        try {
            MSG msg;
            while (GetMessage(msg))
                DispatchMessage(msg);
        } catch (const std::exception& e) {
            caught.set_value(e.what());
        }
    });
    const HWND window = created.get_future().get();
    EXPECT_EQ(SendMessage(window, WM_USER, 0, 0), 0);
    EXPECT_EQ(caught.get_future().get(), "handler failed");
    owner.join();
}

} // namespace

namespace {

// A thread that waits on descriptors of its own (a prompt on standard input) still serves the
// messages sent to its windows as they come: its wake descriptor tells it.
TEST(WindowWakeDescriptor, BecomesReadableWhenAMessageIsSentToTheThread) {
    std::atomic<int> handled{0};
    const HWND mine = CreateWindow([&handled](HWND, uint32_t message, WPARAM wParam, LPARAM) -> LRESULT {
        if (message == WM_USER + 1)
            ++handled;
        return static_cast<LRESULT>(wParam) + 1;
    });
    const int wake = ThreadWakeDescriptor();
    ASSERT_GE(wake, 0);
    EXPECT_EQ(ThreadWakeDescriptor(), wake); // one per thread
    std::atomic<LRESULT> answer{0};
    std::jthread sender([&] {
        for (WPARAM i = 0; i < 3; ++i)
            answer = SendMessage(mine, WM_USER + 1, i, 0);
    });
    for (bool woken = true; woken && handled < 3;) {
        pollfd ready{wake, POLLIN, 0};
        woken = ::poll(&ready, 1, 60'000) == 1;
        EXPECT_TRUE(woken) << "no wake within a minute";
        ClearThreadWake();
        PumpSentMessages();
    }
    DestroyWindow(mine); // a send still waiting (no wake came) is released, so the sender ends
    sender.join();
    EXPECT_EQ(answer, 3);
}

} // namespace
