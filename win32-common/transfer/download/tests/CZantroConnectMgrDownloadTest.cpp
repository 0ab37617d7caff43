// Whole downloads from the reference server: blocks fetched, unpacked byte for byte, changed as
// the server asks, reported, and the transfer completed (or, after a failure or a cancel, not).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "DovrelBase/cpp/SysEvent.h"
#include "DovrelBase/cpp/WindowMessages.h"
#include "platform/core/Clock.h"
#include "tools/testsupport/NestedDicom.h"
#include "transfer/download/tests/DownloadTestSupport.h"
#include "transfer/jobs/CMThreadedJobQ.h"
#include "transfer/manager/CZantroConnectMgr.h"
#include "transfer/policy/XferParameters.h"

namespace fs = std::filesystem;
using namespace downloadtest;

namespace {

const char* State() {
    return PEROVEX_BINARY_DIR "/win32-common/transfer/download/refserver_download-state";
}

// Two series folders of real samples.
void MakeStudy(const std::string& folder) {
    CopySamples(folder + "/series1", {"CT_small.dcm", "MR_small.dcm"});
    CopySamples(folder + "/series2", {"rtplan.dcm", "JPEG2000.dcm"});
}

class DownloadRunTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(server.ok()) << "reference server not running (fixture refserver_download)";
        server.SetFaults("[]");
        MakeStudy(source.path());
    }
    // Downloads the study into `target` in blocks of 300000 bytes with the GETs of block 1 faulted
    // by `action` `times` times (0: every time), `dialog` watching; `code` is the download's.
    void RunWithBlockOneFault(const TempFolder& target, int times, const std::string& action,
                              DownloadDialogWindow& dialog, std::string& code,
                              const std::vector<std::string>& layout = {"--block-size", "300000"},
                              const std::string& route = "dl");
    platform::ScopedTestClock clock{50.0};
    RefServer server{State()};
    TempFolder source{"dl-source"};
    TempFolder out{"dl-out"};
    TempFolder scratch{"dl-scratch"};
};

Json::Value ReportsOf(const Json::Value& record, const std::string& call) {
    Json::Value list(Json::arrayValue);
    for (const auto& report : record["reports"])
        if (report["call"].asString() == call && report.isMember("block_id"))
            list.append(report);
    return list;
}

} // namespace

// Both block layouts arrive byte for byte in the folder the server names.
TEST_F(DownloadRunTest, FolderOutputIsByteForByteInBothLayouts) {
    struct Case {
        const char* layout;
        const char* reportCall;
    };
    for (const Case& c : {Case{"standard", "UpdateDLSeriesAction"}, Case{"df", "UpdateDLTransferBlock"}}) {
        SCOPED_TRACE(c.layout);
        TempFolder target{"dl-target"};
        const std::string code =
            server.AddDownload({"--folder", source.path(), "--layout", c.layout, "--block-size", "300000",
                                "--localstorage", target.path(), "--dlloc", "{localstorage}"});
        ASSERT_FALSE(code.empty());
        RunDownload(server, {code, scratch.path()});

        const auto expected = ReadTree(source.path());
        EXPECT_EQ(ReadTree(target.path()), expected);
        const Json::Value record = server.Download(code);
        EXPECT_EQ(record["status"].asString(), "complete");
        EXPECT_EQ(record["completed_blocks"].size(), record["blocks"].size());
        // Every block reported its folder to the server.
        const Json::Value reports = ReportsOf(record, c.reportCall);
        EXPECT_GE(reports.size(), record["blocks"].size());
        for (const auto& report : reports)
            EXPECT_TRUE(report["status"].asString() == "Parse" || report["status"].asString() == "Success");
        // Nothing is left in the scratch folder: the kept blocks went with the delivered transfer.
        EXPECT_TRUE(ReadTree(scratch.path()).empty());
    }
}

// The buffer sizes of the download reply take the set-up reply's rule: a value that is not a whole
// number above 0 is the default, and the download runs with it.
TEST_F(DownloadRunTest, BufferSizesOutOfRangeTakeTheDefaults) {
    struct Case {
        const char* value;
        int file;
        int inet;
    };
    const Case cases[] = {
        {"-5", 1024, 65535}, {"-2147483648", 1024, 65535}, {"x", 1024, 65535}, {"4096", 4096, 4096}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        TempFolder target{"dl-target"};
        const std::string code =
            server.AddDownload({"--folder", source.path(), "--localstorage", target.path(), "--dlloc",
                                "{localstorage}", "--reply", std::string("filebuffersize=") + c.value,
                                "--reply", std::string("inetbuffersize=") + c.value});
        ASSERT_FALSE(code.empty());
        DownloadOptions options{code, scratch.path()};
        int file = 0;
        int inet = 0;
        options.after = [&](CZantroConnectMgr& manager) {
            file = manager.FileReadBufferSize;
            inet = manager.InetReadBufferSize;
        };
        RunDownload(server, options);
        EXPECT_EQ(file, c.file);
        EXPECT_EQ(inet, c.inet);
        EXPECT_EQ(ReadTree(target.path()), ReadTree(source.path()));
        EXPECT_EQ(server.Download(code)["status"].asString(), "complete");
    }
}

