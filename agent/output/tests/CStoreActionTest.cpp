// The store action: a whole download from the reference server stored into DCMTK's storescp, and
// the choice of the preferred transfer syntax.
#include <gtest/gtest.h>

#include <unistd.h>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmdata/dcxfer.h>

#include <filesystem>
#include <set>

#include "DovrelBase/cpp/BaseSettings.h"
#include "DovrelBase/cpp/WindowMessages.h"
#include "output/CStoreAction.h"
#include "output/StoreAndDiscOutputActions.h"
#include "output/tests/InstanceUids.h"
#include "platform/core/Clock.h"
#include "transfer/download/DownloadBlockFailures.h"
#include "transfer/download/DownloadPaths.h"
#include "transfer/download/tests/DownloadTestSupport.h"
#include "transfer/manager/CZantroConnectMgr.h"

namespace fs = std::filesystem;
using namespace downloadtest;

TEST(CStoreAction, DownloadIsStoredIntoStorescp) {
    RefServer server(PEROVEX_BINARY_DIR "/agent/output/refserver_storeaction-state");
    ASSERT_TRUE(server.ok());
    TempFolder source("store-source");
    TempFolder received("store-received");
    TempFolder scratch("store-scratch");
    TempFolder work("store-work"); // the folder the blocks are unpacked into before C-STORE
    CopySamples(source / "series1", {"CT_small.dcm", "MR_small.dcm"});
    BaseSettings(nullptr).SetString("Software\\Perovex\\Zantro", "TempDir", work.path(),
                                    "HKEY_LOCAL_MACHINE");

    testsupport::StoreScp scp;
    ASSERT_TRUE(scp.Start({"-aet", "PACS", "-od", received.path()}, scratch / "storescp.log"))
        << "storescp did not start";

    const std::string code =
        server.AddDownload({"--folder", source.path(), "--reply", "callingae=PEROVEX", "--reply",
                            "calledae=PACS", "--reply", "remotehost=127.0.0.1", "--reply",
                            "remoteport=" + std::to_string(scp.port()), "--reply", "pacsprofile=main"});
    ASSERT_FALSE(code.empty());
    // The download dialog's window: the store job's progress reaches it.
    DownloadDialogWindow dialog;
    {
        platform::ScopedTestClock clock(50.0);
        StoreAndDiscOutputActions outputActions;
        DownloadOptions options{code, scratch.path()};
        options.statusWindow = dialog.handle();
        options.outputActions = &outputActions;
        RunDownload(server, options);
    }
    scp.Stop();
    BaseSettings(nullptr).SetString("Software\\Perovex\\Zantro", "TempDir", "", "HKEY_LOCAL_MACHINE");
    // Every image was stored: nothing of the unpacked block is left, not even its folders. They
    // lived in the user's private folder, which only its owner can list.
    const fs::path privateFolder = fs::path(work.path()) / ("perovex-" + std::to_string(::getuid()));
    EXPECT_EQ(fs::status(privateFolder).permissions(), fs::perms::owner_all);
    EXPECT_TRUE(fs::is_empty(privateFolder)) << fs::directory_iterator(privateFolder)->path();
    fs::remove(privateFolder);
    EXPECT_TRUE(fs::is_empty(work.path())) << fs::directory_iterator(work.path())->path();
    int64_t announced = 0;
    for (const auto& message : dialog.Of(MSGB_FILE_COUNT))
        announced += message.lParam;
    EXPECT_GE(announced, 2);
    const auto stored = dialog.Of(MSGB_CSTORE_ACTION);
    ASSERT_EQ(stored.size(), 2u) << "no C-STORE progress reached the dialog";
    for (const auto& message : stored) {
        EXPECT_EQ(message.wParam, 0);
        EXPECT_EQ(message.lParam, 1);
    }
    EXPECT_EQ(dialog.Of(MSGB_TRANSFER_DONE).size(), 1u);

    EXPECT_EQ(outputtest::InstanceUids(received.path()), outputtest::InstanceUids(source.path()));
    const Json::Value record = server.Download(code);
    EXPECT_EQ(record["status"].asString(), "complete");
    const std::string blockId = record["blocks"][0]["id"].asString();
    std::vector<Json::Value> reports;
    for (const auto& report : record["reports"])
        if (report["call"].asString() == "UpdateDLSeriesAction")
            reports.push_back(report);
    ASSERT_EQ(reports.size(), 3u);
    EXPECT_EQ(reports[0]["status"].asString(), "Parse");
    // Staged under a digest of the transfer code, never the code itself.
    EXPECT_NE(reports[0]["message"].asString().find("/staging-" + DownloadPaths::NameToken(code) + "/ID0/"),
              std::string::npos)
        << reports[0]["message"].asString();
    EXPECT_EQ(reports[0]["message"].asString().find(code), std::string::npos)
        << reports[0]["message"].asString();
    Json::Value handOver;
    handOver["call"] = "UpdateDLSeriesAction";
    handOver["transfercode"] = code;
    handOver["block_id"] = blockId;
    handOver["file_count"] = "2";
    handOver["status"] = "C-STORE";
    EXPECT_EQ(reports[1], handOver);
    Json::Value success;
    success["call"] = "UpdateDLSeriesAction";
    success["transfercode"] = code;
    success["block_id"] = blockId;
    success["cstore_compl"] = "2";
    success["cstore_att"] = "2";
    success["cstore_err"] = "0";
    success["status"] = "Success";
    EXPECT_EQ(reports[2], success);
}

