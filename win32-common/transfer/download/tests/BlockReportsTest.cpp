// The reports of a download's blocks as the server receives them: for each block its folder, its
// series' tag changes and its success, in that order, and all of them before the transfer is
// completed, even when a report is slow to be answered.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/core/Clock.h"
#include "transfer/download/BlockReporter.h"
#include "transfer/download/tests/DownloadTestSupport.h"
#include "transfer/http/CZantroConnect.h"

using namespace downloadtest;

namespace {

const char* State() {
    return PEROVEX_BINARY_DIR "/win32-common/transfer/download/refserver_download-state";
}

// The calls of the transfer API in requests.log from line `from` on, by their path's last part.
std::vector<std::string> CallsFrom(RefServer& server, size_t from) {
    std::vector<std::string> calls;
    const std::vector<std::string> lines = server.Requests({"/Dovrel/API/Transfer/"});
    for (size_t i = from; i < lines.size(); ++i) {
        const size_t at = lines[i].find("/Dovrel/API/Transfer/");
        const size_t end = lines[i].find(' ', at);
        calls.push_back(lines[i].substr(at + 21, end - at - 21));
    }
    return calls;
}

// The last report in `calls` (a block's success) is followed by a block's completion: the blocks
// are each completed after their own reports.
void ExpectTheLastReportBeforeACompletion(const std::vector<std::string>& calls) {
    const auto lastReport = std::find_if(calls.rbegin(), calls.rend(), [](const std::string& call) {
        return call == "UpdateDLSeriesAction" || call == "UpdateDLTransferBlock";
    });
    ASSERT_NE(lastReport, calls.rend()) << "no block report";
    EXPECT_NE(std::find(calls.rbegin(), lastReport, "CompleteBlock"), lastReport)
        << "a block was reported complete before its last report reached the server";
}

// The n-th report of the transfer is answered a second late.
std::string SlowReportRule(size_t nth) {
    return R"([{"kind": "UpdateDLSeriesAction", "nth": )" + std::to_string(nth) +
           R"(, "times": 1, "action": "stall", "seconds": 1, "phase": "before"}])";
}

// Each block's reports in the order the server took them: Parse, the tag changes, Success (the
// blocks unpack side by side, so one block's reports may come between another's), and the block's
// completion after them; then the transfer's completion, whatever the delay of the last report's
// answer.
TEST(BlockReports, EachBlocksReportsInOrderAndAllBeforeTheCompletion) {
    platform::ScopedTestClock clock{50.0};
    RefServer server{State()};
    ASSERT_TRUE(server.ok()) << "reference server not running (fixture refserver_download)";
    for (const bool slowLastReport : {false, true}) {
        SCOPED_TRACE(slowLastReport ? "the last report answered late" : "reports answered at once");
        ASSERT_TRUE(server.SetFaults("[]"));
        TempFolder source{"reports-source"};
        TempFolder out{"reports-out"};
        TempFolder scratch{"reports-scratch"};
        CopySamples(source.path() + "/series1", {"CT_small.dcm", "MR_small.dcm"});
        CopySamples(source.path() + "/series2", {"rtplan.dcm", "JPEG2000.dcm"});
        const std::string code =
            server.AddDownload({"--folder", source.path(), "--block-size", "300000", "--localstorage",
                                out.path(), "--dlloc", "{localstorage}"});
        ASSERT_FALSE(code.empty());
        const size_t blocks = server.Download(code)["blocks"].size();
        ASSERT_GE(blocks, 2u);
        if (slowLastReport) {
            // The last block's success report waits at the server: the completion must wait for it.
            ASSERT_TRUE(server.SetFaults(SlowReportRule(2 * blocks)));
        }
        const size_t from = server.Requests({"/Dovrel/API/Transfer/"}).size();
        RunDownload(server, {code, scratch.path()});

        std::vector<std::string> calls = CallsFrom(server, from);
        const auto first = std::find(calls.begin(), calls.end(), "UpdateDLSeriesAction");
        ASSERT_NE(first, calls.end());
        calls.erase(calls.begin(), first);
        // The last report to arrive is a block's success: that block's completion comes after it.
        ExpectTheLastReportBeforeACompletion(calls);
        // Between the reports the blocks are completed; those calls do not count here.
        std::erase_if(calls, [](const std::string& call) { return call == "CompleteBlock"; });
        ASSERT_FALSE(calls.empty());
        EXPECT_EQ(calls.back(), "CompleteTransfer");
        EXPECT_EQ(std::count(calls.begin(), calls.end(), "UpdateDLSeriesAction"),
                  static_cast<long>(2 * blocks));
        EXPECT_EQ(std::count(calls.begin(), calls.end(), "DLSeriesModifications"), static_cast<long>(blocks));
        EXPECT_EQ(std::count(calls.begin(), calls.end(), "CompleteTransfer"), 1);

        // The bodies: each block's Parse, then its Success.
        const Json::Value record = server.Download(code);
        std::map<std::string, std::vector<std::string>> reports;
        size_t count = 0;
        for (const Json::Value& report : record["reports"]) {
            if (report["call"].asString() == "UpdateDLSeriesAction") {
                reports[report["block_id"].asString()].push_back(report["status"].asString());
                ++count;
            }
        }
        ASSERT_EQ(count, 2 * blocks);
        ASSERT_EQ(reports.size(), blocks);
        for (const auto& [block, statuses] : reports)
            EXPECT_EQ(statuses, (std::vector<std::string>{"Parse", "Success"})) << block;
        EXPECT_EQ(ReadTree(out.path()), ReadTree(source.path()));
    }
    server.SetFaults("[]");
}

// In each block layout (the compressed one reports with its own call) a block is completed only
// after its reports, and every block arrives.
TEST(BlockReports, EveryLayoutCompletesABlockAfterItsReports) {
    platform::ScopedTestClock clock{50.0};
    RefServer server{State()};
    ASSERT_TRUE(server.ok()) << "reference server not running (fixture refserver_download)";
    ASSERT_TRUE(server.SetFaults("[]"));
    for (const char* layout : {"standard", "df"}) {
        SCOPED_TRACE(layout);
        TempFolder source{"layout-reports-source"};
        TempFolder out{"layout-reports-out"};
        TempFolder scratch{"layout-reports-scratch"};
        CopySamples(source.path() + "/series1", {"CT_small.dcm", "MR_small.dcm"});
        CopySamples(source.path() + "/series2", {"rtplan.dcm", "JPEG2000.dcm"});
        const std::string code =
            server.AddDownload({"--folder", source.path(), "--layout", layout, "--block-size", "300000",
                                "--localstorage", out.path(), "--dlloc", "{localstorage}"});
        ASSERT_FALSE(code.empty());
        const size_t from = server.Requests({"/Dovrel/API/Transfer/"}).size();
        RunDownload(server, {code, scratch.path()});

        const std::vector<std::string> calls = CallsFrom(server, from);
        ExpectTheLastReportBeforeACompletion(calls);
        ASSERT_FALSE(calls.empty());
        EXPECT_EQ(calls.back(), "CompleteTransfer");
        const Json::Value record = server.Download(code);
        EXPECT_EQ(record["completed_blocks"].size(), record["blocks"].size());
        EXPECT_EQ(ReadTree(out.path()), ReadTree(source.path()));
    }
}

// Reports to paths of the transfer API the server does not know ("<check>-<pid>-<which>",
// answered 404), the one named `held` held at the server until let go. Made after the reporter: on
// every path the held report is let go before the reporter's threads are joined.
class ReportsToTheServer {
public:
    ReportsToTheServer(RefServer& server, BlockReporter& reporter, const std::string& check,
                       const std::string& held)
        : m_server(server), m_reporter(reporter),
          m_mark("/Dovrel/API/Transfer/" + check + "-" + std::to_string(::getpid())) {
        m_holding = server.SetFaults(R"([{"kind": "unknown", "path": ")" + Path(held) +
                                     R"(", "action": "stall", "seconds": 300}])");
    }
    ~ReportsToTheServer() { m_server.SetFaults("[]"); }
    bool holding() const { return m_holding; }
    bool LetGo() { return m_server.SetFaults("[]"); }
    std::string Path(const std::string& which) const { return m_mark + "-" + which; }
    std::future<BlockReporter::Reply> Post(const std::string& lane, const std::string& which) {
        return m_reporter.Post(lane, {true, Path(which), "status=Success", ""}, [this] {
            auto made = std::make_unique<CZantroConnect>();
            made->SetStreamAccessUrl(m_server.url());
            made->ErrorLimit = 1;
            return made;
        });
    }
    size_t Arrived(const std::string& which) const { return m_server.Requests({Path(which)}).size(); }

