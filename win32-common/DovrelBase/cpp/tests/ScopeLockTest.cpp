/*
 * Checks who owns a ScopeLock as guards nest, time out or wait, and how ThreadManagementBlock's
 * accessors behave when they cannot get the block's lock. The lock is reentrant per thread, so the
 * tests that need contention use a second thread and join it before reading its results.
 */
#include "DovrelBase/cpp/ScopeLock.h"

#include "DovrelBase/cpp/SysThread.h"
#include "SyncTestLog.h"
#include "platform/core/Clock.h"
#include "platform/sync/TimedReentrantLock.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

using ::testing::ElementsAre;

namespace {

TEST(ScopeLock, NestedGuardsOnOneThreadReleaseAtTheOutermost) {
    ScopeLock lock;
    {
        ScopeLockGuard outer(lock);
        EXPECT_TRUE(outer.Succeeded());
        EXPECT_TRUE(outer.TakenHere());
        {
            ScopeLockGuard inner(lock);
            EXPECT_TRUE(inner.Succeeded());
            EXPECT_FALSE(inner.TakenHere());
        }
        // The inner guard did not take the lock itself, so its end must leave the outer one's
        // ownership in place.
        EXPECT_EQ(lock.Owner(), platform::ThisThreadId());
    }
    EXPECT_EQ(lock.Owner(), 0u);
}

// A thread asking for a lock that another thread keeps gives up after two seconds of clock time;
// the block's accessors then log and return their failure values without doing their work.
TEST(ScopeLock, HeldLockMakesTheBlockAccessorsFailAfterTheLimit) {
    platform::ScopedTestClock clock;
    RecordingLog log;
    auto block = ThreadManagementBlock::Create([](void*) -> uint32_t { return 0; }, "Upload", log.get(),
                                               "test", nullptr);
    ASSERT_TRUE(block);

    // Drops whatever creating the block logged, so that the exact list below holds only the four
    // failures.
    log.Clear();
    ScopeLockGuard held(block->m_lock);
    ASSERT_TRUE(held);
    int32_t resumed = 0;
    int32_t queueResumed = 0;
    // The results start with values other than the expected failure values, so a call that leaves
    // them untouched is noticed.
    bool running = true;
    uint32_t exitCode = 0;
    int64_t waited = 0;
    // These calls need a thread of their own: on the thread that holds the lock they would simply
    // enter it again.
    std::jthread other([&] {
        const int64_t start = platform::GetClock().MonotonicMs();
        resumed = block->ResumeThread(log.get(), "CUploadDlg::StartThread", true);
        waited = platform::GetClock().MonotonicMs() - start;
        queueResumed = block->ResumeQueueThread(log.get(), "CMThreadedJobQ::AddJob");
        running = block->WaitForThreadExit(log.get(), exitCode);
        block->SetThreadType("Upload"); // logs through the creator's logger
    });
    other.join();
    EXPECT_EQ(resumed, 167);
    EXPECT_EQ(queueResumed, 167);
    EXPECT_FALSE(running);
    EXPECT_GE(waited, 2000);
    EXPECT_THAT(log.Messages(),
                ElementsAre("ThreadManagementBlock::ResumeThread - Failed to acquire scope lock",
                            "ThreadManagementBlock::ResumeQueueThread - Failed to acquire scope lock",
                            "ThreadManagementBlock::WaitForThreadExit - Failed to acquire scope lock",
                            "ThreadManagementBlock::SetThreadType - Failed to acquire scope lock"));
    for (const auto& line : log.Lines())
        EXPECT_EQ(line.first, kLogError);
    EXPECT_EQ(block->GetThreadType(), ""); // the setter did nothing

    // Once free, the same calls work: the thread was never resumed, so its count is still 1.
    ScopeLock::Release(block->m_lock);
    EXPECT_EQ(block->ResumeThread(nullptr, "test", false), 1);
}

TEST(ScopeLock, WaiterTakesTheLockWhenTheOwnerLetsGo) {
    ScopeLock lock;
    // Held by pointer so that reset can release the lock at a chosen moment, before the scope
    // ends.
    auto guard = std::make_unique<ScopeLockGuard>(lock);
    bool succeeded = false;
    std::jthread other([&] {
        ScopeLockGuard waiting(lock);
        succeeded = waiting.Succeeded() && waiting.TakenHere();
    });
    // Releasing before the other thread is queued would let it find a free lock, and the handover
    // to a waiter would go untested.
    while (lock.m_lock.Waiters() == 0)
        std::this_thread::yield();
    guard.reset();
    other.join();
    EXPECT_TRUE(succeeded);
    EXPECT_EQ(lock.Owner(), 0u);
}

} // namespace
