/*
 * Drives worker threads through ThreadManagementBlock and the SysThread functions: start
 * suspended, resume, suspend from within, and read the exit code. Workers block on an event or on
 * a shared slot, so the tests decide when they may go on. Resume calls return the earlier suspend
 * count, or -1 on failure, and RecordingLog captures what was reported. A worker must be resumed
 * and released before a test waits for it without a time limit, or that wait never ends.
 */
#include "DovrelBase/cpp/SysThread.h"

#include "SyncTestLog.h"
#include "platform/core/Win32Error.h"
#include "platform/sync/Event.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>

using ::testing::ElementsAre;
using ::testing::MatchesRegex;
using ::testing::StartsWith;

namespace {

TEST(ThreadManagementBlock, StartsSuspendedResumesWithCountOneAndReportsStillActive) {
    RecordingLog log;
    // Holds the worker until the test sets it. A satisfied wait returns 0, so the worker ends with
    // 0 + 5 = 5, a code that cannot be mistaken for a default.
    auto release = platform::CreateEvent(true, false);
    auto block = ThreadManagementBlock::Create(
        [&](void*) -> uint32_t { return platform::WaitForSingleObject(release, platform::kInfinite) + 5; },
        "UploadThread", log.get(), "CUploadDlg::StartUpload", nullptr);
    ASSERT_TRUE(block);
    EXPECT_EQ(block->GetThreadName(), "UploadThread");
    EXPECT_EQ(block->GetCreator(), "CUploadDlg::StartUpload");
    EXPECT_EQ(block->GetThreadId(), block->GetThread()->Id());
    EXPECT_EQ(block->GetHandle(), block->GetThread());
    EXPECT_THAT(block->Describe(), MatchesRegex("<0x[0-9a-f]{8,}> id <0x[0-9a-f]{8}>"));
    block->SetThreadType("Upload");

    uint32_t exitCode = 0;
    EXPECT_TRUE(block->WaitForThreadExit(log.get(), exitCode)); // suspended still counts as running
    EXPECT_EQ(exitCode, platform::kStillActive);

    // The return value is the suspend count before the call: 1 means the thread was asleep and now
    // runs. The second call below gets 0, as there was nothing left to wake.
    EXPECT_EQ(block->ResumeThread(log.get(), "CUploadDlg::StartUpload", true), 1);
    EXPECT_TRUE(block->WaitForThreadExit(log.get(), exitCode));
    EXPECT_EQ(exitCode, platform::kStillActive);

    EXPECT_EQ(block->ResumeThread(log.get(), "CUploadDlg::Again", true), 0);
    // Must come before the unlimited wait below, since the worker cannot end until this event is
    // set.
    platform::SetEvent(release);
    block->GetThread()->WaitForExit(platform::kInfinite);
    EXPECT_FALSE(block->WaitForThreadExit(log.get(), exitCode));
    EXPECT_EQ(exitCode, 5u);

    const auto lines = log.Lines();
    // One line for the creation and one per resume; the three WaitForThreadExit calls add none,
    // whether the thread is running or has ended.
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0].first, kLogDebug);
    EXPECT_THAT(lines[0].second,
                MatchesRegex("CUploadDlg::StartUpload - ::AfxBeginThread created thread "
                             "<0x[0-9a-f]+> id <0x[0-9a-f]+> for <UploadThread> createFlag <4>"));
    EXPECT_EQ(lines[1].first, kLogDebug);
    EXPECT_THAT(lines[1].second,
                MatchesRegex("CUploadDlg::StartUpload - resumed sleeping thread <0x[0-9a-f]+> id "
                             "<0x[0-9a-f]+> <Upload>"));
    // Resuming a thread that already runs is reported at info level, while the expected resume
    // above is a debug line.
    EXPECT_EQ(lines[2].first, kLogInfo);
    EXPECT_THAT(lines[2].second, StartsWith("CUploadDlg::Again - resumed running thread <0x"));
}

