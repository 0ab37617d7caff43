/*
 * Takes worker threads through start, suspension, resume and end, and reads the outcome from exit
 * codes and the last error. Most procedures capture the test's locals by reference, so the tests
 * wait for the thread's end before those locals go out of scope. Where the outcome depends on who
 * comes first, an event fixes the order between test and worker. Atomics hold the values that both
 * sides may touch while the worker runs.
 */
#include "platform/sync/Thread.h"

#include "platform/core/Clock.h"
#include "platform/core/SystemPaths.h"
#include "platform/core/Win32Error.h"
#include "platform/sync/Event.h"

#include <gtest/gtest.h>

#include <atomic>

namespace {

// In milliseconds; the one test that uses it lets this minute pass on the test clock.
constexpr uint32_t kWaitLong = 60'000;

TEST(Thread, StartsSuspendedRunsOnResumeAndReportsStillActiveUntilItEnds) {
    std::atomic<bool> ran{false};
    uint32_t result = 42;
    auto release = platform::CreateEvent(true, false);
    auto thread = platform::Thread::Create(
        [&](void* parameter) -> uint32_t {
            ran = true;
            // Keeps the procedure open after the resume; without it the thread could end before
            // the test reads kStillActive a second time.
            platform::WaitForSingleObject(release, platform::kInfinite);
            // The exit code comes out of the parameter, so 42 also proves that the pointer reached
            // the procedure.
            return *static_cast<uint32_t*>(parameter);
        },
        &result, true, "Upload");
    ASSERT_TRUE(thread);
    EXPECT_NE(thread->Id(), 0u);
    EXPECT_EQ(thread->ExitCode(), platform::kStillActive);
    EXPECT_FALSE(ran);

    // Returns the previous count: 1 from the suspended start. It is now 0, so the thread runs.
    EXPECT_EQ(thread->Resume(), 1);
    EXPECT_EQ(thread->ExitCode(), platform::kStillActive);
    platform::SetEvent(release);
    ASSERT_TRUE(thread->WaitForExit(platform::kInfinite));
    EXPECT_TRUE(ran);
    EXPECT_EQ(thread->ExitCode(), 42u);
    EXPECT_TRUE(thread->HasEnded());
}

TEST(Thread, KnowsItsOwnIdAndHandle) {
    uint32_t seenId = 0;
    platform::ThreadHandle seenHandle;
    auto thread = platform::Thread::Create(
        [&](void*) -> uint32_t {
            // Plain variables are enough here, as the test reads them only after WaitForExit has
            // reported the end.
            seenId = platform::CurrentThreadId();
            seenHandle = platform::CurrentThread();
            return 0;
        },
        nullptr, false);
    ASSERT_TRUE(thread->WaitForExit(platform::kInfinite));
    EXPECT_EQ(seenId, thread->Id());
    EXPECT_EQ(seenHandle, thread);
    EXPECT_EQ(platform::CurrentThread(), nullptr); // the test's own thread was not made here
}

// The lost wake-up: a job is handed over and the thread resumed while it is still finishing the
// previous job; its own suspend afterwards must not sleep through that resume.
TEST(Thread, ResumeBeforeTheThreadsOwnSuspendIsRemembered) {
    auto resumed = platform::CreateEvent(true, false);
    // Starts at -2 so that a result never written differs from 0, the remembered resume, and from
    // -1, the refusal.
    std::atomic<int32_t> suspendResult{-2};
    auto thread = platform::Thread::Create(
        [&](void*) -> uint32_t {
            // Blocks until the test's Resume() has returned, which guarantees that the resume
            // comes before the suspend.
            platform::WaitForSingleObject(resumed, platform::kInfinite);
            suspendResult = platform::CurrentThread()->Suspend();
            return 7;
        },
        nullptr, false);
    EXPECT_EQ(thread->Resume(), 0); // running: nothing to lower, but remembered
    platform::SetEvent(resumed);
    // Nothing resumes the thread a second time, so its end alone shows that Suspend() did not
    // sleep.
    ASSERT_TRUE(thread->WaitForExit(platform::kInfinite));
    EXPECT_EQ(suspendResult, 0);
    EXPECT_EQ(thread->ExitCode(), 7u);
}

TEST(Thread, SelfSuspendSleepsUntilResumed) {
    auto suspending = platform::CreateEvent(true, false);
    std::atomic<int> rounds{0};
    auto thread = platform::Thread::Create(
        [&](void*) -> uint32_t {
            for (int i = 0; i < 3; ++i) {
                // Announced before the suspend, so the test's resume may arrive first; the round
                // then depends on the resume being remembered.
                platform::SetEvent(suspending);
                platform::CurrentThread()->Suspend();
                ++rounds;
            }
            return 0;
        },
        nullptr, false);
    for (int i = 0; i < 3; ++i) {
        platform::WaitForSingleObject(suspending, platform::kInfinite);
        // Must come before the resume. A resumed worker may set the event for its next round at
        // once, and a later reset would erase that and leave the next unlimited wait hanging.
        platform::ResetEvent(suspending);
        // Whether the resume lands before or after the thread's suspend, one resume is one round.
        thread->Resume();
        // Round i is over when the counter goes from i to i + 1; for i = 0 the loop ends at 1.
        // HasEnded() stops the loop if the thread ends early.
        while (rounds.load() == i && !thread->HasEnded())
            std::this_thread::yield();
    }
    ASSERT_TRUE(thread->WaitForExit(platform::kInfinite));
    EXPECT_EQ(rounds, 3);
}

TEST(Thread, OnlyTheThreadItselfMaySuspendIt) {
    auto release = platform::CreateEvent(true, false);
    auto thread = platform::Thread::Create(
        [&](void*) -> uint32_t { return platform::WaitForSingleObject(release, platform::kInfinite); },
        nullptr, false);
    // Called on the test's thread, so it is refused; the worker keeps waiting for its event and
    // can still end normally.
    EXPECT_EQ(thread->Suspend(), -1);
    EXPECT_EQ(platform::GetLastError(), platform::kErrorNotSupported);
    platform::SetEvent(release);
    EXPECT_TRUE(thread->WaitForExit(platform::kInfinite));
    // The procedure returns the result of its own wait, so this code shows that the event ended
    // it.
    EXPECT_EQ(thread->ExitCode(), platform::kWaitObject0);
}

TEST(Thread, WaitForExitTimesOutOnTheReplaceableClock) {
    platform::ScopedTestClock clock;
    // Created suspended, so it cannot end by itself and the timed wait is certain to run out.
    auto thread = platform::Thread::Create([](void*) -> uint32_t { return 0; }, nullptr, true);
    const int64_t start = platform::GetClock().MonotonicMs();
    EXPECT_FALSE(thread->WaitForExit(kWaitLong));
    EXPECT_GE(platform::GetClock().MonotonicMs() - start, kWaitLong);
    EXPECT_EQ(thread->ExitCode(), platform::kStillActive);
    // Without this resume the procedure would not start and the unlimited wait below would not
    // return.
    thread->Resume();
    EXPECT_TRUE(thread->WaitForExit(platform::kInfinite));
    EXPECT_EQ(thread->ExitCode(), 0u);
}

TEST(Thread, EscapingExceptionEndsOnlyTheThread) {
    // Throws an int, which a handler for std::exception alone would not catch.
    auto thread = platform::Thread::Create([](void*) -> uint32_t { throw 5; }, nullptr, false);
    ASSERT_TRUE(thread->WaitForExit(platform::kInfinite));
    EXPECT_EQ(thread->ExitCode(), 0xFFFFFFFFu);
}

} // namespace
