/*
 * Checks that a semaphore's count stays between zero and its maximum, and that a release on one
 * thread ends a wait on another.
 */
#include "platform/sync/Semaphore.h"

#include "platform/core/Clock.h"
#include "platform/core/Win32Error.h"

#include <gtest/gtest.h>

#include <thread>

namespace {

TEST(Semaphore, CountsReleasesUpToItsMaximum) {
    platform::ScopedTestClock clock;
    platform::Semaphore semaphore(0, 2);
    EXPECT_EQ(semaphore.Wait(2000), platform::kWaitTimeout);

    int32_t previous = -1;
    EXPECT_TRUE(semaphore.Release(2, &previous));
    EXPECT_EQ(previous, 0);
    // The count already stands at its maximum of 2, so one more is refused and must change
    // nothing: exactly two of the three waits below succeed.
    EXPECT_FALSE(semaphore.Release(1));
    EXPECT_EQ(platform::GetLastError(), platform::kErrorTooManyPosts);

    EXPECT_EQ(semaphore.Wait(0), platform::kWaitObject0);
    EXPECT_EQ(semaphore.Wait(0), platform::kWaitObject0);
    EXPECT_EQ(semaphore.Wait(0), platform::kWaitTimeout);
}

TEST(Semaphore, ReleaseFromAnotherThreadWakesAWaiter) {
    platform::Semaphore semaphore(0, 1);
    std::jthread releaser([&] { semaphore.Release(); });
    EXPECT_EQ(semaphore.Wait(platform::kInfinite), platform::kWaitObject0);
    releaser.join();
}

} // namespace