// The exact request bodies of a series download, in the order sent.
TEST_F(DownloadRunTest, ReportsCarryExactBodies) {
    fs::remove_all(source / "series2");
    const std::string code = server.AddDownload(
        {"--folder", source.path(), "--localstorage", out.path(), "--dlloc", "{localstorage}"});
    ASSERT_FALSE(code.empty());
    RunDownload(server, {code, scratch.path()});
    const Json::Value record = server.Download(code);
    ASSERT_EQ(record["blocks"].size(), 1u);
    const std::string blockId = record["blocks"][0]["id"].asString();
    ASSERT_TRUE(record["completed_blocks"].isMember(blockId));

    const Json::Value reports = ReportsOf(record, "UpdateDLSeriesAction");
    ASSERT_EQ(reports.size(), 2u);
    Json::Value first;
    first["call"] = "UpdateDLSeriesAction";
    first["transfercode"] = code;
    first["block_id"] = blockId;
    first["status"] = "Parse";
    first["message"] = out.path() + "/";
    EXPECT_EQ(reports[0], first);
    Json::Value second;
    second["call"] = "UpdateDLSeriesAction";
    second["transfercode"] = code;
    second["block_id"] = blockId;
    second["file_count"] = "2";
    second["status"] = "Success";
    EXPECT_EQ(reports[1], second);
    EXPECT_EQ(server.Requests({"POST", "/Dovrel/API/Transfer/CompleteTransfer"}).size() >= 1u, true);
}

// What an interrupted run left of a kept block, in each layout a block is kept in: a block kept
// whole is not fetched again; one kept with a bit changed (the same size) is judged as an arrived
// block is, found damaged and fetched again; one kept truncated is fetched again. Every block is
// reported complete once delivered, the study arrives byte for byte, the transfer is completed,
// and no kept block outlives the run that delivered it.
TEST_F(DownloadRunTest, AKeptBlockIsJudgedAsAFetchedOneAndGoesWithTheDeliveredRun) {
    struct Layout {
        const char* name;
        std::vector<std::string> arguments;
    };
    const Layout layouts[] = {{"standard", {"--keep"}},
                              {"split", {"--keep", "--block-size", "10000"}},
                              {"compressed", {"--layout", "df"}}};
    for (const Layout& layout : layouts) {
        for (const KeptBlock kept : {KeptBlock::Whole, KeptBlock::OneBitChanged, KeptBlock::Truncated}) {
            SCOPED_TRACE(std::string(layout.name) + ", block 0 " + KeptBlockName(kept));
            TempFolder target{"dl-kept"};
            TempFolder keptIn{"dl-kept-scratch"};
            std::vector<std::string> arguments = {"--folder",    source.path(), "--localstorage",
                                                  target.path(), "--dlloc",     "{localstorage}"};
            arguments.insert(arguments.end(), layout.arguments.begin(), layout.arguments.end());
            const std::string code = server.AddDownload(arguments);
            ASSERT_FALSE(code.empty());
            LeaveKeptBlock(server, code, 0, keptIn.path(), kept);
            RunDownload(server, {code, keptIn.path()});

            EXPECT_EQ(ReadTree(target.path()), ReadTree(source.path()));
            ExpectCompleteAfterKeptBlock(server, code, kept, keptIn.path());
            EXPECT_EQ(server.Requests({"GET /dlres/" + code + "/1 "}).size(), 1u);
        }
    }
}

