// Whole downloads from the reference server: blocks fetched, unpacked byte for byte, changed as
// the server asks, reported, and the transfer completed (or, after a failure or a cancel, not).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "DovrelBase/cpp/SysEvent.h"
#include "platform/core/Clock.h"
#include "transfer/CMThreadedJobQ.h"
#include "transfer/CZantroConnectMgr.h"
#include "transfer/tests/DownloadTestSupport.h"

namespace fs = std::filesystem;
using namespace downloadtest;

namespace {

const char* State() {
    return PEROVEX_BINARY_DIR "/win32-common/transfer/refserver_download-state";
}

// Two series folders of real samples.
void MakeStudy(const std::string& folder) {
    CopySamples(folder + "/series1", {"CT_small.dcm", "MR_small.dcm"});
    CopySamples(folder + "/series2", {"rtplan.dcm", "JPEG2000.dcm"});
}

class DownloadRun : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(server.ok()) << "reference server not running (fixture refserver_download)";
        server.SetFaults("[]");
        MakeStudy(source.path());
    }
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
TEST_F(DownloadRun, FolderOutputIsByteForByteInBothLayouts) {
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
        // Nothing but kept block files is left in the scratch folder.
        for (const auto& [name, content] : ReadTree(scratch.path()))
            EXPECT_EQ(fs::path(name).extension(), ".df") << name;
    }
}

// The exact request bodies of a series download, in the order sent.
TEST_F(DownloadRun, ReportsCarryExactBodies) {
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

// A block whose kept file is already there with the right size is not fetched again.
TEST_F(DownloadRun, KeptFileBlockIsSkipped) {
    const std::string code = server.AddDownload({"--folder", source.path(), "--layout", "df",
                                                 "--localstorage", out.path(), "--dlloc", "{localstorage}"});
    ASSERT_FALSE(code.empty());
    const Json::Value offer = server.Download(code);
    ASSERT_EQ(offer["blocks"].size(), 2u);
    // Block 0 is kept from an earlier run.
    const std::string keptName = offer["blocks"][0]["name"].asString();
    fs::copy_file(server.state() + "/downloads/" + code + "/blocks/0.blk", scratch / keptName);
    RunDownload(server, {code, scratch.path()});

    EXPECT_EQ(ReadTree(out.path()), ReadTree(source.path()));
    EXPECT_TRUE(server.Requests({"/dlres/" + code + "/0"}).empty());
    EXPECT_EQ(server.Requests({"/dlres/" + code + "/1"}).size(), 1u);
    // The kept file stays for later runs.
    EXPECT_TRUE(fs::exists(scratch / keptName));
}

// Series changes of the server are applied to the written files.
TEST_F(DownloadRun, SeriesModificationsAreApplied) {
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
TEST_F(DownloadRun, FailedBlockKeepsTransferOpen) {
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

// A cancel while the blocks are post-processed cancels the transfer on the server.
TEST_F(DownloadRun, CancelDuringPostProcessingCancelsOnServer) {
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
TEST_F(DownloadRun, HostileLocationsAreRefused) {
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
