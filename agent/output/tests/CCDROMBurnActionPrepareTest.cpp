// Prepare against the recording owner of the job framework's tests.
#include <gtest/gtest.h>

#include "output/CCDROMBurnAction.h"
#include "platform/core/Clock.h"
#include "transfer/jobs/CMThreadedJobQ.h"
#include "transfer/jobs/tests/JobTestSupport.h"

TEST(CCDROMBurnActionPrepareTest, QueuesACopyOnTheOwnersQueueOrNothingWithoutOne) {
    // The queue's observer waits on the test clock; the clock must outlive the manager's queue.
    platform::ScopedTestClock clock;
    RecordingJobOwner manager;
    {
        CCDROMBurnAction noQueue(&manager);
        noQueue.Prepare("test"); // no queue: logged, nothing queued, no crash
        EXPECT_TRUE(manager.PassSteps.empty());
        CCDROMBurnAction noOwner;
        noOwner.Prepare("test");
    }
    manager.PostProcessingCMThreadedJobQ = new CMThreadedJobQ("PostProcessing");
    CMThreadedJobQ& queue = *manager.PostProcessingCMThreadedJobQ;
    // The copy is held back until the action that queued it is gone: the queue owns the copy,
    // which must not lean on anything of the action (its logger in particular).
    queue.DispatchPaused = 1;
    {
        CCDROMBurnAction action(&manager);
        action.SetInputDir(""); // the copy finds nothing to burn
        action.SetStatusWindow2(0);
        action.GetLogger(); // the action's own logger, deleted with it
        action.Prepare("test");
        ASSERT_EQ(1u, manager.PassSteps.size());
        EXPECT_EQ("CCDROMBurnAction::Prepare::AddBurnAction", manager.PassSteps[0]);
        EXPECT_EQ(0, manager.LastPass);
        EXPECT_EQ(1, queue.GetWaitingJobCount());
    }
    queue.resume();
    ASSERT_TRUE(Eventually([&] { return queue.TotalJobs == 1 && queue.IsIdle(); }));
}