// Files that came in parts are stored once whole, and the download hears what became of them: the
// PACS took them (and they are gone from the scratch folder), or why not in words with how many
// it did not take. A store that cannot choose its scratch folders (a transfer code that is no
// plain name) records its cause with the download, posts nothing for a block it does not have,
// and counts every file as not stored.
TEST(CStoreAction, PlacedFilesReportTheirDelivery) {
    enum class Result { Stored, PacsFailed, NoScratchFolder };
    struct Case {
        const char* name;
        const char* transferCode;
        Result result;
    };
    const Case cases[] = {
        {"stored", "PLACED1", Result::Stored},
        {"the PACS down", "PLACED2", Result::PacsFailed},
        {"a transfer code that is no plain name", "../PLACED3", Result::NoScratchFolder},
    };
    TempFolder work("placed-work");
    BaseSettings(nullptr).SetString("Software\\Perovex\\Zantro", "TempDir", work.path(),
                                    "HKEY_LOCAL_MACHINE");
    struct ResetTempDir {
        ~ResetTempDir() {
            BaseSettings(nullptr).SetString("Software\\Perovex\\Zantro", "TempDir", "", "HKEY_LOCAL_MACHINE");
        }
    } reset;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempFolder placed("placed-files");
        TempFolder received("placed-received");
        CopySamples(placed.path(), {"CT_small.dcm", "MR_small.dcm"});
        const std::multiset<std::string> offered = outputtest::InstanceUids(placed.path());
        const std::vector<std::string> files = {placed.path() + "/CT_small.dcm",
                                                placed.path() + "/MR_small.dcm"};
        testsupport::StoreScp scp;
        ASSERT_TRUE(scp.Start({"-aet", "PACS", "-od", received.path()}, received / "storescp.log"));
        if (c.result == Result::PacsFailed)
            scp.Stop(); // nothing listens at its port any more

        CZantroConnectMgr manager("INFO");
        CStoreAction action(&manager);
        action.CallingAE = "PEROVEX";
        action.CalledAE = "PACS";
        action.RemoteHost = "127.0.0.1";
        action.RemotePort = scp.port();
        action.TransferCode = c.transferCode;
        const DownloadSplitFiles::Delivery delivered = action.StorePlacedFiles(files);
        scp.Stop();

        if (c.result == Result::Stored) {
            EXPECT_TRUE(delivered.outcome) << delivered.outcome.Words();
            EXPECT_EQ(delivered.notDelivered, 0);
            EXPECT_EQ(outputtest::InstanceUids(received.path()), offered);
            for (const std::string& file : files)
                EXPECT_FALSE(fs::exists(file)) << file;
            continue;
        }
        EXPECT_FALSE(delivered.outcome);
        EXPECT_EQ(delivered.notDelivered, 2);
        EXPECT_TRUE(outputtest::InstanceUids(received.path()).empty());
        for (const std::string& file : files)
            EXPECT_TRUE(fs::exists(file)) << file;
        const std::vector<std::string> recorded = DownloadBlockFailures::Get(&manager);
        if (c.result == Result::NoScratchFolder) {
            EXPECT_EQ(delivered.outcome.Words(), "2 file(s) that came in parts were not delivered");
            ASSERT_EQ(recorded.size(), 1u);
            EXPECT_NE(recorded[0].find("unsafe transfer code <../PLACED3> refused"), std::string::npos)
                << recorded[0];
        } else {
            const std::string pacs = "the PACS \"PACS\" at 127.0.0.1 port " + std::to_string(scp.port());
            EXPECT_EQ(delivered.outcome.Words().rfind(pacs, 0), 0u) << delivered.outcome.Words();
            EXPECT_TRUE(recorded.empty());
        }
    }
}

TEST(CStoreAction, PreferredTransferSyntaxFollowsTheSetting) {
    struct Case {
        const char* setting;
        E_TransferSyntax first;
        E_TransferSyntax expected;
    };
    const Case cases[] = {
        {"JPEG2000|RLELossless|", EXS_RLELossless, EXS_RLELossless},
        {"JPEG2000|RLELossless|", EXS_JPEGProcess1, EXS_Unknown},
        {"JPEG2000LosslessOnly", EXS_JPEG2000LosslessOnly, EXS_Unknown},
        {"JPEG2000LosslessOnly|", EXS_JPEG2000LosslessOnly, EXS_JPEG2000LosslessOnly},
        {"", EXS_LittleEndianExplicit, EXS_Unknown},
    };
    for (const Case& c : cases)
        EXPECT_EQ(CStoreAction::ChoosePreferredTransferSyntax(c.setting, c.first), c.expected) << c.setting;
}
