// The download jobs' own rules: temporary names only from safe server texts, the retry back-off,
// and RUFT transfers through a scripted RUFT layer (delivered, or unavailable: the download is
// cancelled).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "DovrelBase/cpp/SysEvent.h"
#include "platform/core/Clock.h"
#include "ruft/RuftError.h"
#include "ruft/RuftTransfer.h"
#include "transfer/download/CServerDownloadJob.h"
#include "transfer/download/CTarvoDownloadSetupJob.h"
#include "transfer/download/CTarvoDownloadTransferJob.h"
#include "transfer/download/tests/DownloadTestSupport.h"

namespace fs = std::filesystem;
using namespace downloadtest;

TEST(CDownloadJob, TemporaryNameNeedsSafeTexts) {
    CServerDownloadJob job;
    job.ScratchDir = "/tmp/scratch/";
    job.TrackingId = "DL1";
    job.BlockId = "DL1-B0";
    EXPECT_EQ(job.MakeTemporaryFileName().rfind("/tmp/scratch/dl-DL1-DL1-B0-", 0), 0u);
    job.BlockId = "../../etc/passwd";
    EXPECT_EQ(job.MakeTemporaryFileName(), "");
    job.TmpFile = "/tmp/scratch/kept.df";
    EXPECT_EQ(job.MakeTemporaryFileName(), "/tmp/scratch/kept.df");
}

TEST(CDownloadJob, RetryWaitGrowsToThreeMinutes) {
    platform::ScopedTestClock clock;
    CServerDownloadJob job;
    job.RemainingErrorCount = 0; // no sleeping
    int wait = 0;
    for (int retry = 1; retry <= 36; ++retry) {
        wait = job.WaitAndRetry("test", nullptr);
        if (retry == 3) {
            EXPECT_EQ(wait, 15000);
        }
    }
    EXPECT_EQ(wait, 180000);
}

namespace {

// Delivers a prepared file, or answers that RUFT cannot be used.
class ScriptedRuft : public RuftTransferBackend {
public:
    std::string deliver;
    RuftError* UploadFile(CLog*, TarvoStatusContext*, XferParameters*, const std::string&, const std::string&,
                          const std::string&) override {
        return new RuftError("scripted", "not used", -1);
    }
    RuftError* DownloadFile(CLog*, TarvoStatusContext*, XferParameters*, const std::string&,
                            const std::string&, const std::string& localPath) override {
        if (deliver.empty())
            return new RuftError("scripted", "Tarvo Not Available", -1);
        std::ofstream(localPath, std::ios::binary) << deliver;
        return new RuftError("scripted", 0);
    }
};

} // namespace

TEST(CDownloadJob, RuftTransferDeliversOrCancelsTheDownload) {
    platform::ScopedTestClock clock(50.0);
    RefServer server(PEROVEX_BINARY_DIR "/win32-common/transfer/download/refserver_download-state");
    ASSERT_TRUE(server.ok());
    TempFolder scratch("ruft-job");
    ScriptedRuft ruft;
    ScopedRuftTransferBackend installed(&ruft);
    auto cancel = SysEvent::CreateEventManagementBlock(
        nullptr, "test", "CancelTransferEvent-ruftjob-" + std::to_string(::getpid()));
    ASSERT_TRUE(cancel);
    SysEvent::ClearEvent(cancel.get(), nullptr, "test");

    CTarvoDownloadSetupJob setup;
    setup.ScratchDir = scratch.path();
    setup.TrackingId = "DLRUFT";
    setup.TransferCode = "DLRUFT";
    setup.BlockId = "DLRUFT-B0";
    setup.BlockIndex = 0;
    setup.SourceFile = scratch / "block.tmp";
    setup.ApiUrl = server.url();
    setup.StreamAccessUrl = server.url();
    setup.ErrorLimit = 1;
    setup.CancelEventManagementBlock = cancel.get();

    ruft.deliver = "block bytes";
    {
        CTarvoDownloadTransferJob job(&setup);
        EXPECT_NO_THROW(job.Execute());
    }
    EXPECT_EQ(ReadTree(scratch.path()).at("block.tmp"), "block bytes");
    EXPECT_FALSE(fs::exists(scratch / "DLRUFT.0.dat"));
    EXPECT_FALSE(server.Requests({"POST", "/Dovrel/API/Transfer/CompleteBlock"}).empty());

    ruft.deliver.clear();
    {
        CTarvoDownloadTransferJob job(&setup);
        bool thrown = false;
        try {
            job.Execute();
        } catch (TarvoException* exception) {
            thrown = true;
            delete exception;
        }
        EXPECT_TRUE(thrown);
    }
    EXPECT_TRUE(SysEvent::CheckForEvent(cancel.get(), "test", nullptr, false));
    SysEvent::ClearEvent(cancel.get(), nullptr, "test");
}
