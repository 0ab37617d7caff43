// Prepare against the stand-in manager of the job framework's tests.
#include <gtest/gtest.h>

#include "output/CCDROMBurnAction.h"
#include "platform/core/Clock.h"
#include "transfer/CMThreadedJobQ.h"
#include "transfer/CZantroConnectMgr.h"

TEST(CCDROMBurnActionPrepareTest, QueuesACopyOnTheOwnersQueueOrNothingWithoutOne) {
    CZantroConnectMgr manager("info");
    {
        CCDROMBurnAction noQueue(&manager);
        noQueue.Prepare("test"); // no queue: logged, nothing queued, no crash
        EXPECT_TRUE(manager.PassSteps.empty());
        CCDROMBurnAction noOwner;
        noOwner.Prepare("test");
    }
    manager.PostProcessingCMThreadedJobQ = new CMThreadedJobQ("PostProcessing");
    CCDROMBurnAction action(&manager);
    action.SetInputDir(""); // the copy finds nothing to burn
    action.SetStatusWindow2(0);
    action.Prepare("test");
    ASSERT_EQ(1u, manager.PassSteps.size());
    EXPECT_EQ("CCDROMBurnAction::Prepare::AddBurnAction", manager.PassSteps[0]);
    EXPECT_EQ(0, manager.LastPass);
}
