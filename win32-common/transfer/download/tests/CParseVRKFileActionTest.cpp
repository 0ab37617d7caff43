// The block parsing action on its own: a block that cannot be decompressed keeps its file and is
// reported to the server; an unsafe output folder is refused.
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>

#include "platform/core/Clock.h"
#include "transfer/download/CParseVRKFileAction.h"
#include "transfer/download/DownloadSplitFiles.h"
#include "transfer/download/tests/DownloadTestSupport.h"
#include "transfer/jobs/TransferJobOwner.h"

namespace fs = std::filesystem;
using namespace downloadtest;

namespace {

const char* State() {
    return PEROVEX_BINARY_DIR "/win32-common/transfer/download/refserver_download-state";
}

} // namespace

TEST(CParseVRKFileAction, FailedDecompressionKeepsTheBlockAndReports) {
    RefServer server(State());
    ASSERT_TRUE(server.ok());
    TempFolder folder("parse-bad");
    const std::string block = folder / "blk-BROKEN-0.df";
    std::ofstream(block, std::ios::binary) << "this is no zlib stream at all";

    CParseVRKFileAction action(nullptr);
    action.SetSourceFile(block);
    action.SetOutputDirectory(folder / "out");
    action.SetItemName(folder / "out");
    action.TransferCode = "blk-BROKEN";
    action.SetBlockId("blk-BROKEN-B0");
    action.SetApiUrl(server.url());
    action.SetUserName("downloader");
    action.SetApiKey("access-code-2");
    action.Execute();

    EXPECT_TRUE(fs::exists(block));
    EXPECT_FALSE(fs::exists(block + ".unc"));
    const auto reports = server.Requests({"/Dovrel/API/Transfer/UpdateDLTransferBlock"});
    EXPECT_FALSE(reports.empty());
}

TEST(CParseVRKFileAction, ReportPathFollowsTheTransferCode) {
    EXPECT_EQ(CParseVRKFileAction::ReportPath("blk-1"), "/Dovrel/API/Transfer/UpdateDLTransferBlock");
    EXPECT_EQ(CParseVRKFileAction::ReportPath("BLK-1"), "/Dovrel/API/Transfer/UpdateDLSeriesAction");
    EXPECT_EQ(CParseVRKFileAction::ReportPath("DL1"), "/Dovrel/API/Transfer/UpdateDLSeriesAction");
}

namespace {

// An owner that keeps the split files of its download run, as the transfer manager does.
class SplitFilesOwner : public TransferJobOwner {
public:
    void LogPassStatistics(const std::string&, int) override {}
    DownloadSplitFiles::State* SplitFileState() const override { return &m_splitFiles; }

private:
    mutable DownloadSplitFiles::State m_splitFiles;
};

// A parse that outlives its download (its run cleared the record after a cancel) writes no part
// of a split file, and puts no record back under a manager that is about to go.
TEST(DownloadSplitFilesRecord, AParseAfterTheRunEndedWritesNoPartAndKeepsNoRecord) {
    SplitFilesOwner owner;
    const TransferJobOwner* manager = &owner;
    DownloadSplitFiles::Begin(manager);
    const auto during = DownloadSplitFiles::For(manager);
    EXPECT_EQ(DownloadSplitFiles::For(manager), during);
    DownloadSplitFiles::Clear(manager);

    const auto late = DownloadSplitFiles::For(manager);
    ASSERT_NE(late, nullptr);
    EXPECT_NE(late, during);
    EXPECT_NE(DownloadSplitFiles::For(manager), late) << "a record was put back for the manager";
    errno = 0;
    EXPECT_EQ(late->Temporaries().OpenPart(late->Temporaries().HoldFile("/tmp/never-made.bin")), -1);
    EXPECT_EQ(errno, ECANCELED);
}

} // namespace
