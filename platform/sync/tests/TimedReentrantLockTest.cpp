/*
 * Exercises the lock within one thread and between two: passing through again as owner, giving up
 * at the limit, and handover on release. The result of Acquire decides who releases, so Release()
 * follows only Taken.
 */
#include "platform/sync/TimedReentrantLock.h"

#include "platform/core/Clock.h"

#include <gtest/gtest.h>

#include <thread>

namespace {

using Result = platform::TimedReentrantLock::Result;

TEST(TimedReentrantLock, OwnerPassesThroughAgain) {
    platform::TimedReentrantLock lock;
    EXPECT_EQ(lock.Acquire(2000), Result::Taken);
    EXPECT_EQ(lock.Owner(), platform::ThisThreadId());
    EXPECT_EQ(lock.Acquire(2000), Result::AlreadyOwned);
    // Nesting is not counted: two acquisitions, but only the first returned Taken, so one release
    // frees the lock.
    lock.Release();
    EXPECT_EQ(lock.Owner(), 0u);
}

TEST(TimedReentrantLock, OtherThreadGivesUpAtTheLimit) {
    platform::ScopedTestClock clock;
    platform::TimedReentrantLock lock;
    ASSERT_EQ(lock.Acquire(2000), Result::Taken);
    // Starts as the opposite of what is expected, so a thread that never stored its result cannot
    // pass the test.
    Result result = Result::Taken;
    int64_t waited = 0;
    std::jthread other([&] {
        const int64_t start = platform::GetClock().MonotonicMs();
        result = lock.Acquire(2000);
        waited = platform::GetClock().MonotonicMs() - start;
    });
    // The results are plain variables, so the thread has to be finished before they are read.
    other.join();
    EXPECT_EQ(result, Result::TimedOut);
    EXPECT_GE(waited, 2000);
    EXPECT_EQ(lock.Waiters(), 0);
    lock.Release();
}

TEST(TimedReentrantLock, WaiterGetsTheLockWhenReleased) {
    platform::TimedReentrantLock lock;
    ASSERT_EQ(lock.Acquire(2000), Result::Taken);
    Result result = Result::TimedOut;
    std::jthread other([&] {
        // An hour on the ordinary clock, so in practice only the release can end this wait.
        result = lock.Acquire(3'600'000);
        if (result == Result::Taken)
            lock.Release();
    });
    while (lock.Waiters() == 0)
        std::this_thread::yield();
    // The other thread is registered as a waiter by now, so Release() goes through its notifying
    // path and does more than clear the owner.
    lock.Release();
    other.join();
    EXPECT_EQ(result, Result::Taken);
}

} // namespace