// A kept block with a bit changed whose every fetch arrives damaged too fails after three
// arrivals in all (the kept one counts): the block is neither delivered nor reported complete, and
// the transfer stays open naming it.
TEST_F(DownloadRunTest, AKeptBlockThatStaysDamagedFailsTheDownload) {
    const std::string code = server.AddDownload({"--folder", source.path(), "--layout", "df",
                                                 "--localstorage", out.path(), "--dlloc", "{localstorage}"});
    ASSERT_FALSE(code.empty());
    LeaveKeptBlock(server, code, 0, scratch.path(), KeptBlock::OneBitChanged);
    ASSERT_TRUE(server.SetFaults(R"([{"kind": "dl-resource", "path": "/dlres/)" + code +
                                 R"(/0", "times": 0, "action": "damage"}])"));
    RunDownload(server, {code, scratch.path()});
    server.SetFaults("[]");

    EXPECT_EQ(server.Requests({"GET /dlres/" + code + "/0 "}).size(), 2u);
    const Json::Value record = server.Download(code);
    const std::string blockId = record["blocks"][0]["id"].asString();
    EXPECT_EQ(record["status"].asString(), "open");
    EXPECT_FALSE(record["completed_blocks"].isMember(blockId));
    ASSERT_EQ(record["errors"].size(), 1u);
    const std::string reported = record["errors"][0].asString();
    EXPECT_NE(
        reported.find(blockId + ": the block arrived damaged 3 times: the compressed block does not inflate"),
        std::string::npos)
        << reported;
    EXPECT_TRUE(ReadTree(out / "series1").empty());
    EXPECT_EQ(ReadTree(out / "series2"), ReadTree(source / "series2"));
}

// Series changes of the server are applied to the written files.
TEST_F(DownloadRunTest, SeriesModificationsAreApplied) {
    fs::remove_all(source / "series2");
    const std::string code = server.AddDownload({"--folder", source.path(), "--localstorage", out.path(),
                                                 "--dlloc", "{localstorage}", "--modify",
                                                 "PatientName=ANON^PERSON", "--modify", "1048608=ID-4711"});
    ASSERT_FALSE(code.empty());
    RunDownload(server, {code, scratch.path()});
    for (const char* name : {"series1/CT_small.dcm", "series1/MR_small.dcm"}) {
        const std::string dump = RunTool({"dcmdump", "+P", "PatientName", "+P", "PatientID", out / name});
        EXPECT_NE(dump.find("[ANON^PERSON]"), std::string::npos) << dump;
        EXPECT_NE(dump.find("[ID-4711]"), std::string::npos) << dump;
    }
}

// A block that cannot be fetched is neither reported complete nor unpacked, and the transfer is
// not completed on the server (the error is reported instead).
TEST_F(DownloadRunTest, FailedBlockKeepsTransferOpen) {
    const std::string code = server.AddDownload(
        {"--folder", source.path(), "--localstorage", out.path(), "--dlloc", "{localstorage}"});
    ASSERT_FALSE(code.empty());
    ASSERT_TRUE(
        server.SetFaults(R"([{"kind": "dl", "nth": 2, "times": 0, "action": "status", "status": 500}])"));
    RunDownload(server, {code, scratch.path(), 1});
    const Json::Value record = server.Download(code);
    EXPECT_EQ(record["status"].asString(), "open");
    EXPECT_EQ(record["completed_blocks"].size(), 1u);
    EXPECT_TRUE(server.Requests({"/Dovrel/API/Transfer/CompleteTransfer"}).empty() ||
                server.Requests({"/Dovrel/API/Transfer/CompleteTransfer", code}).empty());
    EXPECT_FALSE(server.Requests({"POST", "/Dovrel/API/Transfer/TransferError"}).empty());
    server.SetFaults("[]");
}

// A download to a PACS, or one that asks for a DICOMDIR, with no output actions handed to the run
// (the engine alone): nothing claims success; the transfer stays open and the server hears why.
TEST_F(DownloadRunTest, OutputsWithoutOutputActionsKeepTheTransferOpen) {
    struct Case {
        const char* name;
        std::vector<std::string> arguments;
        const char* reason;
    };
    const Case cases[] = {
        {"PACS",
         {"--folder", source.path(), "--reply", "callingae=PEROVEX", "--reply", "calledae=PACS"},
         "[PACS: no store action in this program]"},
        {"DICOMDIR",
         {"--folder", source.path(), "--localstorage", out.path(), "--dlloc", "{localstorage}", "--reply",
          "dicomdir=true"},
         "[DICOMDIR: the DICOMDIR was not written]"},
    };
    for (const Case& c : cases) {
        const std::string code = server.AddDownload(c.arguments);
        ASSERT_FALSE(code.empty()) << c.name;
        RunDownload(server, {code, scratch.path()});
        const Json::Value record = server.Download(code);
        EXPECT_EQ(record["status"].asString(), "open") << c.name;
        ASSERT_EQ(record["errors"].size(), 1u) << c.name;
        EXPECT_NE(record["errors"][0].asString().find(c.reason), std::string::npos)
            << c.name << ": " << record["errors"][0].asString();
    }
}

namespace {

// A fault on GETs of one block of the download.
std::string BlockFault(const std::string& code, int number, int times, const std::string& action,
                       const std::string& route = "dl") {
    return R"([{"kind": ")" + std::string(route == "dl" ? "dl" : "dl-resource") + R"(", "path": "/)" + route +
           "/" + code + "/" + std::to_string(number) + R"(", "times": )" + std::to_string(times) + ", " +
           action + "}]";
}

