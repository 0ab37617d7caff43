/*
 * Checks how a job takes its settings and its right to go on from its manager, and how
 * post-processing spreads one block's values over the manager's templates. DoPostProcessing fills
 * each template in the manager's vector and calls its Prepare, which puts a filled copy on the
 * manager's queue. The copies run away from the test's thread and append what they hold to a list
 * shared under a mutex, so the test waits for the full count before it compares. Jobs built
 * without a manager are tried beside the others.
 */
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <vector>

#include "DovrelBase/cpp/SysEvent.h"
#include "platform/core/Clock.h"
#include "platform/core/SystemPaths.h"
#include "transfer/jobs/CActionEvent.h"
#include "transfer/jobs/CMThreadedJobQ.h"
#include "transfer/jobs/tests/JobTestSupport.h"

namespace {

// What the copies saw when they ran, in the order they ran.
struct Seen {
    std::string kind, source, item, output, transferCode, blockId, apiKey;
    int jobId;
    int keepFile;
    platform::HWND window, window2;
};

// Serves as template and as queued copy: a template has a manager and is only prepared, while a
// copy made by Prepare is what runs Execute. Mutex and list are held by reference, so both must
// outlive the manager and its queue; the test declares them first for that.
class RecordingAction : public CActionEvent {
public:
    RecordingAction(TransferJobOwner* manager, std::string kind, std::mutex& mutex, std::vector<Seen>& seen)
        : CActionEvent(manager), m_kind(std::move(kind)), m_mutex(mutex), m_seen(seen) {}

    std::string GetJobType() override { return "RecordingAction"; }
    std::string GetLogCategory() override { return "ManagerJobTest"; }

