/*
 * Checks that the scoped test clock stands still without a scale until it is slept on or advanced,
 * runs at a multiple of real time when given one, and gives way to the earlier clock when its
 * scope ends.
 */
#include "platform/core/Clock.h"

#include <gtest/gtest.h>

#include <thread>

using namespace std::chrono_literals;

namespace {

TEST(TestClock, StandsStillUntilAdvancedOrSlept) {
    platform::ScopedTestClock scoped;
    auto& clock = platform::GetClock();
    const int64_t start = clock.MonotonicMs();
    const auto wall = clock.Now();
    std::this_thread::sleep_for(5ms);
    EXPECT_EQ(clock.MonotonicMs(), start);
    clock.Sleep(300'000ms); // five minutes, at once
    EXPECT_EQ(clock.MonotonicMs(), start + 300'000);
    scoped.clock().Advance(1500ms);
    EXPECT_EQ(clock.MonotonicMs(), start + 301'500);
    EXPECT_EQ(clock.Now() - wall, 301'500ms);
}

TEST(TestClock, SleepUnlessStopsEarlyAndOtherwiseRunsTheWholeSpan) {
    platform::ScopedTestClock scoped;
    auto& clock = platform::GetClock();
    const int64_t start = clock.MonotonicMs();
    int polls = 0;
    // The condition is polled before each one-second step: the checks fall at 0, 1000 and 2000 ms,
    // the third is true, and so only 2000 of the 60,000 ms pass.
    EXPECT_TRUE(clock.SleepUnless(
        60'000ms, [&] { return ++polls == 3; }, 1000ms));
    EXPECT_EQ(clock.MonotonicMs(), start + 2000);
    EXPECT_FALSE(clock.SleepUnless(
        10'000ms, [] { return false; }, 1000ms));
    EXPECT_EQ(clock.MonotonicMs(), start + 12'000);
}

TEST(TestClock, TimedWaitSeesAnotherThreadsSignal) {
    platform::ScopedTestClock scoped(1000.0); // a second of clock time is a millisecond of real time
    std::mutex mutex;
    std::condition_variable cv;
    bool ready = false;
    std::jthread setter([&] {
        platform::GetClock().Sleep(2000ms);
        std::lock_guard guard(mutex);
        ready = true;
        cv.notify_all();
    });
    std::unique_lock lock(mutex);
    EXPECT_TRUE(platform::GetClock().WaitFor(cv, lock, 600'000ms, [&] { return ready; }));
    // The mutex is released before the join: had the wait timed out, the setter could still need
    // it, and the join would never return.
    lock.unlock();
    setter.join();
}

TEST(RealClock, IsRestoredAfterTheScope) {
    auto* before = &platform::GetClock();
    {
        platform::ScopedTestClock scoped;
        EXPECT_NE(&platform::GetClock(), before);
    }
    EXPECT_EQ(&platform::GetClock(), before);
}

} // namespace
