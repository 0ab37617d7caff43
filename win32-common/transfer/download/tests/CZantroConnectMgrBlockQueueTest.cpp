// Walking the server's block list: hostile block ids and resource names never become file names.
#include <gtest/gtest.h>

#include "platform/core/Clock.h"
#include "transfer/download/DownloadBlockFailures.h"
#include "transfer/download/DownloadPaths.h"
#include "transfer/download/tests/DownloadTestSupport.h"
#include "transfer/jobs/CMThreadedJobQ.h"
#include "transfer/manager/CZantroConnectMgr.h"

#include <optional>
#include <string>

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

// Every block of the list is either queued or named as failed: none is dropped without a word,
// and sizes beyond 32 bits are counted whole.
TEST(CZantroConnectMgrBlockQueue, EveryBlockIsQueuedOrNamed) {
    struct Case {
        const char* name;
        std::string blocks;
        int queued;
        int64_t kb;
        std::vector<std::string> failures;
    };
    const Case cases[] = {
        {"self-closing then paired",
         R"(<block id="A" number="0" size="2048" dlloc="/tmp/x"/><block id="B" number="1" size="1024" dlloc="/tmp/x"></block>)",
         2,
         3,
         {}},
        {"paired then self-closing",
         R"(<block id="A" number="0" size="2048" dlloc="/tmp/x"></block><block id="B" number="1" size="1024" dlloc="/tmp/x"/>)",
         2,
         3,
         {}},
        {"2 TiB block", R"(<block id="a" number="0" size="2199023255552"/>)", 1, 2147483648LL, {}},
        {"three blocks of 1 TiB",
         R"(<block id="a" number="0" size="1099511627776"/><block id="b" number="1" size="1099511627776"/>)"
         R"(<block id="c" number="2" size="1099511627776"/>)",
         3,
         3221225472LL,
         {}},
        {"size beyond 64 bits",
         R"(<block id="big" number="0" size="99999999999999999999"/>)",
         0,
         0,
         {"big: block number or size cannot be read"}},
        {"size not a number",
         R"(<block id="neg" number="0" size="-5"/>)",
         0,
         0,
         {"neg: block number or size cannot be read"}},
        {"element that never ends",
         R"(<block id="A" number="0" size="1024" dlloc="/tmp/x"/><block id="cut" number="1" size="10")",
         1,
         1,
         {"cut: block element cannot be read"}},
        {"paired element without its end",
         R"(<block id="A" number="0" size="1024"/><block id="open" number="1" size="10">)",
         1,
         1,
         {"open: block element cannot be read"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        platform::ScopedTestClock clock(50.0);
        TempFolder scratch("blockqueue");
        CZantroConnectMgr manager("INFO");
        HoldJobs(manager, scratch.path());
        manager.Blocks = c.blocks;
        EXPECT_EQ(manager.StartDownloadJobForEachBlock("Stream", scratch.path()), c.kb);
        EXPECT_EQ(manager.TransferCMThreadedJobQ->TotalJobs.load(), c.queued);
        EXPECT_EQ(DownloadBlockFailures::Get(&manager), c.failures);
        DownloadBlockFailures::Clear(&manager);
    }
}

// A block's folder: a relative one lies below the download's folder, never below the working folder;
// an absolute one is the server's; without a folder of the download (a PACS) nothing is written there.
TEST(CZantroConnectMgrBlockQueue, ARelativeBlockFolderLiesBelowTheDownloadsFolder) {
    const struct {
        const char* location;
        const char* download;
        std::optional<std::string> folder;
    } cases[] = {
        {"FileDownload", "/data/study/", "/data/study/FileDownload"},
        {"FileDownload/", "/data/study", "/data/study/FileDownload/"},
        {"./a/b", "/data/study", "/data/study/a/b"},
        {".", "/data/study/", "/data/study/"},
        {"", "/data/study", "/data/study/"},
        {"FileDownload", "/", "/FileDownload"},
        {"/srv/elsewhere/", "/data/study", "/srv/elsewhere/"},
        {"FileDownload", "", "FileDownload"},
        {"", "", ""},
        {"FileDownload", "downloads/", std::nullopt},
        {"", "downloads", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.location) + " in " + c.download);
        EXPECT_EQ(DownloadPaths::BlockFolder(c.location, c.download), c.folder);
    }
}

// A relative folder where the download's own is relative too has nowhere to go but the working
// folder: the block is refused and named, the others are queued.
TEST(CZantroConnectMgrBlockQueue, ARelativeFolderWithoutAFolderToHoldItIsNamed) {
    platform::ScopedTestClock clock(50.0);
    TempFolder scratch("blockqueue");
    CZantroConnectMgr manager("INFO");
    HoldJobs(manager, scratch.path());
    manager.JobIndex = 0;
    manager.Blocks = R"(<block id="R1" number="0" size="10" dlloc="FileDownload"/>)"
                     R"(<block id="A2" number="1" size="10" dlloc="/tmp/x"/>)";
    manager.StartDownloadJobForEachBlock("Stream", "downloads/");
    EXPECT_EQ(manager.TransferCMThreadedJobQ->TotalJobs.load(), 1);
    const auto failures = DownloadBlockFailures::Get(&manager);
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_NE(failures[0].find("relative folder <FileDownload>"), std::string::npos) << failures[0];
    DownloadBlockFailures::Clear(&manager);
}