    void Prepare(const std::string& caller) override {
        // A copy is queued rather than the template itself, because the next block overwrites the
        // template's fields and may do so before this job has run.
        auto* copy = new RecordingAction(nullptr, m_kind, m_mutex, m_seen);
        copy->CZantroConnectMgr = CZantroConnectMgr;
        copy->StatusWindow = StatusWindow;
        copy->StatusWindow2 = StatusWindow2;
        copy->SourceFile = SourceFile;
        copy->ItemName = ItemName;
        copy->OutputDirectory = OutputDirectory;
        copy->TransferCode = TransferCode;
        copy->BlockId = BlockId;
        copy->ApiKey = ApiKey;
        copy->JobId = JobId;
        copy->KeepFile = KeepFile;
        CZantroConnectMgr->PostProcessingCMThreadedJobQ->AddJobAndLog(copy, caller);
        // Leaves one entry in the manager's PassSteps for each queued copy, which the test counts
        // at its end.
        CZantroConnectMgr->LogPassStatistics(caller + "::AddRecordingAction", 0);
    }
    void Execute() override {
        // The test's thread reads the list's size while copies are still being appended.
        std::lock_guard guard(m_mutex);
        // The values must stand in the order of Seen's members: seven of them are strings, so two
        // swapped ones would still compile.
        m_seen.push_back({m_kind, SourceFile, ItemName, OutputDirectory, TransferCode, BlockId, ApiKey, JobId,
                          KeepFile, StatusWindow, StatusWindow2});
    }

private:
    std::string m_kind;
    std::mutex& m_mutex;
    std::vector<Seen>& m_seen;
};

// A download job as the download run fills it.
class BlockJob : public CActionEvent {
public:
    explicit BlockJob(TransferJobOwner* manager) : CActionEvent(manager) {}
    std::string GetJobType() override { return "BlockJob"; }
    std::string GetLogCategory() override { return "ManagerJobTest"; }
};

class ManagerJobTest : public ::testing::Test {
protected:
    platform::ScopedTestClock m_clock;
};

TEST_F(ManagerJobTest, JobsTakeTheManagersLoggingFlags) {
    RecordingJobOwner manager;
    // Both flags are turned off because a job without a manager has them on; only then does a
    // false value prove that it came from the manager.
    manager.ModerateLoggingEnabled = false;
    manager.DetailedLoggingEnabled = false;
    BlockJob job(&manager);
    EXPECT_EQ(job.CZantroConnectMgr, &manager);
    EXPECT_FALSE(job.ModerateLoggingEnabled);
    EXPECT_FALSE(job.DetailedLoggingEnabled);

    BlockJob orphan(nullptr);
    EXPECT_TRUE(orphan.ModerateLoggingEnabled);
    EXPECT_TRUE(orphan.DetailedLoggingEnabled);
}

TEST_F(ManagerJobTest, CancelEventAndManagerStateDecideWhetherToGoOn) {
    // The process id keeps two runs at the same time from sharing one named event.
    const std::string name = "ManagerJobTestCancel-" + std::to_string(platform::CurrentProcessId());
    auto cancel = SysEvent::CreateEventManagementBlock(nullptr, "ManagerJobTest", name);
    ASSERT_NE(cancel, nullptr);

    BlockJob orphan(nullptr);
    // The jobs only borrow the event; `cancel` owns it and is declared before them, so it goes
    // last.
    orphan.CancelEventManagementBlock = cancel.get();
    RecordingJobOwner manager;
    BlockJob job(&manager);
    job.CancelEventManagementBlock = cancel.get();

    EXPECT_TRUE(job.IsRunning());
    EXPECT_TRUE(job.IsNotCancelled());
    EXPECT_EQ(job.DeclareCancelEvent(), 0);
    EXPECT_FALSE(job.IsNotCancelled()); // even though the manager still runs
    EXPECT_TRUE(job.IsRunning());
    EXPECT_TRUE(orphan.IsNotCancelled()); // without a manager nothing is cancelled
    EXPECT_TRUE(orphan.IsRunning());

    BlockJob uncancelled(&manager);
    // After this call the manager counts as not running, and that alone turns both answers to
    // false for a job that has no cancel event.
    manager.SetRunning("ManagerJobTest");
    EXPECT_FALSE(uncancelled.IsRunning());
    EXPECT_FALSE(uncancelled.IsNotCancelled());

    job.LogPassStatistics("ManagerJobTest::Step");
    orphan.LogPassStatistics("ignored");
    ASSERT_EQ(manager.PassSteps.size(), 1u);
    EXPECT_EQ(manager.PassSteps[0], "ManagerJobTest::Step");
    EXPECT_EQ(manager.LastPass, 0);
}

TEST_F(ManagerJobTest, PostProcessingQueuesACopyOfEveryTemplateWithTheBlocksValues) {
    std::mutex mutex;
    std::vector<Seen> seen;
    auto manager = std::make_unique<RecordingJobOwner>();
    manager->PostProcessingCMThreadedJobQ = new CMThreadedJobQ("PostProcessing");
    for (const char* kind : {"first", "second", "third"}) {
        auto* action = new RecordingAction(manager.get(), kind, mutex, seen);
        // Differs from any item name, so the later check proves that the block's item replaced it.
        action->OutputDirectory = "/template/output";
        manager->PostProcessingCActionEventVector->push_back(action);
    }

    for (int block = 1; block <= 2; ++block) {
        // The job ends with each pass of the loop, possibly before its copies run, so these must
        // hold values of their own.
        BlockJob job(manager.get());
        job.StatusWindow = 11;
        job.StatusWindow2 = 12;
        job.SourceFile = "/scratch/block" + std::to_string(block);
        job.ItemName = "/studies/item" + std::to_string(block);
        job.TrackingId = "T-42";
        job.BlockId = "B" + std::to_string(block);
        job.ApiKey = "key";
        job.JobIndex = block;
        // Block 1 gives 1 and block 2 gives 0, so both settings are seen to arrive.
        job.KeepFile = block % 2;
        job.DoPostProcessing("ManagerJobTest::Execute");
    }
    ASSERT_TRUE(Eventually([&] {
        std::lock_guard guard(mutex);
        return seen.size() == 6;
    }));

    const char* kinds[] = {"first", "second", "third"};
    for (int i = 0; i < 6; ++i) {
        // Three templates per block: i = 4 gives block 2 and kinds[1], "second". The list can be
        // read without the lock here, as all six copies have already been added.
        const int block = i / 3 + 1;
        SCOPED_TRACE(i);
        EXPECT_EQ(seen[i].kind, kinds[i % 3]);
        EXPECT_EQ(seen[i].source, "/scratch/block" + std::to_string(block));
        EXPECT_EQ(seen[i].item, "/studies/item" + std::to_string(block));
        EXPECT_EQ(seen[i].output, seen[i].item);
        EXPECT_EQ(seen[i].transferCode, "T-42");
        EXPECT_EQ(seen[i].blockId, "B" + std::to_string(block));
        EXPECT_EQ(seen[i].apiKey, "key");
        EXPECT_EQ(seen[i].jobId, block);
        EXPECT_EQ(seen[i].keepFile, block % 2);
        EXPECT_EQ(seen[i].window, 11u);
        EXPECT_EQ(seen[i].window2, 12u);
    }
    // The templates keep the last block's values until the next block.
    auto* last = manager->PostProcessingCActionEventVector->back();
    EXPECT_EQ(last->SourceFile, "/scratch/block2");
    EXPECT_EQ(last->OutputDirectory, "/studies/item2");
    EXPECT_EQ(manager->PassSteps.size(), 6u);
}

TEST_F(ManagerJobTest, PostProcessingWithoutManagerOrTemplatesDoesNothing) {
    BlockJob orphan(nullptr);
    orphan.DoPostProcessing("ManagerJobTest::Execute");

    RecordingJobOwner manager;
    delete manager.PostProcessingCActionEventVector;
    manager.PostProcessingCActionEventVector = nullptr;
    BlockJob job(&manager);
    job.DoPostProcessing("ManagerJobTest::Execute");
    // Puts a vector back before the manager is destroyed at the end of the test.
    manager.PostProcessingCActionEventVector = new std::vector<CActionEvent*>();
    EXPECT_TRUE(manager.PassSteps.empty());
}

} // namespace