private:
    RefServer& m_server;
    BlockReporter& m_reporter;
    std::string m_mark;
    bool m_holding = false;
};

// After a cancel the reports still queued are dropped, as a cancelled action would not have sent
// them: each answers with no HTTP result and none reaches the server. The report on its way when
// the cancel came (held at the server meanwhile) is answered.
TEST(BlockReports, AfterACancelTheReportsStillQueuedAreDropped) {
    RefServer server{State()};
    ASSERT_TRUE(server.ok()) << "reference server not running (fixture refserver_download)";
    std::atomic<bool> cancelled{false};
    BlockReporter reporter(nullptr, [&] { return cancelled.load(); });
    ReportsToTheServer reports(server, reporter, "QueuedReportCheck", "sent");
    ASSERT_TRUE(reports.holding());
    std::future<BlockReporter::Reply> sent = reports.Post("block-1", "sent");
    ASSERT_TRUE(testsupport::WaitUntil([&] { return server.RequestsInFlight() == 1; }));
    std::vector<std::future<BlockReporter::Reply>> queued;
    queued.push_back(reports.Post("block-1", "queued-1"));
    queued.push_back(reports.Post("block-1", "queued-2"));
    cancelled = true;
    ASSERT_TRUE(reports.LetGo()); // the held report is answered now
    // Each reply is in once the reporter is done with its report (sent or dropped).
    EXPECT_EQ(sent.get().httpResult, 404);
    for (auto& reply : queued)
        EXPECT_EQ(reply.get().httpResult, 0);
    EXPECT_EQ(reports.Arrived("sent"), 1u);
    EXPECT_TRUE(server.Requests({reports.Path("queued")}).empty());
}

