// The download's stages: the fetches go on while the blocks before them unpack, as far ahead as
// the bound of fetched blocks allows and no further, and every block arrives whole in the end.
#include <gtest/gtest.h>

#include <string>
#include <unistd.h>
#include <vector>

#include "DovrelBase/cpp/SysEvent.h"
#include "platform/core/Clock.h"
#include "tools/testsupport/TestSupport.h"
#include "transfer/download/tests/DownloadTestSupport.h"
#include "transfer/jobs/CMThreadedJobQ.h"
#include "transfer/manager/CZantroConnectMgr.h"

using namespace downloadtest;

namespace {

const char* State() {
    return PEROVEX_BINARY_DIR "/win32-common/transfer/download/refserver_download-state";
}

// Every unpacker waits for its block's tag changes, which the server holds until its rules are
// replaced: no place among the fetched blocks is given back meanwhile.
constexpr const char* kHeldUnpacking =
    R"([{"kind": "DLSeriesModifications", "times": 3, "action": "stall", "seconds": 600}])";

TEST(StagedDownload, FetchesGoOnAheadOfTheUnpackingAsFarAsTheirBound) {
    platform::ScopedTestClock clock{50.0};
    RefServer server{State()};
    ASSERT_TRUE(server.ok()) << "reference server not running (fixture refserver_download)";
    ASSERT_TRUE(server.SetFaults("[]"));
    TempFolder source{"staged-source"};
    // More blocks than the largest bound: the fetches stop at the bound, not at the last block.
    constexpr int kSeries = 14;
    for (int series = 1; series <= kSeries; ++series)
        CopySamples(source.path() + "/series" + std::to_string(series), {"CT_small.dcm"});
    // The bound is one block per fetch (the download reply's concurrents) and one per unpacker
    // (three), as README says.
    struct Case {
        const char* concurrents; // "" for the reference server's own (2)
        int bound;
    };
    for (const Case& c : {Case{"", 5}, Case{"1", 4}, Case{"8", 11}, Case{"10", 13}}) {
        SCOPED_TRACE(std::string("concurrents=") + c.concurrents);
        TempFolder out{"staged-out"};
        TempFolder scratch{"staged-scratch"};
        ASSERT_TRUE(server.SetFaults("[]"));
        std::vector<std::string> arguments = {"--folder", source.path(), "--localstorage",
                                              out.path(), "--dlloc",     "{localstorage}"};
        if (*c.concurrents != '\0')
            arguments.insert(arguments.end(), {"--reply", std::string("concurrents=") + c.concurrents});
        const std::string code = server.AddDownload(arguments);
        ASSERT_FALSE(code.empty());
        const int blocks = static_cast<int>(server.Download(code)["blocks"].size());
        ASSERT_EQ(blocks, kSeries);
        ASSERT_TRUE(server.SetFaults(kHeldUnpacking));

        const int fetchesBefore = server.RequestsReceived("dl");
        int fetchedWhileHeld = 0;
        int bound = 0;
        bool reachedBound = false;
        DownloadOptions options{code, scratch.path()};
        options.during = [&](CZantroConnectMgr& manager) {
            reachedBound = testsupport::WaitUntil([&] {
                bound = manager.FetchedBlocks.Bound();
                return bound > 0 && server.RequestsReceived("dl") - fetchesBefore >= bound;
            });
            fetchedWhileHeld = server.RequestsReceived("dl") - fetchesBefore;
            server.SetFaults("[]");
        };
        options.after = [&](CZantroConnectMgr& manager) {
            EXPECT_EQ(manager.FetchedBlocks.MostTaken(), bound);
            EXPECT_EQ(manager.FetchedBlocks.Taken(), 0);
        };
        RunDownload(server, options);

        EXPECT_TRUE(reachedBound) << "the fetches stopped at " << fetchedWhileHeld
                                  << " block(s) while the unpacking was held";
        EXPECT_EQ(bound, c.bound);
        EXPECT_EQ(fetchedWhileHeld, bound);
        EXPECT_EQ(server.RequestsReceived("dl") - fetchesBefore, blocks);
        const Json::Value record = server.Download(code);
        EXPECT_EQ(record["status"].asString(), "complete");
        EXPECT_EQ(static_cast<int>(record["completed_blocks"].size()), blocks);
        EXPECT_EQ(ReadTree(out.path()), ReadTree(source.path()));
    }
}

// A run cancelled while its jobs are at work at one stage or another returns only once none of them
// runs or waits any more: no fetch, unpacking or report of the run goes on after its end, and no
// fetched block keeps its place.
TEST(StagedDownload, ACancelledRunEndsOnlyOnceItsJobsHaveEnded) {
    platform::ScopedTestClock clock{50.0};
    RefServer server{State()};
    ASSERT_TRUE(server.ok()) << "reference server not running (fixture refserver_download)";
    ASSERT_TRUE(server.SetFaults("[]"));
    TempFolder source{"ended-source"};
    constexpr int kSeries = 8;
    for (int series = 1; series <= kSeries; ++series)
        CopySamples(source.path() + "/series" + std::to_string(series), {"CT_small.dcm"});
    struct Case {
        const char* moment;
        // Holds the run at that stage until the cancel ends the held request.
        const char* faults;
        // Held there: the request kind the server has received once the stage is reached.
        const char* kind;
        int received;
    };
    const Case cases[] = {
        {"while every unpacker waits for its tag changes and the fetches for places", kHeldUnpacking, "dl",
         5},
        {"while a block's fetch is held at the server",
         R"([{"kind": "dl", "nth": 2, "times": 1, "action": "stall", "seconds": 600}])", "dl", 2},
        {"while a block's report is held at the server",
         R"([{"kind": "UpdateDLSeriesAction", "times": 1, "action": "stall", "seconds": 600}])",
         "UpdateDLSeriesAction", 1},
    };
    int run = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.moment);
        // A cancel event as the agent makes it, one for each run: declaring it breaks off the socket
        // waits that watch it, for good.
        auto cancel = SysEvent::CreateCancelEventManagementBlock(
            nullptr, "test",
            "CancelTransferEvent-staged-" + std::to_string(::getpid()) + "-" + std::to_string(++run));
        ASSERT_TRUE(cancel);
        ASSERT_TRUE(server.SetFaults("[]"));
        TempFolder out{"ended-out"};
        TempFolder scratch{"ended-scratch"};
        const std::string code = server.AddDownload(
            {"--folder", source.path(), "--localstorage", out.path(), "--dlloc", "{localstorage}"});
        ASSERT_FALSE(code.empty());
        ASSERT_TRUE(server.SetFaults(c.faults));
        const int before = server.RequestsReceived(c.kind);

        bool reached = false;
        DownloadOptions options{code, scratch.path()};
        options.cancel = cancel.get();
        options.during = [&](CZantroConnectMgr&) {
            reached = testsupport::WaitUntil(
                [&] { return server.RequestsReceived(c.kind) - before >= c.received; });
            SysEvent::DeclareEvent(cancel.get(), nullptr, "test");
        };
        bool jobsLeft = true;
        int placesTaken = -1;
        options.after = [&](CZantroConnectMgr& manager) {
            // Read at once as the run has returned: what runs now ran past the run's end.
            jobsLeft = !manager.TransferCMThreadedJobQ->IsIdle() ||
                       !manager.CompressionCMThreadedJobQ->IsIdle() ||
                       !manager.PostProcessingCMThreadedJobQ->IsIdle();
            placesTaken = manager.FetchedBlocks.Taken();
        };
        RunDownload(server, options);
        server.SetFaults("[]");

        EXPECT_TRUE(reached);
        EXPECT_FALSE(jobsLeft) << "a job of the run was still at work when the run returned";
        EXPECT_EQ(placesTaken, 0);
        EXPECT_EQ(server.Download(code)["status"].asString(), "cancelled");
    }
}

} // namespace
