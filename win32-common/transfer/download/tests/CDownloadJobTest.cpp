// The download jobs' own rules: temporary names only from safe server texts, the retry back-off
// and what is retried, and RUFT transfers through a scripted RUFT layer (delivered, or unavailable: the
// download is cancelled).
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include "DovrelBase/cpp/SysEvent.h"
#include "DovrelBase/cpp/WindowMessages.h"
#include "platform/core/Clock.h"
#include "platform/core/SystemPaths.h"
#include "platform/net/InetKit.h"
#include "ruft/RuftError.h"
#include "ruft/session/RuftTransfer.h"
#include "transfer/download/CServerDownloadJob.h"
#include "transfer/download/CTarvoDownloadSetupJob.h"
#include "transfer/download/CTarvoDownloadTransferJob.h"
#include "transfer/download/tests/DownloadTestSupport.h"

namespace fs = std::filesystem;
using namespace downloadtest;

// The block's file is named after the transfer and the block without showing either: both hold
// the transfer code.
TEST(CDownloadJob, TemporaryNameNeedsSafeTextsAndShowsNoCode) {
    CServerDownloadJob job;
    job.ScratchDir = "/tmp/scratch/";
    job.TrackingId = "DLCODE1";
    job.BlockId = "DLCODE1-B0";
    const std::string name = job.MakeTemporaryFileName();
    EXPECT_EQ(name.rfind("/tmp/scratch/dl-", 0), 0u) << name;
    EXPECT_EQ(name.find("DLCODE1"), std::string::npos) << name;
    job.BlockId = "DLCODE1-B1";
    EXPECT_NE(job.MakeTemporaryFileName(), name);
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
        wait = job.WaitAndRetry("test", 0u);
        if (retry == 3) {
            EXPECT_EQ(wait, 15000);
        }
    }
    EXPECT_EQ(wait, 180000);
}

// A cancel during the wait between two attempts of a block ends the job within a second: the wait
// runs on the platform clock (here at the pace of real time, so that the first wait lasts 5 s)
// and watches the cancel event; no further attempt is made.
TEST(CDownloadJob, CancelDuringRetryWaitEndsTheJobAtOnce) {
    platform::ScopedTestClock clock(1.0);
    RefServer server(PEROVEX_BINARY_DIR "/win32-common/transfer/download/refserver_download-state");
    ASSERT_TRUE(server.ok());
    TempFolder source("retry-source");
    TempFolder scratch("retry-scratch");
    std::ofstream(source / "one.dcm", std::ios::binary) << std::string(5000, 'x');
    const std::string code = server.AddDownload({"--folder", source.path()});
    ASSERT_FALSE(code.empty());
    ASSERT_TRUE(server.SetFaults(R"([{"kind": "dl", "times": 0, "action": "status", "status": 500}])"));
    auto cancel = SysEvent::CreateEventManagementBlock(
        nullptr, "test", "CancelTransferEvent-retrywait-" + std::to_string(::getpid()));
    ASSERT_TRUE(cancel);
    SysEvent::ClearEvent(cancel.get(), nullptr, "test");

    DownloadDialogWindow dialog;
    CServerDownloadJob job;
    job.ScratchDir = scratch.path();
    job.TrackingId = code;
    job.TransferCode = code;
    job.BlockId = code + "-B0";
    job.URI = "/dl/" + code + "/0";
    job.ApiUrl = server.url();
    job.StreamAccessUrl = server.url();
    job.ErrorLimit = -1;
    job.CancelEventManagementBlock = cancel.get();
    job.StatusWindow2 = dialog.handle();
    std::atomic<bool> done{false};
    const uint32_t dialogThread = platform::CurrentThreadId();
    std::jthread worker([&] {
        job.Execute();
        done = true;
        platform::WakeThread(dialogThread);
    });
    // A job that ends without waiting for a retry ends the wait too, and fails here.
    platform::WaitHandlingSends([&] { return !dialog.Of(MSGB_TRANSFER_ERROR_WT).empty() || done; });
    ASSERT_FALSE(dialog.Of(MSGB_TRANSFER_ERROR_WT).empty()) << "the job did not wait for a retry";
    EXPECT_EQ(dialog.Of(MSGB_TRANSFER_ERROR_WT)[0].lParam, 5000);
    const int64_t cancelled = platform::GetClock().MonotonicMs();
    SysEvent::DeclareEvent(cancel.get(), nullptr, "test");
    platform::WaitHandlingSends([&] { return done.load(); });
    worker.join();
    EXPECT_LT(platform::GetClock().MonotonicMs() - cancelled, 1000);
    EXPECT_EQ(server.Requests({"GET /dl/" + code + "/0 "}).size(), 1u);
    EXPECT_FALSE(fs::exists(job.SourceFile));
    server.SetFaults("[]");
    SysEvent::ClearEvent(cancel.get(), nullptr, "test");
}

