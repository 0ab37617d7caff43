/*
 * Exercises jobs from creation to deletion, first as plain objects and then on executer threads.
 * The early tests check ids, defaults, text dumps, the cancel event and who deletes a logger, all
 * without an executer. The later ones pass heap-allocated jobs through a queue or straight to an
 * executer, which runs and then deletes them. Those jobs report back through atomic counters that
 * the tests declare ahead of the queue or executer, so that the counters outlive the worker
 * threads. As the work is asynchronous, results are polled with Eventually before they are
 * checked.
 */
#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <thread>
#include <vector>

#include "DovrelBase/cpp/Log.h"
#include "DovrelBase/cpp/SysEvent.h"
#include "platform/core/Clock.h"
#include "platform/core/SystemPaths.h"
#include "ruft/RuftError.h"
#include "transfer/jobs/CActionEvent.h"
#include "transfer/jobs/CJobExecuter.h"
#include "transfer/jobs/CMThreadedJobQ.h"
#include "transfer/jobs/tests/JobTestSupport.h"

namespace {

// Counts the exception objects that end: a caught one is not left behind.
class CountedTarvoException : public TarvoException {
public:
    CountedTarvoException(std::atomic<int>& deleted)
        : TarvoException("JobTest", "thrown"), m_deleted(deleted) {}
    ~CountedTarvoException() override { ++m_deleted; }

private:
    std::atomic<int>& m_deleted;
};

class TestAction : public CActionEvent {
public:
    std::string GetLogCategory() override { return "JobTestAction"; }
};

TEST(JobTest, IdsAreUniqueAcrossThreadsAndCountUp) {
    constexpr int kThreads = 4;
    constexpr int kJobsPerThread = 200;
    std::vector<std::vector<int32_t>> ids(kThreads);
    std::vector<std::jthread> threads;
    // The outer vector already has its full size and each thread appends only to its own inner
    // list, so no lock is needed. The index is captured by value because the loop goes on changing
    // it.
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            // The job is a temporary that ends with this statement, so the test also covers ids of
            // jobs that no longer exist.
            for (int i = 0; i < kJobsPerThread; ++i)
                ids[t].push_back(FunctionJob([] {}).ID);
        });
    // Without this join the lists would be read while still being filled, as jthread joins by
    // itself only when the vector is destroyed.
    for (auto& thread : threads)
        thread.join();
    std::set<int32_t> all;
    for (const auto& list : ids) {
        // Other threads may draw ids in between, so gaps are fine and only a strict rise within
        // one thread is required.
        for (size_t i = 1; i < list.size(); ++i)
            EXPECT_GT(list[i], list[i - 1]);
        all.insert(list.begin(), list.end());
    }
    // A set drops duplicates, so one id given out twice would leave 799 instead of 800.
    EXPECT_EQ(all.size(), static_cast<size_t>(kThreads * kJobsPerThread));
    EXPECT_GE(*all.begin(), 1);
}

TEST(JobTest, NewJobDefaults) {
    FunctionJob job([] {});
    EXPECT_EQ(job.Completed, 0);
    EXPECT_EQ(job.ExecuterThreadId, 0u);
    EXPECT_EQ(job.AutoDeleteFlag, 1);
    EXPECT_EQ(job.Priority, 5);
    EXPECT_TRUE(job.ModerateLoggingEnabled);
    EXPECT_TRUE(job.DetailedLoggingEnabled);
    EXPECT_EQ(job.CancelEventManagementBlock, nullptr);
    // Searching backwards from position 0 can match only at the start, which makes this a prefix
    // test.
    EXPECT_EQ(job.GetDescription().rfind("<FunctionJob><0x", 0), 0u);
}

