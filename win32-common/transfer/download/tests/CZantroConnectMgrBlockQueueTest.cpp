// Walking the server's block list: hostile block ids and resource names never become file names.
#include <gtest/gtest.h>

#include "platform/core/Clock.h"
#include "transfer/download/DownloadBlockFailures.h"
#include "transfer/download/tests/DownloadTestSupport.h"
#include "transfer/jobs/CMThreadedJobQ.h"
#include "transfer/manager/CZantroConnectMgr.h"

using namespace downloadtest;

namespace {

// The manager's block jobs stay in its queue, where the test counts them.
void HoldJobs(CZantroConnectMgr& manager, const std::string& scratch) {
    manager.SetScratchDir(scratch);
    manager.SetTrackingId("DLSAFE");
    manager.TransferCMThreadedJobQ->DispatchPaused = 1;
}

} // namespace

TEST(CZantroConnectMgrBlockQueue, HostileNamesQueueNothing) {
    platform::ScopedTestClock clock(50.0);
    TempFolder scratch("blockqueue");
    CZantroConnectMgr manager("INFO");
    HoldJobs(manager, scratch.path());
    manager.JobIndex = 0;
    manager.Blocks =
        R"(<block id="../../evil" number="0" size="10" dlloc="/tmp/x"/>)"
        R"(<block id="B1" number="1" size="10" dlloc="/tmp/x/../../etc"/>)"
        R"(<block id="B2" number="2" size="10" dlloc="/tmp/x" url="http://h/dlres/C/2?resource=../../evil.df" keepFile="true"/>)"
        R"(<block id="B3" number="3" size="2048" dlloc="/tmp/x"/>)";
    const int kb = manager.StartDownloadJobForEachBlock("Stream", scratch.path());
    // Only the sound block is queued.
    EXPECT_EQ(manager.TransferCMThreadedJobQ->TotalJobs.load(), 1);
    EXPECT_EQ(kb, 2);
    EXPECT_EQ(manager.JobIndex, 1);
    EXPECT_EQ(DownloadBlockFailures::Get(&manager).size(), 3u);
    DownloadBlockFailures::Clear(&manager);
}

TEST(CZantroConnectMgrBlockQueue, KilobyteTotalAndUnsupportedMethod) {
    platform::ScopedTestClock clock(50.0);
    TempFolder scratch("blockqueue");
    CZantroConnectMgr manager("INFO");
    HoldJobs(manager, scratch.path());
    manager.Blocks =
        R"(<block id="A" number="0" size="1536" dlloc="/tmp/x"/><block id="B" number="1" size="1000" dlloc="/tmp/x"/>)";
    EXPECT_EQ(manager.StartDownloadJobForEachBlock("Stream", scratch.path()), 1);
    EXPECT_EQ(manager.TransferCMThreadedJobQ->TotalJobs.load(), 2);
    // An unknown method stops at the first block, its size already counted.
    manager.Blocks = R"(<block id="C" number="2" size="4096" dlloc="/tmp/x"/>)";
    EXPECT_EQ(manager.StartDownloadJobForEachBlock("Carrier-Pigeon", scratch.path()), 4);
    EXPECT_EQ(manager.TransferCMThreadedJobQ->TotalJobs.load(), 2);
}
