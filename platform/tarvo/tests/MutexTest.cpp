/*
 * Checks that misuse of the mutex comes back as an error number: EDEADLK for a second lock by the
 * owner, EPERM for an unlock by a thread that does not hold it.
 */
#include "platform/tarvo/Mutex.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <thread>

namespace {

TEST(TarvoMutexTest, SecondLockByTheOwnerFailsInsteadOfDeadlocking) {
    platform::tarvo::Mutex mutex;
    ASSERT_EQ(mutex.as_mutex_lock(), 0);
    EXPECT_EQ(mutex.as_mutex_lock(), EDEADLK);
    EXPECT_EQ(mutex.as_mutex_unlock(), 0);
    // The failed second lock added no count, so one unlock already released the mutex.
    EXPECT_EQ(mutex.as_mutex_unlock(), EPERM);
}

TEST(TarvoMutexTest, OnlyTheOwnerCanRelease) {
    platform::tarvo::Mutex mutex;
    ASSERT_EQ(mutex.as_mutex_lock(), 0);
    int fromOther = 0;
    // join() ends the other thread before `fromOther` is read.
    std::jthread([&] { fromOther = mutex.as_mutex_unlock(); }).join();
    EXPECT_EQ(fromOther, EPERM);
    EXPECT_EQ(mutex.as_mutex_unlock(), 0);
}

} // namespace