// The job-queue hand-off: the owner hands a job and resumes the worker without waiting for it to
// be asleep; the worker finishes, clears its slot and suspends itself. A resume that lands before
// that suspend must still wake it, or the queue stalls.
TEST(ThreadManagementBlock, QueueHandOffNeverLosesAWakeUp) {
    constexpr int kJobs = 2000;
    // The owner stores a job only after reading 0, and the worker stores 0 only after counting the
    // job, so neither overwrites the other's value.
    std::atomic<int> slot{0}; // 0: free, >0: a job, -1: stop
    std::atomic<int> done{0};
    // Declared ahead of Create because the worker's lambda captures it by reference and reads it
    // later.
    std::unique_ptr<ThreadManagementBlock> block;
    auto ready = platform::CreateEvent(true, false);
    block = ThreadManagementBlock::Create(
        [&](void*) -> uint32_t {
            // The worker uses block further down, so it may not pass this point until Create has
            // returned and the assignment is done.
            platform::WaitForSingleObject(ready, platform::kInfinite);
            for (;;) {
                // Read once per round, so that both tests below judge the same value even if the
                // owner stores a new one meanwhile.
                const int job = slot.load();
                if (job < 0)
                    return static_cast<uint32_t>(done.load());
                if (job > 0) {
                    // Counted before the slot is freed, so an owner that sees 0 knows the job is
                    // included in the total.
                    ++done;
                    slot = 0;
                }
                // The owner may store the next job and resume between the freeing of the slot and
                // this call. The loop therefore goes back to the slot whenever this returns,
                // instead of assuming why it was woken.
                SysThread::SuspendQueueThread(block->GetThread(), nullptr, "CJobExecuter::ThreadFunction",
                                              "Transfer", "Transfer:Executer");
            }
        },
        "Transfer:Executer", nullptr, "CJobExecuter::Create", nullptr);
    ASSERT_TRUE(block);
    block->SetThreadType("Transfer:Executer");
    block->SetQueueName("Transfer");
    platform::SetEvent(ready);
    // The first resume finds the thread suspended since its creation, hence 1. The slot is still
    // 0, so the worker goes straight to suspending itself.
    EXPECT_EQ(block->ResumeQueueThread(nullptr, "CJobExecuter::Create"), 1);
    for (int job = 1; job <= kJobs; ++job) {
        // Storing without this wait could overwrite a job not yet taken, and the final count would
        // fall short of 2000.
        while (slot.load() != 0)
            std::this_thread::yield();
        slot = job;
        // The result is left unchecked because it depends on timing: the worker may be asleep, or
        // still on its way to suspending.
        block->ResumeQueueThread(nullptr, "CJobExecuter::Execute");
    }
    // The last job must be finished before -1 goes into the slot, otherwise the stop would replace
    // it and the exit code would be 1999.
    while (slot.load() != 0)
        std::this_thread::yield();
    slot = -1;
    block->ResumeQueueThread(nullptr, "CJobExecuter::Stop");
    ASSERT_TRUE(block->GetThread()->WaitForExit(platform::kInfinite));
    uint32_t exitCode = 0;
    EXPECT_FALSE(block->WaitForThreadExit(nullptr, exitCode));
    // The worker returns its job count, so the exit code shows that no hand-off was lost or run
    // twice.
    EXPECT_EQ(exitCode, static_cast<uint32_t>(kJobs));
}

TEST(SysThread, FailuresAreLoggedAndReturnMinusOne) {
    RecordingLog log;
    auto release = platform::CreateEvent(true, false);
    // Begun with flag 0, so it needs no resume. It waits on the event and is thus still alive when
    // the test tries to suspend it from outside.
    auto thread = SysThread::BeginThread(
        0, nullptr, "test", "Worker",
        [&](void*) -> uint32_t { return platform::WaitForSingleObject(release, platform::kInfinite); },
        nullptr);
    ASSERT_TRUE(thread);

    // Only a thread itself can be suspended.
    EXPECT_EQ(SysThread::SuspendQueueThread(thread, log.get(), "CMThreadedJobQ::Observer", "Compression",
                                            "Observer"),
              -1);
    EXPECT_EQ(SysThread::SuspendQueueThread(nullptr, log.get(), "W", "Compression", "Observer"), -1);
    EXPECT_EQ(SysThread::ResumeQueueThread(nullptr, log.get(), "W", "Compression", "Observer"), -1);
    uint32_t exitCode = 0;
    // The answer follows the null handle, not the thread: it is reported as exited although the
    // worker is still waiting. The id 77 appears in the line as 0x0000004d.
    EXPECT_FALSE(SysThread::WaitForThreadExit(77, nullptr, log.get(), "Worker", thread, exitCode));

    const auto messages = log.Messages();
    ASSERT_EQ(messages.size(), 4u);
    EXPECT_THAT(messages[0],
                MatchesRegex("CMThreadedJobQ::Observer - queue <Compression> CWinThread::SuspendThread "
                             "failed for thread <0x[0-9a-f]+> id <0x[0-9a-f]+> type <Observer> with "
                             "error .*"));
    EXPECT_EQ(messages[1], "W - queue <Compression> thread <Observer> is NULL. Nothing to suspend");
    EXPECT_EQ(messages[2], "W - queue <Compression> thread <Observer> is NULL. Nothing to resume");
    EXPECT_THAT(messages[3],
                MatchesRegex("SysThread::WaitForThreadExit - <Worker> thread <0x[0-9a-f]+> id "
                             "<0x0000004d> handle is invalid, indicating it has already exited"));
    for (const auto& line : log.Lines())
        EXPECT_EQ(line.first, kLogInfo);

    // The worker refers to release, a local of this test, so it has to end before the test
    // returns.
    platform::SetEvent(release);
    EXPECT_TRUE(thread->WaitForExit(platform::kInfinite));
}

TEST(ThreadManagementBlock, SettersClearTheThreadWhenItEnds) {
    auto block =
        ThreadManagementBlock::Create([](void*) -> uint32_t { return 0; }, "Observer", nullptr, "t", nullptr);
    block->SetQueueName("PostProcessing");
    EXPECT_EQ(block->GetQueueName(), "PostProcessing");
    // Keeps the thread reachable after the block lets go of it; the resume and the wait below need
    // it.
    auto thread = block->GetThread();
    block->SetThread(nullptr);
    block->SetThreadId(0);
    EXPECT_EQ(block->GetThread(), nullptr);
    EXPECT_EQ(block->Describe(), "<0x00000000> id <0x00000000>");
    // Its own handle still tells whether the thread has ended.
    EXPECT_EQ(block->ResumeQueueThread(nullptr, "t"), -1);
    // The block could not resume it without its thread pointer, so the thread is still suspended
    // and would never end without this direct call.
    thread->Resume();
    thread->WaitForExit(platform::kInfinite);
    // Starts at 1 so that the 0 checked below must have been written by the call.
    uint32_t exitCode = 1;
    EXPECT_FALSE(block->WaitForThreadExit(nullptr, exitCode));
    EXPECT_EQ(exitCode, 0u);
    block->CloseHandle();
    EXPECT_EQ(block->GetHandle(), nullptr);
}

} // namespace