// The fetch results another attempt may mend, beyond those the reference server can give.
TEST(CDownloadJob, TransientFailuresAreServerAndConnectionFaultsOnly) {
    struct Case {
        int httpResult;
        uint32_t lastError;
        bool transient;
    };
    for (const Case& c :
         {Case{500, 70500, true}, Case{599, 70599, true}, Case{404, 70404, false}, Case{429, 70429, false},
          Case{0, platform::kInetErrorTimedOut, true}, Case{0, kChunkErrorSize, true},
          Case{0, platform::kInetErrorConnectionRefused, false},
          Case{0, platform::kInetErrorCertificateNotTrusted, false},
          Case{0, platform::kInetErrorCertificateNameMismatch, false},
          Case{0, platform::kInetErrorSecurityFailed, false}, Case{0, 112, false}, Case{0, 0, false}})
        EXPECT_EQ(CServerDownloadJob::IsTransientFailure(c.httpResult, c.lastError), c.transient)
            << c.httpResult << " " << c.lastError;
}

namespace {

// Delivers a prepared file, or answers that RUFT cannot be used.
class ScriptedRuft : public RuftTransferBackend {
public:
    std::string deliver;
    RuftError UploadFile(CLog*, TarvoStatusContext*, XferParameters*, const std::string&, const std::string&,
                         const std::string&) override {
        return RuftError("scripted", "not used", -1);
    }
    RuftError DownloadFile(CLog*, TarvoStatusContext*, XferParameters*, const std::string&,
                           const std::string&, const std::string& localPath) override {
        if (deliver.empty())
            return RuftError("scripted", "Tarvo Not Available", -1);
        std::ofstream(localPath, std::ios::binary) << deliver;
        return RuftError("scripted", 0);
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
    // Nothing else stays of the received file.
    EXPECT_EQ(ReadTree(scratch.path()), (std::map<std::string, std::string>{{"block.tmp", "block bytes"}}));
    EXPECT_FALSE(server.Requests({"POST", "/Dovrel/API/Transfer/CompleteBlock"}).empty());

    ruft.deliver.clear();
    {
        CTarvoDownloadTransferJob job(&setup);
        bool thrown = false;
        try {
            job.Execute();
        } catch (const TarvoException&) {
            thrown = true;
        }
        EXPECT_TRUE(thrown);
    }
    EXPECT_TRUE(SysEvent::CheckForEvent(cancel.get(), "test", nullptr, false));
    SysEvent::ClearEvent(cancel.get(), nullptr, "test");
}

// The job itself refuses a plain block address, whatever its manager checked before: nothing
// reaches that address, and the block fails.
TEST(CDownloadJob, APlainBlockAddressIsRefusedByTheJobItself) {
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener, 16), 0);
    socklen_t length = sizeof address;
    ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
    const std::string plain = "127.0.0.1:" + std::to_string(ntohs(address.sin_port));
    // Every connection is counted and closed at once, so that a request sent there ends quickly.
    std::atomic<int> connections{0};
    // Stopped (and joined) on every path out of the test.
    std::jthread acceptor([&](const std::stop_token& stop) {
        while (!stop.stop_requested()) {
            pollfd ready{listener, POLLIN, 0};
            if (::poll(&ready, 1, 50) > 0) {
                const int accepted = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
                if (accepted >= 0) {
                    ++connections;
                    ::close(accepted);
                }
            }
        }
    });
    TempFolder scratch("plain-scratch");
    for (const std::string& url : {"http://" + plain + "/dl/PLAIN1/0", "HTTP://" + plain + "/dl/PLAIN1/0"}) {
        SCOPED_TRACE(url);
        CServerDownloadJob job;
        job.ScratchDir = scratch.path();
        job.TrackingId = "PLAIN1";
        job.TransferCode = "PLAIN1";
        job.BlockId = "PLAIN1-B0";
        job.URI = "/dl/PLAIN1/0";
        job.DownloadUrl = url;
        job.ApiUrl = "https://127.0.0.1:1";
        job.StreamAccessUrl = "https://127.0.0.1:1";
        job.ErrorLimit = 1;
        job.Execute();
        EXPECT_FALSE(fs::exists(job.SourceFile) && fs::file_size(job.SourceFile) > 0);
    }
    acceptor.request_stop();
    acceptor.join();
    ::close(listener);
    EXPECT_EQ(connections.load(), 0) << "something was sent to the plain address";
}