// Splits a dump into its lines (each ends with a line break).
std::vector<std::string> Lines(const std::string& dump) {
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < dump.size()) {
        const size_t end = dump.find('\n', start);
        // ASSERT_NE would not compile in a function that returns a value, hence the separate break
        // below.
        EXPECT_NE(end, std::string::npos) << "unterminated line in\n" << dump;
        if (end == std::string::npos)
            break;
        lines.push_back(dump.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

TEST(JobTest, DumpLayout) {
    FunctionJob job([] {});
    const auto lines = Lines(job.DumpText());
    ASSERT_EQ(lines.size(), 8u);
    EXPECT_EQ(lines[0].substr(0, 43), std::string("CJob:") + std::string(35, ' ') + " = ");
    const char* names[] = {"Completed",      "Current Thread Id", "Executer Thread Id",        "ID",
                           "AutoDeleteFlag", "Priority",          "CancelEventManagementBlock"};
    for (size_t i = 0; i < 7; ++i) {
        std::string name = names[i];
        // For "Completed" this is 4 blanks, 9 letters and 27 blanks, which puts " = " at column
        // 40, as in the header line.
        EXPECT_EQ(lines[i + 1].substr(0, 43), "    " + name + std::string(36 - name.size(), ' ') + " = ");
    }
    EXPECT_EQ(lines[4], "    ID" + std::string(34, ' ') + " = <" + std::to_string(job.ID) + ">");

    // Nested dumps go four blanks deeper, keeping " = " in one column.
    TestAction action;
    action.ApiKey = "secret-key";
    action.UserName = "alice";
    const auto actionLines = Lines(action.DumpText());
    // The action's header and the 8 lines of its nested CJob dump make 9, so a tenth line must be
    // a field of its own.
    ASSERT_GT(actionLines.size(), 9u);
    EXPECT_EQ(actionLines[0].rfind("CActionEvent ", 0), 0u);
    EXPECT_EQ(actionLines[1].rfind("    CJob: ", 0), 0u);
    for (const auto& line : actionLines)
        EXPECT_EQ(line.compare(40, 3, " = "), 0) << line;
    const std::string dump = action.DumpText();
    EXPECT_EQ(dump.find("secret-key"), std::string::npos) << dump;
    EXPECT_NE(dump.find("<alice>"), std::string::npos);
}

TEST(JobTest, DeclareCancelEventSetsTheTransfersEvent) {
    FunctionJob withoutEvent([] {});
    // A job without an event block also returns 0, so the result doesn't tell whether an event was
    // set.
    EXPECT_EQ(withoutEvent.DeclareCancelEvent(), 0);

    // The process id keeps test runs in parallel processes from sharing one event.
    const std::string name = "JobTestCancel-" + std::to_string(getpid());
    auto block = SysEvent::CreateEventManagementBlock(nullptr, "JobTest", name);
    ASSERT_NE(block, nullptr);
    FunctionJob job([] {});
    job.CancelEventManagementBlock = block.get();
    EXPECT_FALSE(SysEvent::CheckForEvent(block.get(), "JobTest", nullptr, false));
    EXPECT_EQ(job.DeclareCancelEvent(), 0);
    EXPECT_TRUE(SysEvent::CheckForEvent(block.get(), "JobTest", nullptr, false));
    // The second check shows that looking at the event does not use it up.
    EXPECT_TRUE(SysEvent::CheckForEvent(block.get(), "JobTest", nullptr, false));
}

TEST(JobTest, ActionOwnsOnlyTheLoggerItMadeItself) {
    auto* action = new TestAction();
    CLog* made = action->GetLogger();
    ASSERT_NE(made, nullptr);
    EXPECT_TRUE(action->CLogIsLocal);
    EXPECT_EQ(action->GetLogger(), made);
    delete action;

    // The inner scope destroys the action before the logger is used again; had the action deleted
    // it, the unique_ptr would delete it a second time.
    std::unique_ptr<CLog> shared(GetLogger("JobTestShared"));
    {
        TestAction copy;
        copy.CLog = shared.get();
        EXPECT_EQ(copy.GetLogger(), shared.get());
        EXPECT_FALSE(copy.CLogIsLocal);
    }
    EXPECT_TRUE(shared->LogMessage(kLogDebug, "still usable"));
}

class ExecuterTest : public ::testing::Test {
protected:
    // Lives from before the test body until after it, so local queues and executers end first.
    // Eventually still measures real time, through steady_clock.
    platform::ScopedTestClock m_clock;
};

TEST_F(ExecuterTest, ThrowingJobsAreCleanedUpAndTheExecuterGoesOn) {
    std::atomic<int> destroyed{0};
    std::atomic<int> exceptionsDeleted{0};
    std::atomic<int> ran{0};
    std::mutex mutex;
    std::set<uint32_t> threads;
    {
        CMThreadedJobQ queue("Throwing");
        const auto note = [&] {
            std::lock_guard guard(mutex);
            threads.insert(platform::CurrentThreadId());
        };
        // The three throwing jobs cover the project's own exception, a standard one and a bare
        // int, which no handler for an exception class would catch.
        queue.AddJob(new FunctionJob(
            [&] {
                note();
                throw CountedTarvoException(exceptionsDeleted);
            },
            &destroyed));
        queue.AddJob(new FunctionJob(
            [&] {
                note();
                throw std::runtime_error("plain");
            },
            &destroyed));
        queue.AddJob(new FunctionJob(
            [&] {
                note();
                throw 7;
            },
            &destroyed));
        queue.AddJob(new FunctionJob(
            [&] {
                note();
                ++ran;
            },
            &destroyed));
        // The job raises ran while still executing and destroyed only when it is deleted, so both
        // must be awaited.
        ASSERT_TRUE(Eventually([&] { return ran == 1 && destroyed == 4; }));
    }
    EXPECT_EQ(exceptionsDeleted, 1);
    EXPECT_EQ(threads.size(), 1u); // one executer ran them all
}

TEST_F(ExecuterTest, HandOverIsRefusedWhileAJobIsHeld) {
    CMThreadedJobQ queue("HandOver");
    Gate gate;
    std::atomic<int> destroyed{0};
    CJobExecuter executer(&queue);
    EXPECT_NE(executer.GetThreadId(), 0u);
    EXPECT_EQ(executer.GetQueueName(), "HandOver");
    EXPECT_EQ(executer.GetQueueLabel(), "Queue::HandOver");

    auto* first = new FunctionJob([&] { gate.Wait(); }, &destroyed);
    // This job lives on the stack with AutoDeleteFlag at its default of 1, so the test relies on
    // its being refused and never deleted by the executer.
    FunctionJob second([] {});
    ASSERT_TRUE(executer.Execute(first));
    EXPECT_FALSE(executer.Execute(&second));
    EXPECT_EQ(executer.GetJob2Do(), first);
    EXPECT_EQ(second.Completed, 0);
    gate.Open();
    ASSERT_TRUE(Eventually([&] { return destroyed == 1; }));
    // The job's destruction and the emptying of the slot are separate steps, so each gets its own
    // wait.
    ASSERT_TRUE(Eventually([&] { return executer.GetJob2Do() == nullptr; }));
    EXPECT_EQ(second.Completed, 0);
}

TEST_F(ExecuterTest, AJobHandedOverBeforeStopStillRuns) {
    CMThreadedJobQ queue("StopRace");
    std::atomic<int> ran{0};
    {
        CJobExecuter executer(&queue);
        for (int i = 0; i < 50; ++i) {
            // The executer refuses a job while it holds one, so each hand-over must wait for an
            // empty slot.
            ASSERT_TRUE(Eventually([&] { return executer.GetJob2Do() == nullptr; }));
            ASSERT_TRUE(executer.Execute(new FunctionJob([&] { ++ran; })));
        }
        // Nothing waits for the 50th job, so Stop may arrive before it has started; dropping it
        // would leave ran at 49.
        executer.Stop();
    }
    EXPECT_EQ(ran, 50);
}

TEST(ExecuterWithoutQueueTest, StartsNoThread) {
    CJobExecuter executer(nullptr);
    EXPECT_EQ(executer.GetThreadId(), 0u);
    EXPECT_FALSE(executer.IsThreadRunning());
    EXPECT_EQ(executer.GetQueueName(), "-NULL-");
    EXPECT_EQ(executer.GetThreadName().find("id <0x00000000>") != std::string::npos, true);
}

} // namespace