void DownloadRunTest::RunWithBlockOneFault(const TempFolder& target, int times, const std::string& action,
                                           DownloadDialogWindow& dialog, std::string& code,
                                           const std::vector<std::string>& layout, const std::string& route) {
    std::vector<std::string> arguments = {"--folder",    source.path(), "--localstorage",
                                          target.path(), "--dlloc",     "{localstorage}"};
    arguments.insert(arguments.end(), layout.begin(), layout.end());
    code = server.AddDownload(arguments);
    ASSERT_FALSE(code.empty());
    ASSERT_TRUE(server.SetFaults(BlockFault(code, 1, times, action, route)));
    DownloadOptions options{code, scratch.path(), 3};
    options.statusWindow = dialog.handle();
    RunDownload(server, options);
}

struct TransientFault {
    const char* label;
    const char* action;
};

const TransientFault kTransientFaults[] = {
    {"500", R"("action": "status", "status": 500, "body": "down")"},
    {"502", R"("action": "status", "status": 502, "body": "bad gateway")"},
    {"503", R"("action": "status", "status": 503, "body": "busy")"},
    {"dropped connection", R"("action": "drop")"},
    {"reply closed half-way", R"("action": "close", "phase": "reply")"},
};

} // namespace

// One transient fault on a block GET is survived: the block is fetched again (the retry shown to
// the dialog) and every file arrives byte for byte; a stall shorter than the time-out only delays.
TEST_F(DownloadRunTest, TransientFaultOnABlockIsRetried) {
    std::vector<TransientFault> faults(std::begin(kTransientFaults), std::end(kTransientFaults));
    faults.push_back({"stall shorter than the time-out", R"("action": "stall", "seconds": 1)"});
    for (const TransientFault& fault : faults) {
        SCOPED_TRACE(fault.label);
        TempFolder target{"dl-target"};
        DownloadDialogWindow dialog;
        std::string code;
        ASSERT_NO_FATAL_FAILURE(RunWithBlockOneFault(target, 1, fault.action, dialog, code));

        EXPECT_EQ(ReadTree(target.path()), ReadTree(source.path()));
        const Json::Value record = server.Download(code);
        EXPECT_EQ(record["status"].asString(), "complete");
        EXPECT_TRUE(record["errors"].empty());
        EXPECT_EQ(dialog.Of(MSGB_TRANSFER_DONE).size(), 1u);
        EXPECT_TRUE(dialog.Of(MSGB_TRANSFER_FAILURE).empty());
        EXPECT_TRUE(dialog.Of(MSGB_TRANSFER_CANCEL).empty());
        const bool stall = std::string(fault.label).rfind("stall", 0) == 0;
        EXPECT_EQ(server.Requests({"GET /dl/" + code + "/1 "}).size(), stall ? 1u : 2u);
        EXPECT_EQ(dialog.Of(MSGB_TRANSFER_ERROR_WT).empty(), stall);
    }
}

// The same fault on every GET of a block ends the download failed after ErrorLimit attempts: the
// other blocks arrive, the failure is named to the dialog and to the server (TransferError), the
// transfer stays open and nothing says cancelled. A 404 is not retried.
TEST_F(DownloadRunTest, LastingFaultOnABlockFailsTheDownloadAfterErrorLimitAttempts) {
    struct Case {
        std::string label;
        std::string action;
        size_t attempts;
        std::string named;
    };
    std::vector<Case> cases;
    for (const TransientFault& fault : kTransientFaults)
        cases.push_back({fault.label, fault.action, 3u, "after 3 attempt(s)"});
    cases[0].named = "HTTP status 500 after 3 attempt(s)";
    cases.push_back({"404", R"("action": "status", "status": 404, "body": "gone")", 1u,
                     "HTTP status 404 after 1 attempt(s)"});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        TempFolder target{"dl-target"};
        DownloadDialogWindow dialog;
        std::string code;
        ASSERT_NO_FATAL_FAILURE(RunWithBlockOneFault(target, 0, c.action, dialog, code));

        EXPECT_EQ(server.Requests({"GET /dl/" + code + "/1 "}).size(), c.attempts);
        const Json::Value record = server.Download(code);
        const std::string blockId = record["blocks"][1]["id"].asString();
        EXPECT_EQ(record["status"].asString(), "open");
        EXPECT_EQ(record["completed_blocks"].size(), record["blocks"].size() - 1);
        EXPECT_FALSE(record["completed_blocks"].isMember(blockId));
        ASSERT_EQ(record["errors"].size(), 1u);
        const std::string reported = record["errors"][0].asString();
        EXPECT_NE(reported.find(blockId + ": "), std::string::npos) << reported;
        EXPECT_NE(reported.find(c.named), std::string::npos) << reported;
        const auto failures = dialog.Of(MSGB_TRANSFER_FAILURE);
        ASSERT_EQ(failures.size(), 1u);
        EXPECT_EQ(failures[0].text, reported);
        EXPECT_TRUE(dialog.Of(MSGB_TRANSFER_CANCEL).empty());
        EXPECT_TRUE(dialog.Of(MSGB_TRANSFER_PIPELINE_CANCEL).empty());
        EXPECT_TRUE(dialog.Of(MSGB_TRANSFER_DONE).empty());
        // The other series arrived; nothing of the failed block is left behind.
        EXPECT_EQ(ReadTree(target / "series1"), ReadTree(source / "series1"));
        EXPECT_TRUE(ReadTree(target / "series2").empty());
        for (const auto& [name, content] : ReadTree(scratch.path()))
            EXPECT_NE(name.rfind("dl-", 0), 0u) << name;
    }
    server.SetFaults("[]");
}