// The lanes of different blocks go side by side: a block whose report is held at the server holds
// back neither another block's reports nor its completion, while its own next report and its
// completion wait for it.
TEST(BlockReports, ABlockHeldAtTheServerHoldsBackOnlyItsOwnReports) {
    RefServer server{State()};
    ASSERT_TRUE(server.ok()) << "reference server not running (fixture refserver_download)";
    BlockReporter reporter(nullptr, nullptr);
    ReportsToTheServer reports(server, reporter, "LaneCheck", "held-first");
    ASSERT_TRUE(reports.holding());
    std::atomic<bool> heldCompleted{false};
    std::atomic<bool> otherCompleted{false};
    std::future<BlockReporter::Reply> heldFirst = reports.Post("held", "held-first");
    ASSERT_TRUE(testsupport::WaitUntil([&] { return server.RequestsInFlight() == 1; }));
    std::future<BlockReporter::Reply> heldSecond = reports.Post("held", "held-second");
    reporter.After("held", [&] { heldCompleted = true; });
    std::future<BlockReporter::Reply> other = reports.Post("other", "other");
    reporter.After("other", [&] { otherCompleted = true; });

    // The other block's report is answered and its completion runs while the first is held.
    EXPECT_EQ(other.get().httpResult, 404);
    EXPECT_TRUE(testsupport::WaitUntil([&] { return otherCompleted.load(); }));
    // The server counts a request until just after its answer has gone: the held one alone is left.
    EXPECT_TRUE(testsupport::WaitUntil([&] { return server.RequestsInFlight() == 1; }));
    EXPECT_EQ(reports.Arrived("held-second"), 0u);
    EXPECT_FALSE(heldCompleted.load());

    ASSERT_TRUE(reports.LetGo()); // the held report is answered now
    EXPECT_EQ(heldFirst.get().httpResult, 404);
    EXPECT_EQ(heldSecond.get().httpResult, 404);
    EXPECT_TRUE(testsupport::WaitUntil([&] { return heldCompleted.load(); }));
    EXPECT_EQ(reports.Arrived("held-second"), 1u);
}

} // namespace