// A block whose bytes were changed on the way is fetched again; one that keeps arriving damaged
// fails the download naming the block and the image, and none of its files is delivered damaged.
TEST_F(DownloadRunTest, ADamagedBlockIsFetchedAgainAndNeverDeliveredDamaged) {
    struct Case {
        const char* label;
        int times; // damaged replies (0: every one)
        size_t fetches;
        bool delivered;
    };
    const Case cases[] = {{"damaged once", 1, 2u, true}, {"damaged on every fetch", 0, 3u, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        TempFolder target{"dl-target"};
        DownloadDialogWindow dialog;
        std::string code;
        ASSERT_NO_FATAL_FAILURE(RunWithBlockOneFault(target, c.times, R"("action": "damage")", dialog, code));

        EXPECT_EQ(server.Requests({"GET /dl/" + code + "/1 "}).size(), c.fetches);
        const Json::Value record = server.Download(code);
        EXPECT_EQ(ReadTree(target / "series1"), ReadTree(source / "series1"));
        if (c.delivered) {
            EXPECT_EQ(ReadTree(target.path()), ReadTree(source.path()));
            EXPECT_EQ(record["status"].asString(), "complete");
            EXPECT_EQ(dialog.Of(MSGB_TRANSFER_DONE).size(), 1u);
            continue;
        }
        EXPECT_TRUE(ReadTree(target / "series2").empty());
        EXPECT_EQ(record["status"].asString(), "open");
        const std::string blockId = record["blocks"][1]["id"].asString();
        EXPECT_FALSE(record["completed_blocks"].isMember(blockId));
        ASSERT_EQ(record["errors"].size(), 1u);
        const std::string reported = record["errors"][0].asString();
        EXPECT_NE(reported.find(blockId + ": the block arrived damaged 3 times: item "), std::string::npos)
            << reported;
        EXPECT_NE(reported.find(".dcm) does not match its MD5"), std::string::npos) << reported;
        ASSERT_EQ(dialog.Of(MSGB_TRANSFER_FAILURE).size(), 1u);
        EXPECT_TRUE(dialog.Of(MSGB_TRANSFER_DONE).empty());
        for (const auto& [name, content] : ReadTree(scratch.path()))
            EXPECT_NE(name.rfind("dl-", 0), 0u) << name;
    }
    server.SetFaults("[]");
}

// Damage in each block layout, wherever it falls (a length digit of a head, the end marker, an
// item's data, the compressed stream, a part of a split file): the block is fetched again; damaged
// once, the download is whole; damaged on every fetch, it fails after three fetches naming the block
// and the item, and no file under a final name differs from the server's.
TEST_F(DownloadRunTest, DamageInEveryLayoutIsFetchedAgainAndNeverDelivered) {
    struct Case {
        const char* label;
        std::vector<std::string> layout;
        std::string at; // the byte of the reply changed ("" for its middle)
        const char* named;
        std::string route = "dl"; // the path a block is fetched from: "/<route>/<code>/<n>"
    };
    const std::vector<std::string> standard = {"--block-size", "300000"};
    const Case cases[] = {
        {"standard, a length digit of the first head", standard, "5", "item 0 "},
        {"standard, the end marker", standard, "-10", "item 2 (the one after series2/rtplan.dcm)"},
        {"compressed", {"--layout", "df", "--block-size", "300000"}, "", "does not inflate", "dlres"},
        {"split", {"--block-size", "10000"}, "", "does not match its MD5"},
    };
    for (const Case& c : cases) {
        for (const int times : {1, 0}) {
            SCOPED_TRACE(std::string(c.label) + (times == 1 ? ", damaged once" : ", damaged on every fetch"));
            TempFolder target{"dl-target"};
            DownloadDialogWindow dialog;
            std::string code;
            const std::string action = R"("action": "damage")" + (c.at.empty() ? "" : R"(, "at": )" + c.at);
            ASSERT_NO_FATAL_FAILURE(
                RunWithBlockOneFault(target, times, action, dialog, code, c.layout, c.route));

            const std::string get = "GET /" + c.route + "/" + code + "/1 ";
            EXPECT_EQ(server.Requests({get}).size(), times == 1 ? 2u : 3u);
            const Json::Value record = server.Download(code);
            const auto sent = ReadTree(source.path());
            for (const auto& [name, content] : ReadTree(target.path())) {
                const auto found = sent.find(name);
                EXPECT_TRUE(found != sent.end() && found->second == content) << name;
            }
            for (const auto& [name, content] : ReadTree(scratch.path()))
                EXPECT_NE(name.rfind("dl-", 0), 0u) << name;
            if (times == 1) {
                EXPECT_EQ(ReadTree(target.path()), sent);
                EXPECT_EQ(record["status"].asString(), "complete");
                EXPECT_EQ(dialog.Of(MSGB_TRANSFER_DONE).size(), 1u);
                continue;
            }
            EXPECT_EQ(record["status"].asString(), "open");
            const std::string blockId = record["blocks"][1]["id"].asString();
            EXPECT_FALSE(record["completed_blocks"].isMember(blockId));
            ASSERT_EQ(record["errors"].size(), 1u);
            const std::string reported = record["errors"][0].asString();
            EXPECT_NE(reported.find(blockId + ": the block arrived damaged 3 times: "), std::string::npos)
                << reported;
            EXPECT_NE(reported.find(c.named), std::string::npos) << reported;
            EXPECT_EQ(dialog.Of(MSGB_TRANSFER_FAILURE).size(), 1u);
            EXPECT_TRUE(dialog.Of(MSGB_TRANSFER_DONE).empty());
        }
    }
    server.SetFaults("[]");
}

// A cancel while the blocks are post-processed cancels the transfer on the server.
TEST_F(DownloadRunTest, CancelDuringPostProcessingCancelsOnServer) {
    const std::string code = server.AddDownload(
        {"--folder", source.path(), "--localstorage", out.path(), "--dlloc", "{localstorage}"});
    ASSERT_FALSE(code.empty());
    // The modification request of the first block hangs, so post-processing is busy for a while.
    ASSERT_TRUE(server.SetFaults(
        R"([{"kind": "DLSeriesModifications", "nth": 1, "times": 1, "action": "stall", "seconds": 3}])"));
    auto cancel = SysEvent::CreateEventManagementBlock(
        nullptr, "test", "CancelTransferEvent-dltest-" + std::to_string(::getpid()));
    ASSERT_TRUE(cancel);
    SysEvent::ClearEvent(cancel.get(), nullptr, "test");
    DownloadOptions options{code, scratch.path()};
    options.cancel = cancel.get();
    options.during = [&](CZantroConnectMgr& manager) {
        for (int i = 0; i < 2000; ++i) {
            if (manager.PostProcessingCMThreadedJobQ->GetActiveJobCount() > 0)
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        SysEvent::DeclareEvent(cancel.get(), nullptr, "test");
    };
    RunDownload(server, options);
    EXPECT_EQ(server.Download(code)["status"].asString(), "cancelled");
    EXPECT_FALSE(server.Requests({"POST", "/Dovrel/API/Transfer/CancelTransfer"}).empty());
    server.SetFaults("[]");
    SysEvent::ClearEvent(cancel.get(), nullptr, "test");
}

// Server folder texts that climb out of their folder are refused; nothing is written there and the
// transfer is not completed.
TEST_F(DownloadRunTest, HostileLocationsAreRefused) {
    struct Case {
        std::string localstorage;
        std::string dlloc;
    };
    TempFolder victim{"dl-victim"};
    const std::string escape = out.path() + "\\..\\" + fs::path(victim.path()).filename().string();
    for (const Case& c : {Case{out.path(), escape}, Case{escape, "{localstorage}"}}) {
        SCOPED_TRACE(c.localstorage + " | " + c.dlloc);
        const std::string code = server.AddDownload(
            {"--folder", source.path(), "--localstorage", c.localstorage, "--dlloc", c.dlloc});
        ASSERT_FALSE(code.empty());
        RunDownload(server, {code, scratch.path()});
        EXPECT_TRUE(ReadTree(victim.path()).empty());
        EXPECT_NE(server.Download(code)["status"].asString(), "complete");
    }
}

// A file the server's changes are to be made to and cannot be (nested deeper than the toolkit
// reads safely, so its load is refused) is never delivered unchanged, whole or in parts: the
// download fails naming it, the other files get their changes, and the transfer stays open.
TEST_F(DownloadRunTest, AFileTheServersChangesCannotBeMadeToIsNotDelivered) {
    std::ofstream(source / "series1/deep.dcm", std::ios::binary)
        << testsupport::NestedDicom(testsupport::NestedForm::ExplicitLittle, 65);
    for (const char* blockSize : {"300000", "1000"}) {
        SCOPED_TRACE(std::string("block size ") + blockSize);
        TempFolder target{"dl-target"};
        const std::string code = server.AddDownload(
            {"--folder", source.path(), "--localstorage", target.path(), "--dlloc", "{localstorage}",
             "--block-size", blockSize, "--modify", "PatientName=Changed^Name"});
        ASSERT_FALSE(code.empty());
        RunDownload(server, {code, scratch.path()});
        const Json::Value record = server.Download(code);
        EXPECT_EQ(record["status"].asString(), "open");
        ASSERT_FALSE(record["errors"].empty());
        const std::string reported = record["errors"][0].asString();
        EXPECT_NE(reported.find("the server's changes cannot be made to "), std::string::npos) << reported;
        EXPECT_NE(reported.find("deep.dcm"), std::string::npos) << reported;
        EXPECT_FALSE(fs::exists(target / "series1/deep.dcm"));
        const std::string dump = RunTool({"dcmdump", "+P", "PatientName", target / "series1/CT_small.dcm"});
        EXPECT_NE(dump.find("[Changed^Name]"), std::string::npos) << dump;
    }
}

// A block that was never unpacked is never reported complete: its output folder cannot be made
// (its parent is a regular file), or the server's folder for it would lead outside. The download
// fails naming the cause, and the server's record holds no block complete.
TEST_F(DownloadRunTest, BlocksNeverUnpackedAreNeverReportedComplete) {
    struct Case {
        const char* label;
        std::string localstorage;
        std::string dlloc;
        std::string named;
    };
    TempFolder plain{"dl-plain"};
    const std::string file = plain / "a-file";
    std::ofstream(file) << "not a folder";
    const std::string climbing = out.path() + "\\..\\elsewhere";
    const Case cases[] = {
        {"the folder's parent is a file", file + "/study", "{localstorage}",
         "cannot be created: " + file + " is not a directory"},
        {"the server's folder leads outside", out.path(), climbing, "unsafe"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const std::string code = server.AddDownload(
            {"--folder", source.path(), "--localstorage", c.localstorage, "--dlloc", c.dlloc});
        ASSERT_FALSE(code.empty());
        RunDownload(server, {code, scratch.path()});
        const Json::Value record = server.Download(code);
        EXPECT_EQ(record["status"].asString(), "open");
        EXPECT_TRUE(record["completed_blocks"].empty()) << record["completed_blocks"];
        ASSERT_FALSE(record["errors"].empty());
        EXPECT_NE(record["errors"][0].asString().find(c.named), std::string::npos) << record["errors"][0];
    }
}

namespace {

// A manager as the agent's threads set it up, for a transfer code (empty: a new upload).
std::unique_ptr<CZantroConnectMgr> MakeManager(const RefServer& server, const std::string& code) {
    auto manager = std::make_unique<CZantroConnectMgr>("INFO");
    manager->SetUserName("downloader");
    manager->SetApiKey("access-code-2");
    manager->SetApiUrl(server.url());
    manager->SetTrackingId(code);
    manager->SetPrepXML("<study/>");
    manager->JobIndex = 0;
    return manager;
}

std::string UploadStatus(const RefServer& server, const std::string& code) {
    Json::Value record;
    std::ifstream in(server.state() + "/transfers/" + code + "/transfer.json");
    in >> record;
    return record["status"].asString() + (record["errors"].empty() ? "" : " errors");
}

class EventBlock {
public:
    explicit EventBlock(const std::string& name)
        : block(SysEvent::CreateEventManagementBlock(nullptr, "test",
                                                     name + "-" + std::to_string(::getpid()))) {
        SysEvent::ClearEvent(block.get(), nullptr, "test");
    }
    ~EventBlock() { SysEvent::ClearEvent(block.get(), nullptr, "test"); }
    void Declare() { SysEvent::DeclareEvent(block.get(), nullptr, "test"); }
    decltype(SysEvent::CreateEventManagementBlock(nullptr, "", "")) block;
};

} // namespace

// The set-up gives parameters only when the server set the transfer up: no answer, an error
// status or a reply that names no transfer give none, for a new upload and for a known code.
TEST_F(DownloadRunTest, SetupWithoutTheServerGivesNoParameters) {
    const std::string download = server.AddDownload({"--folder", source.path()});
    ASSERT_FALSE(download.empty());
    struct Case {
        std::string label;
        std::string faults; // for SetupTransfer and CheckTransfer
        bool unreachable;
        bool succeeds;
    };
    const auto rule = [](const std::string& action) {
        return R"([{"kind": "*", "nth": 1, "times": 0, )" + action + "}]";
    };
    const std::vector<Case> cases = {
        Case{"answered", "[]", false, true}, Case{"no server", "[]", true, false},
        Case{"connection dropped", rule(R"("action": "drop")"), false, false},
        Case{"error status", rule(R"("action": "status", "status": 500, "body": "down")"), false, false},
        Case{"no transfer named", rule(R"("action": "status", "status": 200, "body": "<setup/>")"), false,
             false}};
    // One manager for each kind of set-up (a manager takes a while to end).
    const std::vector<std::string> codes = {std::string(), download};
    std::vector<std::unique_ptr<CZantroConnectMgr>> managers;
    for (const std::string& code : codes)
        managers.push_back(MakeManager(server, code));
    for (const Case& c : cases) {
        ASSERT_TRUE(server.SetFaults(c.faults));
        for (size_t i = 0; i < codes.size(); ++i) {
            SCOPED_TRACE(c.label + (codes[i].empty() ? " (new upload)" : " (download)"));
            managers[i]->SetApiUrl(c.unreachable ? "http://127.0.0.1:1" : server.url());
            managers[i]->SetTrackingId(codes[i]);
            ::XferParameters* parameters = managers[i]->SetupTransfer("DownloadThread");
            EXPECT_EQ(parameters != nullptr, c.succeeds);
            ::XferParameters::Delete(parameters);
        }
    }
    server.SetFaults("[]");
}

// A download whose set-up fails at the start of the run reports the set-up error to the dialog:
// nothing is asked for or completed, and the dialog hears no "done".
TEST_F(DownloadRunTest, FailedSetupIsReportedAndNotCompleted) {
    const std::string code = server.AddDownload(
        {"--folder", source.path(), "--localstorage", out.path(), "--dlloc", "{localstorage}"});
    ASSERT_FALSE(code.empty());
    // The thread's own set-up succeeds; the run's set-up finds the server gone.
    ASSERT_TRUE(server.SetFaults(
        R"([{"kind": "CheckTransfer", "nth": 2, "times": 0, "action": "status", "status": 500, "body": "down"}])"));
    DownloadDialogWindow dialog;
    DownloadOptions options{code, scratch.path()};
    options.statusWindow = dialog.handle();
    RunDownload(server, options);
    server.SetFaults("[]");
    EXPECT_EQ(dialog.Of(MSGB_TRANSFER_SETUP_ERROR).size(), 1u);
    EXPECT_TRUE(dialog.Of(MSGB_TRANSFER_DONE).empty());
    EXPECT_TRUE(server.Download(code)["reports"].empty()); // not even the block list was asked for
    EXPECT_EQ(server.Download(code)["status"].asString(), "open");
    EXPECT_TRUE(ReadTree(out.path()).empty());
}

// The reports of how a transfer ended reach the server although the dialog's cancel event is set
// (it is what a cancel report reports), for an upload and for a download.
TEST_F(DownloadRunTest, EndReportsReachTheServerDespiteTheCancelEvent) {
    const std::string download = server.AddDownload({"--folder", source.path()});
    ASSERT_FALSE(download.empty());
    // A new upload, set up as the upload thread does.
    auto manager = MakeManager(server, "");
    ::XferParameters* parameters = manager->SetupTransfer("UploadThread");
    ASSERT_NE(parameters, nullptr);
    ::XferParameters::Delete(parameters);
    const std::string upload = manager->TrackingId;
    ASSERT_FALSE(upload.empty());

    EventBlock cancel("CancelTransferEvent-endreports");
    EventBlock pause("PauseTransferEvent-endreports");
    cancel.Declare();
    pause.Declare();
    manager->CancelEventManagementBlock = cancel.block.get();
    manager->PauseEventManagementBlock = pause.block.get();
    manager->CancelTransfer("Stream");
    manager->NotifyServerOfTransferError("packing failed & stopped");
    EXPECT_EQ(UploadStatus(server, upload), "cancelled errors");

    manager->SetTrackingId(download);
    manager->CancelTransfer("Stream");
    EXPECT_EQ(server.Download(download)["status"].asString(), "cancelled");
    manager->CancelEventManagementBlock = nullptr;
    manager->PauseEventManagementBlock = nullptr;
}
