// The download dialog: its argument parse, the texts and progress it shows for the transfer,
// unpacking, C-STORE and disc messages, its end states and timed close, and its answers to the
// disc burner.
#include "app/CDownloadDlg.h"

#include "AppTestSupport.h"
#include "DovrelBase/cpp/BaseSettings.h"
#include "DovrelBase/cpp/WindowMessages.h"
#include "app/TransferDlgSupport.h"
#include "output/DiscWriteProgress.h"
#include "platform/core/Clock.h"
#include "platform/core/SystemPaths.h"
#include "platform/net/InetKit.h"
#include "platform/ui/MessageBox.h"
#include "transfer/download/CServerDownloadJob.h"

#include <atomic>
#include <thread>

#include "output/CCDBurning.h"
#include "output/CDirObject.h"
#include "platform/disc/DiscMastering.h"

namespace {

using platform::SendMessage;

TEST(CDownloadDlgParse, ArgumentTextIsCutAtItsBlanks) {
    struct Case {
        std::string text;
        std::string host;
        std::string port;
        std::string code;
        std::string other;
        std::string problem; // part of the problem text; empty for a usable line
    };
    const std::vector<Case> cases = {
        {"srv.example 443 blk-7 jane", "srv.example", "443", "blk-7 jane", "", ""},
        {"srv.example 443 blk-7 jane -noupgrade", "srv.example", "443", "blk-7 jane", "-noupgrade", ""},
        {"127.0.0.5 8080 blk-7", "127.0.0.5", "8080", "blk-7", "", ""}, // no user name: the thread logs it
        {"127.0.0.30", "127.0.0.30", "", "", "", "port is missing"},    // the host alone
        {"", "", "", "", "", "host is missing"},
        {"srv 443", "srv", "443", "", "", "code is missing"},
        {"srv  443 blk-7 jane", "srv", "", "443 blk-7 jane", "", "port is missing"}, // two blanks in a row
        // The user name is every word after the code up to the first option.
        {"srv 443 blk-7 Jane Doe", "srv", "443", "blk-7 Jane Doe", "", ""},
        {"srv 443 blk-7 Jane Doe -noupgrade", "srv", "443", "blk-7 Jane Doe", "-noupgrade", ""},
        {"srv 443 blk-7 jane -UPGRADE", "srv", "443", "blk-7 jane", "-UPGRADE", ""},
        // A field that is missing is named, not taken from the option that follows.
        {"-noupgrade", "", "", "", "-noupgrade", "host is missing"},
        {"srv -noupgrade", "srv", "", "", "-noupgrade", "port is missing"},
        // An upgrade option goes anywhere: beside it the code is missing; another option stands
        // where the code should.
        {"srv 443 -noupgrade", "srv", "443", "", "-noupgrade", "the transfer code is missing"},
        {"srv 443 -UPGRADE", "srv", "443", "", "-UPGRADE", "the transfer code is missing"},
        {"srv 443 -x blk-7", "srv", "443", "", "-x blk-7", "option stands before the transfer code"},
        {"srv 443 -noupgrade -x", "srv", "443", "", "-noupgrade -x",
         "option stands before the transfer code"},
        {"srv -x 443 blk-7", "srv", "", "", "-x 443 blk-7", "port is missing"},
        {"-foo 443 blk-7 jane", "", "", "", "-foo 443 blk-7 jane", "host is missing"},
        {"srv 99999 blk-7 jane", "srv", "99999", "blk-7 jane", "", "not a port number"},
        {"srv 4294967739 blk-7 jane", "srv", "4294967739", "blk-7 jane", "", "not a port number"},
        {"srv +443 blk-7 jane", "srv", "+443", "blk-7 jane", "", "not a port number"},
        {"srv 44x blk-7 jane", "srv", "44x", "blk-7 jane", "", "not a port number"},
        {"srv/../x 443 blk-7 jane", "srv/../x", "443", "blk-7 jane", "", "not a host name"},
        {std::string(600, 'h') + " 443 blk-7 jane", std::string(600, 'h'), "443", "blk-7 jane", "",
         "not a host name"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text.substr(0, 60));
        const CDownloadDlg::ApiInfo info = CDownloadDlg::ParseApiInfo(c.text);
        EXPECT_EQ(info.remoteHost, c.host);
        EXPECT_EQ(info.remotePort, c.port);
        EXPECT_EQ(info.transferCode, c.code);
        EXPECT_EQ(info.otherArguments, c.other);
        if (c.problem.empty())
            EXPECT_EQ(info.problem, "");
        else
            EXPECT_NE(info.problem.find(c.problem), std::string::npos) << info.problem;
    }
}

class CDownloadDlgTest : public ::testing::Test {
protected:
    // The upgrade check these dialogs start stays on this machine: plain HTTP to a port nobody
    // serves is not allowed, so the check asks nobody.
    CDownloadDlgTest() { BaseSettings().SetDWORD(kZantroKey, "RemotePort", 9, kHKeyLocalMachine); }
    // A dialog with its window, without the download thread: the test plays the workers' part.
    std::unique_ptr<CDownloadDlg>
    Open(const std::string& arguments = "srv.example 443 blk-7 jane -noupgrade") {
        auto dialog = std::make_unique<CDownloadDlg>();
        dialog->SetStartDownloadThread(false);
        dialog->SetApiInfo(arguments);
        EXPECT_TRUE(dialog->Create());
        return dialog;
    }
    static LRESULT Send(CDownloadDlg& dialog, uint32_t message, WPARAM wParam, LPARAM lParam) {
        return SendMessage(dialog.GetSafeHwnd(), message, wParam, lParam);
    }
    // Delivers the timers that are due.
    static void DispatchDue() {
        platform::MSG msg;
        while (platform::PeekMessage(msg))
            platform::DispatchMessage(msg);
    }
    apptest::TempFolder temp;
    platform::ScopedTestClock clock;
    platform::ScopedMessageBoxScript boxes;
};

TEST_F(CDownloadDlgTest, UsableLineFillsTheRecordAndAnUnusableOneEndsWithAClearMessage) {
    auto dialog = Open("srv.example 443 blk-7 jane -noupgrade");
    VrkDownloadStruct& record = dialog->GetDownloadRecord();
    EXPECT_EQ(record.RemoteHost, "srv.example");
    EXPECT_EQ(record.RemotePort, 443);
    EXPECT_EQ(record.TransferCode, "blk-7 jane");
    EXPECT_EQ(record.InEXE, -1);
    EXPECT_EQ(record.StatusWindow, dialog->GetSafeHwnd());
    ASSERT_NE(record.CancelEventManagementBlock, nullptr);
    EXPECT_EQ(record.CancelEventManagementBlock->m_name,
              "CancelTransferEvent-" + std::to_string(platform::CurrentThreadId()));
    EXPECT_FALSE(dialog->IsUpgradeCheckStarted());
    EXPECT_EQ(dialog->GetStatusText(), "Preparing...");
    EXPECT_EQ(dialog->GetDlgItemText(CDownloadDlg::kVersion), "5.0.0.0");
    EXPECT_FALSE(dialog->IsWindowVisible()); // lives in the notification area
    EXPECT_FALSE(dialog->GetEndResult().has_value());
    EXPECT_TRUE(boxes.Boxes().empty());
    dialog->DestroyWindow();

    // The option in any case, as the command line accepts it; the same letters inside the user
    // name's argument ask for nothing.
    for (const char* line : {"srv.example 443 blk-7 jane -upgrade", "srv.example 443 blk-7 jane -UPGRADE"}) {
        auto forced = Open(line);
        EXPECT_TRUE(forced->IsUpgradeCheckStarted()) << line;
        forced->DestroyWindow();
    }
    // Here a check is due: a user name holding " -noupgrade" does not turn it off.
    auto named = std::make_unique<CDownloadDlg>();
    named->SetStartDownloadThread(false);
    named->SetApiArguments({"srv.example", "443", "blk-7", "x -noupgrade"});
    ASSERT_TRUE(named->Create());
    EXPECT_TRUE(named->IsUpgradeCheckStarted());
    EXPECT_EQ(named->GetDownloadRecord().TransferCode, "blk-7 x -noupgrade");
    named->DestroyWindow();
    EXPECT_EQ(CDownloadDlg::ParseApiArguments({"srv.example", "443", "blk-7", "jane -upgrade"}).upgradeOption,
              "");

    auto broken = Open("srv -x 443 blk-7");
    ASSERT_EQ(boxes.Boxes().size(), 1u);
    EXPECT_EQ(boxes.Boxes()[0].caption, "Download Failed To Start");
    EXPECT_NE(boxes.Boxes()[0].text.find("the server port is missing"), std::string::npos);
    EXPECT_EQ(broken->GetEndResult(), platform::kIdCancel);
    EXPECT_EQ(broken->GetDownloadRecord().RemoteHost, "");
    broken->DestroyWindow();
}

// A block tried again after this machine's faults says which, never a network's: a full disk, a
// permission, the limit of open files.
TEST_F(CDownloadDlgTest, ARetryAfterThisMachinesFaultSaysWhich) {
    const struct {
        LPARAM code;
        const char* status;
    } cases[] = {
        {112, "A local disk is full, retrying... #1"},
        {5, "Permission denied on a local file, retrying... #2"},
        {4, "Too many open files, retrying... #3"},
    };
    auto dialog = Open();
    CDownloadDlg& d = *dialog;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        Send(d, MSGB_TRANSFER_ERROR, 1, c.code);
        EXPECT_EQ(d.GetStatusText(), c.status);
    }
}

TEST_F(CDownloadDlgTest, TransferTextsFollowTheManagersReports) {
    auto dialog = Open();
    CDownloadDlg& d = *dialog;
    struct Step {
        uint32_t message;
        WPARAM wParam;
        LPARAM lParam;
        std::string status;
        std::string detail;
        int progress;
    };
    d.UpdateProgress("Downloading");
    EXPECT_EQ(d.GetDlgItemText(CDownloadDlg::kDetailLine), "0% - Preparing..."); // no total: no division
    EXPECT_EQ(d.GetProgressPos(CDownloadDlg::kProgress), 0);
    const std::vector<Step> steps = {
        {MSGB_TRANSFER_START, 0, 20480, "Preparing...", "0.0% complete, 20 MB remaining", 0},
        {MSGB_TRANSFER_UPDATE_FILESIZE, 0, 10240 * 1024, "Downloading @ 10240 KB/sec",
         "50.0% complete, 10 MB remaining", 50},
        // The blocks' own rates are not added up: the speed comes from the counted bytes, 10240 KB
        // in the second from the start to the first count.
        {MSGB_TRANSFER_UPDATE_SPEED, 0, 512, "Downloading @ 10240 KB/sec", "50.0% complete, 10 MB remaining",
         50},
        {MSGB_TRANSFER_UPDATE_SPEED, 1, 256, "Downloading @ 10240 KB/sec", "50.0% complete, 10 MB remaining",
         50},
        // 5120 KB more in the 3 s since the first count.
        {MSGB_TRANSFER_UPDATE_FILESIZE, 1, 5120 * 1024, "Downloading @ 1707 KB/sec",
         "75.0% complete, 5120 KB remaining", 75},
        {MSGB_TRANSFER_UPDATE_SPEED, 1, -5, "Downloading @ 1707 KB/sec", "75.0% complete, 5120 KB remaining",
         75},
        // A block tried again shows the cause and the count of failures.
        {MSGB_TRANSFER_ERROR, 1, 12029, "A network error has occurred, retrying... #1",
         "75.0% complete, 5120 KB remaining", 75},
        {MSGB_TRANSFER_ERROR, 1, 70500, "Server error 500, retrying... #2",
         "75.0% complete, 5120 KB remaining", 75},
        // This machine's faults in words, should one ever be tried again.
        {MSGB_TRANSFER_ERROR, 1, 112, "A local disk is full, retrying... #3",
         "75.0% complete, 5120 KB remaining", 75},
        {MSGB_TRANSFER_ERROR, 1, 5, "Permission denied on a local file, retrying... #4",
         "75.0% complete, 5120 KB remaining", 75},
        {MSGB_TRANSFER_ERROR, 1, static_cast<LPARAM>(0x80040000u + 10061),
         "Connection refused, retrying... #5", "75.0% complete, 5120 KB remaining", 75},
        {MSGB_TRANSFER_PREP, 0, 0, "Compressing...", "75.0% complete, 5120 KB remaining", 75},
        {MSGB_TRANSFER_PREP, 0, 1, "Ready for Transfer...", "75.0% complete, 5120 KB remaining", 75},
        {MSGB_TRANSFER_PREP, 0, 10240, "Preparing...", "75.0% complete, 5120 KB remaining", 75},
        {MSGB_TRANSFER_PREP, 0, 30000, "FINISHED Preparing!", "75.0% complete, 5120 KB remaining", 75},
        {MSGB_TRANSFER_CONFIRM, 0, 0, "Processing Data...", "75.0% complete, 5120 KB remaining", 75},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.status + " | " + step.detail);
        clock.clock().Advance(std::chrono::seconds(1));
        Send(d, step.message, step.wParam, step.lParam);
        EXPECT_EQ(d.GetStatusText(), step.status);
        EXPECT_EQ(d.GetDlgItemText(CDownloadDlg::kDetailLine), step.detail);
        EXPECT_EQ(d.GetProgressPos(CDownloadDlg::kProgress), step.progress);
    }
    EXPECT_EQ(d.GetTracker().LastError, static_cast<int32_t>(0x80040000u + 10061));

    const std::string description = "CT HEAD of DOE^JANE";
    platform::COPYDATASTRUCT data;
    data.cbData = static_cast<uint32_t>(description.size() + 1);
    data.lpData = description.c_str();
    EXPECT_EQ(Send(d, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&data)), 1);
    EXPECT_EQ(d.GetDlgItemText(CDownloadDlg::kMidStatusLine), description);

    // The last kilobytes: verifying, then done with the average rate since the start.
    Send(d, MSGB_TRANSFER_UPDATE_FILESIZE, 1, 10240 * 1024);
    EXPECT_EQ(d.GetPercentText(), "100% - Verifying...");
    EXPECT_EQ(d.GetProgressPos(CDownloadDlg::kProgress), 100);
    Send(d, MSGB_TRANSFER_DONE, 0, 0);
    // 20480 KB counted in the 15 s from the start (second 1) to the end (second 16).
    EXPECT_EQ(d.GetStatusText(), "FINISHED! 20 MB @ 1365 KB/sec");
    EXPECT_EQ(d.GetDlgItemText(CDownloadDlg::kDetailLine), "");
    EXPECT_EQ(d.GetDlgItemText(CDownloadDlg::kCancelButton), "Close");
    EXPECT_FALSE(d.IsActive());
    // Speed reports after the end change nothing.
    Send(d, MSGB_TRANSFER_UPDATE_SPEED, 0, 9999);
    EXPECT_EQ(d.GetStatusText(), "FINISHED! 20 MB @ 1365 KB/sec");

    // The timed close: the fifth minute ends the dialog, not the fourth.
    for (int minute = 1; minute <= 4; ++minute) {
        clock.clock().Advance(std::chrono::seconds(60));
        DispatchDue();
    }
    EXPECT_FALSE(d.GetEndResult().has_value());
    clock.clock().Advance(std::chrono::seconds(60));
    DispatchDue();
    EXPECT_EQ(d.GetEndResult(), platform::kIdOk);
    dialog->DestroyWindow();
}

TEST_F(CDownloadDlgTest, RemainingSizeAndMinimisedTitle) {
    auto dialog = Open();
    CDownloadDlg& d = *dialog;
    struct Case {
        int32_t total;
        int32_t remaining;
        std::string text;
    };
    for (const Case& c : {Case{20000, 10000, "10000 KB"}, Case{20000, 10001, "9 MB"}, Case{20000, 1, "1 KB"},
                          Case{20000, 0, "0 bytes"}}) {
        d.GetTracker().TotalKB = c.total;
        d.GetTracker().RemainingKB = c.remaining;
        d.UpdateProgress("Downloading");
        EXPECT_EQ(d.GetRemainingText(), c.text) << c.remaining;
    }
    d.ShowWindow(platform::SW_MINIMIZE);
    d.GetTracker().TotalKB = 214000;
    d.GetTracker().RemainingKB = 123050;
    d.UpdateProgress("Downloading");
    EXPECT_EQ(d.GetWindowText(), "42.5% complete - 120 MB - Halvyn - Downloader");
    d.ShowWindow(platform::SW_RESTORE);
    Send(d, platform::WM_SIZE, 0, 0);
    EXPECT_EQ(d.GetWindowText(), "Halvyn - Downloader");
    dialog->DestroyWindow();
}

TEST_F(CDownloadDlgTest, UnpackingDicomDirAndCStoreTexts) {
    auto dialog = Open();
    CDownloadDlg& d = *dialog;
    auto line = [&] { return d.GetDlgItemText(CDownloadDlg::kPostProcessingLine); };
    Send(d, MSGB_DOWNLOAD_PARSER_UPDATE, 0, 5);
    EXPECT_EQ(line(), ""); // 5 files: not a tenth yet
    Send(d, MSGB_DOWNLOAD_PARSER_UPDATE, 1, 5);
    EXPECT_EQ(line(), "Processing file    10");
    Send(d, MSGB_DOWNLOAD_PARSER_FINAL, 2, 3);
    EXPECT_EQ(line(), "Processing file    13");
    Send(d, MSGB_DOWNLOAD_PARSER_MODIFY, 0, 10);
    EXPECT_EQ(line(), "Modify file    10");
    for (const auto& [steps, text] :
         std::vector<std::pair<int, std::string>>{{0, "Post Processing Finishing"},
                                                  {1, "Post Processing Started - 1 step left"},
                                                  {3, "Post Processing Started - 3 step(s) left"}}) {
        Send(d, MSGB_DOWNLOAD_POSTPROCESSING_START, 0, steps);
        EXPECT_EQ(line(), text);
    }
    Send(d, MSGB_DOWNLOAD_CREATE_DICOMDIR, 0, 0);
    EXPECT_EQ(line(), "Creating DICOMDIR");
    Send(d, MSGB_DOWNLOAD_WRITE_DICOMDIR, 450, 200);
    EXPECT_EQ(line(), "Write DicomDir File    200 / 450");

    // A store that reports before the file count is known divides by nothing.
    Send(d, MSGB_TRANSFER_START, 0, 1000);
    Send(d, MSGB_TRANSFER_UPDATE_FILESIZE, 0, 1000 * 1024); // 100%: verifying
    Send(d, MSGB_CSTORE_ACTION, 0, 1);
    EXPECT_EQ(d.GetStatusText(), "Executing C-STORE -> Sent <1> of <0> image files");
    EXPECT_EQ(d.GetDlgItemText(CDownloadDlg::kDetailLine), "Progress: 0%");
    Send(d, MSGB_FILE_COUNT, 0, 4);
    Send(d, MSGB_CSTORE_ACTION, 0, 1);
    EXPECT_EQ(d.GetStatusText(), "Executing C-STORE -> Sent <2> of <4> image files");
    EXPECT_EQ(d.GetDlgItemText(CDownloadDlg::kDetailLine), "Progress: 50%");
    EXPECT_EQ(d.GetProgressPos(CDownloadDlg::kProgress), 50);
    Send(d, MSGB_CSTORE_ACTION, 1, 1);
    EXPECT_EQ(d.GetDlgItemText(CDownloadDlg::kDetailLine), "Progress: 75%  |  1 C-STORE errors");
    // Later transfer reports at 100% show the store's progress instead.
    Send(d, MSGB_TRANSFER_UPDATE_FILESIZE, 0, 1000 * 1024);
    EXPECT_EQ(d.GetStatusText(), "Executing C-STORE -> Sent <3> of <4> image files");
    dialog->DestroyWindow();
}

// Both the download jobs (the server's count of each fetched block) and the storage client (the
// files it is about to store) announce the images of a block. Only the storage client's count is
// the C-STORE total, and only a download into a PACS shows C-STORE texts.
TEST_F(CDownloadDlgTest, CStoreTotalCountsEachImageOnceAndOnlyForAPacs) {
    struct Message {
        uint32_t message;
        WPARAM wParam;
        LPARAM lParam;
    };
    const Message start{MSGB_TRANSFER_START, 0, 1000};
    const Message half{MSGB_TRANSFER_UPDATE_FILESIZE, 0, 500 * 1024};
    const Message all{MSGB_TRANSFER_UPDATE_FILESIZE, 0, 1000 * 1024};
    const Message fetched{MSGB_FILE_COUNT, kFileCountOfFetchedBlock, 3};
    const Message toStore{MSGB_FILE_COUNT, 0, 3};
    const Message stored{MSGB_CSTORE_ACTION, 0, 1};
    struct Case {
        std::string name;
        std::vector<Message> messages;
        std::string status;
        std::string detail;
        int progress;
        int32_t imageFileCount;
    };
    const std::vector<Case> cases = {
        {"folder",
         {start, fetched, half, fetched, all},
         "Preparing...",
         "100% - Verifying... complete, 0 bytes remaining",
         100,
         0},
        {"PACS, stores end after the transfer",
         {start, fetched, half, toStore, stored, stored, stored, fetched, all, toStore, stored, stored,
          stored},
         "Executing C-STORE -> Sent <6> of <6> image files",
         "Progress: 100%",
         100,
         6},
        {"PACS, second block still storing",
         {start, fetched, half, toStore, stored, stored, stored, fetched, all, toStore, stored},
         "Executing C-STORE -> Sent <4> of <6> image files",
         "Progress: 66%",
         66,
         6},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto dialog = Open();
        for (const Message& m : c.messages)
            Send(*dialog, m.message, m.wParam, m.lParam);
        EXPECT_EQ(dialog->GetImageFileCount(), c.imageFileCount);
        EXPECT_EQ(dialog->GetStatusText(), c.status);
        EXPECT_EQ(dialog->GetDlgItemText(CDownloadDlg::kDetailLine), c.detail);
        EXPECT_EQ(dialog->GetProgressPos(CDownloadDlg::kProgress), c.progress);
        dialog->DestroyWindow();
    }
}

TEST_F(CDownloadDlgTest, DiscProgressTexts) {
    auto dialog = Open();
    CDownloadDlg& d = *dialog;
    Send(d, MSGB_CD_BURNER_START, 0, 0);
    EXPECT_EQ(d.GetStateIcon(), CDownloadDlg::kDiscIcon);
    EXPECT_EQ(d.GetStatusText(), "Creating CD-ROM Image...");
    EXPECT_EQ(d.GetDlgItemText(CDownloadDlg::kDetailLine), "Preparing...");
    const char* status = "Preparing files...";
    Send(d, MSGB_CD_BURNER_STATUS, 0, reinterpret_cast<LPARAM>(status));
    EXPECT_EQ(d.GetStatusText(), status);
    Send(d, MSGB_CD_BURNER_STATUS, 0, 0); // no text: nothing changes
    EXPECT_EQ(d.GetStatusText(), status);

    DiscWriteProgress none;
    for (const auto& [action, text] :
         std::vector<std::pair<int, std::string>>{{0, "Validating current media..."},
                                                  {1, "Formatting media..."},
                                                  {2, "Initializing hardware..."},
                                                  {3, "Optimizing laser intensity..."},
                                                  {5, "Finalizing writing..."}}) {
        EXPECT_EQ(Send(d, MSGB_CD_BURNER_PROGRESS, action, reinterpret_cast<LPARAM>(&none)), 1);
        EXPECT_EQ(d.GetStatusText(), text);
    }
    DiscWriteProgress writing;
    writing.TotalTime = 125;
    writing.RemainingTime = 65;
    writing.StartLba = 100;
    writing.SectorCount = 200;
    writing.LastWrittenLba = 150;
    EXPECT_EQ(Send(d, MSGB_CD_BURNER_PROGRESS, 4, reinterpret_cast<LPARAM>(&writing)), 1);
    EXPECT_EQ(d.GetStatusText(), "Burning CD-ROM...");
    EXPECT_EQ(d.GetDlgItemText(CDownloadDlg::kBottomStatus), "Estimated Time: 2:05 | Time Remaining: 1:05");
    EXPECT_EQ(d.GetDlgItemText(CDownloadDlg::kDetailLine), "Progress: 25%");
    EXPECT_EQ(d.GetProgressPos(CDownloadDlg::kProgress), 25);
    DiscWriteProgress empty;
    Send(d, MSGB_CD_BURNER_PROGRESS, 4, reinterpret_cast<LPARAM>(&empty));
    EXPECT_EQ(d.GetDlgItemText(CDownloadDlg::kBottomStatus), "Estimated Time: 0:00 | Time Remaining: 0:00");
    EXPECT_EQ(d.GetDlgItemText(CDownloadDlg::kDetailLine), "Progress");
    EXPECT_EQ(d.GetProgressPos(CDownloadDlg::kProgress), 25);
    Send(d, MSGB_CD_BURNER_PROGRESS, 4, 0); // no record at all
    EXPECT_EQ(d.GetDlgItemText(CDownloadDlg::kDetailLine), "Progress");
    Send(d, MSGB_CD_BURNER_PROGRESS, 6, reinterpret_cast<LPARAM>(&none));
    EXPECT_EQ(d.GetStatusText(), "Completed!");
    EXPECT_EQ(d.GetDlgItemText(CDownloadDlg::kBottomStatus), "");
    EXPECT_EQ(Send(d, MSGB_CD_BURNER_PROGRESS, 9, reinterpret_cast<LPARAM>(&none)), 1);
    EXPECT_EQ(d.GetStatusText(), "Completed!");
    dialog->DestroyWindow();
}

// One rule for the code in every failure box and on the screen: it is never shown, however short
// (a code below the log's own length for secrets too), wherever it stands in a block's name; a
// word that only holds its letters is left as it is.
TEST_F(CDownloadDlgTest, TheCodeIsNeverShownInAFailure) {
    struct Case {
        std::string code;
        std::string reason;
        std::string shown;
    };
    const Case cases[] = {
        {"DL4", "1 part(s) of the download failed: [DL4-B0: HTTP status 500 after 3 attempt(s)]",
         "1 part(s) of the download failed: [****-B0: HTTP status 500 after 3 attempt(s)]"},
        {"Q7", "the server did not take the report on block Q7-B12 (HTTP status 500); Q7 again; Q77 and XQ7",
         "the server did not take the report on block ****-B12 (HTTP status 500); **** again; Q77 and XQ7"},
        {"blk-7", "1 part(s) of the download failed: [blk-7-B1: /tmp/blk-7/F1: disk full]",
         "1 part(s) of the download failed: [****-B1: /tmp/****/F1: disk full]"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        const size_t before = boxes.Boxes().size();
        auto dialog = Open("srv.example 443 " + c.code + " jane -noupgrade");
        Send(*dialog, MSGB_TRANSFER_FAILURE, 0, reinterpret_cast<LPARAM>(c.reason.c_str()));
        EXPECT_EQ(dialog->GetDlgItemText(CDownloadDlg::kDetailLine), c.shown);
        ASSERT_EQ(boxes.Boxes().size(), before + 1);
        EXPECT_NE(boxes.Boxes().back().text.find(c.shown), std::string::npos) << boxes.Boxes().back().text;
        dialog->DestroyWindow();
    }
}

// A box that ends the download has the end on the line before it is shown, and a report that
// comes after it changes nothing: the line never falls back to "Preparing...". A failed start
// whose thread told the cause in a box of its own ends without a second box.
TEST_F(CDownloadDlgTest, AFailedStartEndsOnItsEndLine) {
    for (const WPARAM wParam : {WPARAM{0}, transfer_dlg::kSetupCauseShown}) {
        SCOPED_TRACE(wParam);
        const size_t before = boxes.Boxes().size();
        auto dialog = Open();
        EXPECT_EQ(dialog->GetStatusText(), "Preparing...");
        Send(*dialog, MSGB_TRANSFER_SETUP_ERROR, wParam, 0);
        EXPECT_EQ(boxes.Boxes().size(), before + (wParam == 0 ? 1 : 0));
        EXPECT_EQ(dialog->GetStatusText(), CDownloadDlg::kDownloadError);
        Send(*dialog, MSGB_TRANSFER_PREP, 0, 50);
        Send(*dialog, WM_SYSCOMMAND, SC_RESTORE, 0); // what the thread sends as it ends
        EXPECT_EQ(dialog->GetStatusText(), CDownloadDlg::kDownloadError);
        EXPECT_EQ(dialog->GetEndResult(), platform::kIdCancel);
        dialog->DestroyWindow();
    }
}

TEST_F(CDownloadDlgTest, EndStatesAndFailureBoxes) {
    {
        auto dialog = Open();
        Send(*dialog, MSGB_TRANSFER_PIPELINE_CANCEL, 0, 0);
        EXPECT_EQ(dialog->GetStatusText(), "Download encountered an Error");
        EXPECT_EQ(dialog->GetDlgItemText(CDownloadDlg::kCancelButton), "Cancel");
        EXPECT_FALSE(dialog->IsActive());
        Send(*dialog, MSGB_TRANSFER_PREP, 0, 0); // after the error the status stays
        EXPECT_EQ(dialog->GetStatusText(), "Download encountered an Error");
        dialog->DestroyWindow();
    }
    {
        auto dialog = Open();
        Send(*dialog, MSGB_THREAD_FAILURE, 0, 0);
        EXPECT_FALSE(dialog->GetEndResult().has_value()); // stays open
        EXPECT_EQ(dialog->GetDlgItemText(CDownloadDlg::kCancelButton), "Close");
        ASSERT_EQ(boxes.Boxes().size(), 1u);
        EXPECT_EQ(boxes.Boxes()[0].text,
                  "Download Encountered An Exception\n\nWhat to do next: send the agent's "
                  "logs (Pellum -settings, answer Send) to the site's support.");
        dialog->DestroyWindow();
    }
    // Each box ends with the next step of the run's exit status.
    struct Case {
        uint32_t message;
        std::string caption;
        std::string nextStep;
    };
    for (const Case& c : {Case{MSGB_TRANSFER_SETUP_ERROR, "Download Failed To Finish",
                               "What to do next: ask the server's web page for a new transfer"},
                          Case{MSGB_FILE_ERROR, "Download Failed To Finish",
                               "What to do next: mend the cause the message names"},
                          Case{MSGB_TRANSFER_FAILURE, "Download Failed To Finish",
                               "What to do next: mend the cause the message names"}}) {
        const size_t before = boxes.Boxes().size();
        auto dialog = Open();
        Send(*dialog, c.message, 0, 0);
        ASSERT_EQ(boxes.Boxes().size(), before + 1) << c.message;
        EXPECT_EQ(boxes.Boxes().back().caption, c.caption);
        EXPECT_NE(boxes.Boxes().back().text.find("\n\n" + c.nextStep), std::string::npos)
            << boxes.Boxes().back().text;
        EXPECT_EQ(dialog->GetEndResult(), platform::kIdCancel) << c.message;
        EXPECT_TRUE(dialog->GetDownloadRecord().CancelEventManagementBlock->m_event->IsSignalled());
        dialog->DestroyWindow();
    }
    {
        // A set-up that never reached the server says why, and which server it was.
        auto dialog = Open();
        Send(*dialog, MSGB_TRANSFER_SETUP_ERROR, 0,
             static_cast<LPARAM>(platform::kInetErrorCertificateNameMismatch));
        EXPECT_NE(boxes.Boxes().back().text.find("Reason: Server certificate does not match the host name "
                                                 "(server srv.example, port 443)"),
                  std::string::npos)
            << boxes.Boxes().back().text;
        dialog->DestroyWindow();
    }
    {
        // The screen tells the cause without the program's class names; the log keeps them.
        const std::string reason =
            "2 part(s) of the download failed: [B1: CParseVRKFileAction::Execute - Item # "
            "<0006> - the header ends early] [B2: CStoreAction: the PACS PACS at 10.0.0.9 "
            "port 104: Failed to Connect or TCP Error [45795] - <796>/refused]";
        const std::string shown =
            "2 part(s) of the download failed: [B1: the header ends early] [B2: the PACS "
            "PACS at 10.0.0.9 port 104: Failed to Connect or TCP Error [45795] - "
            "<796>/refused]";
        auto dialog = Open();
        Send(*dialog, MSGB_TRANSFER_FAILURE, 0, reinterpret_cast<LPARAM>(reason.c_str()));
        EXPECT_EQ(dialog->GetDlgItemText(CDownloadDlg::kDetailLine), shown);
        EXPECT_TRUE(
            boxes.Boxes().back().text.starts_with("Download Encountered A Failure\n\n" + shown + "\n\n"))
            << boxes.Boxes().back().text;
        dialog->DestroyWindow();
    }
    {
        // A failure names itself on the status line and in its box; it is no cancel. The
        // download's code in it (here in a block id) is shown masked, as in the log.
        const std::string reason =
            "1 part(s) of the download failed: [blk-7-B1: HTTP status 500 after 3 attempt(s)]";
        const std::string shown =
            "1 part(s) of the download failed: [****-B1: HTTP status 500 after 3 attempt(s)]";
        const size_t before = boxes.Boxes().size();
        auto dialog = Open();
        Send(*dialog, MSGB_TRANSFER_FAILURE, 0, reinterpret_cast<LPARAM>(reason.c_str()));
        EXPECT_EQ(dialog->GetStatusText(), "Download failed");
        EXPECT_EQ(dialog->GetDlgItemText(CDownloadDlg::kDetailLine), shown);
        EXPECT_EQ(dialog->StatusLine().find("CANCELLED"), std::string::npos);
        ASSERT_EQ(boxes.Boxes().size(), before + 1);
        EXPECT_TRUE(
            boxes.Boxes().back().text.starts_with("Download Encountered A Failure\n\n" + shown + "\n\n"))
            << boxes.Boxes().back().text;
        EXPECT_EQ(dialog->GetOutcome().ExitStatus(), static_cast<int>(AgentExitStatus::TransferFailed));
        // The cancel event that ends the failed run's workers makes it no cancel.
        Send(*dialog, MSGB_TRANSFER_PIPELINE_CANCEL, 0, 0);
        EXPECT_EQ(dialog->GetOutcome().ExitStatus(), static_cast<int>(AgentExitStatus::TransferFailed));
        dialog->DestroyWindow();
    }
    {
        // How each end is kept: a done download stays done when the dialog is closed; a cancel the
        // user did not ask for is a failure.
        struct Case {
            uint32_t message;
            AgentExitStatus status;
        };
        for (const Case& c : {Case{MSGB_TRANSFER_DONE, AgentExitStatus::Success},
                              Case{MSGB_TRANSFER_CANCEL, AgentExitStatus::TransferFailed},
                              Case{MSGB_TRANSFER_SETUP_ERROR, AgentExitStatus::ServerRefused},
                              Case{MSGB_THREAD_FAILURE, AgentExitStatus::Failed}}) {
            auto dialog = Open();
            EXPECT_FALSE(dialog->GetOutcome().IsDecided());
            Send(*dialog, c.message, 0, 0);
            dialog->OnCancel();
            EXPECT_EQ(dialog->GetOutcome().ExitStatus(), static_cast<int>(c.status)) << c.message;
            dialog->DestroyWindow();
        }
    }
    {
        // Closing while active asks first; No keeps the dialog.
        auto dialog = Open();
        boxes.Queue(platform::kIdNo);
        dialog->ClickButton(CDownloadDlg::kCancelButton);
        EXPECT_EQ(boxes.Boxes().back().caption, "Close?");
        EXPECT_FALSE(dialog->GetEndResult().has_value());
        boxes.Queue(platform::kIdYes);
        dialog->ClickButton(CDownloadDlg::kCancelButton);
        EXPECT_EQ(dialog->GetEndResult(), platform::kIdCancel);
        EXPECT_EQ(dialog->GetThreadWaitTimeout(), 0u);
        dialog->DestroyWindow();
    }
}

TEST_F(CDownloadDlgTest, DiscResultsByCodeAndText) {
    auto dialog = Open();
    CDownloadDlg& d = *dialog;
    struct Case {
        int32_t code;
        const char* text;
        std::vector<int> answers; // queued box answers
        LRESULT reply;
        std::string status;
        std::vector<std::string> captions; // boxes shown
    };
    const std::vector<Case> cases = {
        {0, nullptr, {}, 0, "Burn completed successfully!", {}},
        {0, "", {}, 0, "Burn completed successfully!", {}},
        {0,
         "Recorder not supported",
         {platform::kIdCancel},
         0,
         "Recorder not supported",
         {"CD-ROM Burning Error"}},
        {static_cast<int32_t>(0x8004021Cu),
         "Write failed",
         {platform::kIdCancel},
         0,
         "Disc is Full",
         {"CD-ROM Burning Error"}},
        {static_cast<int32_t>(0x8004021Cu),
         "Write failed",
         {platform::kIdRetry},
         1,
         "Disc is Full",
         {"CD-ROM Burning Error"}},
        {static_cast<int32_t>(0x80004005u),
         "Media Error",
         {platform::kIdOk, platform::kIdCancel},
         0,
         "Media Error - Error:0x80004005",
         {"Finished - Errors", "CD-ROM Burning Error"}},
        {-7, nullptr, {platform::kIdCancel}, 0, "Burn Failed! Error: 0xfffffff9", {"CD-ROM Burning Error"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.status);
        const size_t before = boxes.Boxes().size();
        for (int answer : c.answers)
            boxes.Queue(answer);
        d.SetStatusText("before");
        const LRESULT reply =
            Send(d, MSGB_CD_BURNER_ERROR, static_cast<WPARAM>(static_cast<uint32_t>(c.code)),
                 reinterpret_cast<LPARAM>(c.text));
        EXPECT_EQ(reply, c.reply);
        EXPECT_EQ(d.GetStatusText(), c.reply == 1 ? "before" : c.status);
        std::vector<std::string> captions;
        for (size_t i = before; i < boxes.Boxes().size(); ++i)
            captions.push_back(boxes.Boxes()[i].caption);
        EXPECT_EQ(captions, c.captions);
    }
    // Nobody answers: Cancel is the default of the retry box, so an unattended burn ends.
    EXPECT_EQ(platform::MessageBoxDefaultButton(boxes.Boxes().back().type), platform::kIdCancel);
    dialog->DestroyWindow();
}

// The real burner against the scripted drive, reporting to the dialog.
class CDownloadDlgBurnTest : public CDownloadDlgTest {
protected:
    void SetUp() override {
        const apptest::fs::path source = temp.path / "disc" / "DICOM";
        apptest::fs::create_directories(source);
        std::ofstream(source / "IMG1", std::ios::binary) << std::string(5000, 'd');
        m_image = (temp.path / "disc.iso").string();
        ::setenv("PEROVEX_DISC_DRIVE", ("stdio:" + m_image).c_str(), 1);
        ::setenv("XDG_RUNTIME_DIR", temp.pathText().c_str(), 1);
    }
    void TearDown() override { ::unsetenv("PEROVEX_DISC_DRIVE"); }
    // Burns on a thread of its own while this thread runs the dialog's handlers.
    int Burn(CDownloadDlg& dialog) {
        CCDBurning burner;
        burner.StatusWindow = dialog.GetSafeHwnd();
        burner.Items.push_back(
            new CDirObject(nullptr, (temp.path / "disc" / "DICOM").string(), (temp.path / "disc").string()));
        std::atomic<bool> done{false};
        int result = -99;
        const uint32_t self = platform::CurrentThreadId();
        std::jthread worker([&] {
            result = burner.Burn();
            done = true;
            platform::WakeThread(self);
        });
        platform::WaitHandlingSends([&] { return done.load(); });
        worker.join();
        return result;
    }
    std::string m_image;
};

TEST_F(CDownloadDlgBurnTest, GoodBurnShowsProgressAndSuccessWithoutABox) {
    auto dialog = Open();
    EXPECT_EQ(Burn(*dialog), CCDBurning::kBurnOk);
    EXPECT_EQ(dialog->GetStatusText(), "Burn completed successfully!");
    EXPECT_EQ(dialog->GetDlgItemText(CDownloadDlg::kDetailLine), "Progress: 100%");
    EXPECT_EQ(dialog->GetProgressPos(CDownloadDlg::kProgress), 100);
    EXPECT_TRUE(boxes.Boxes().empty());
    EXPECT_GT(apptest::fs::file_size(m_image), 0u);
    dialog->DestroyWindow();
}

TEST_F(CDownloadDlgBurnTest, FailedWriteOffersRetryAndTheAnswerSteersTheBurner) {
    {
        // Retry once: the second attempt writes the disc.
        platform::disc::ScopedDiscScript script;
        script.script().Fail(platform::disc::Step::Write, static_cast<platform::disc::HRESULT>(0x8004021Cu),
                             1);
        auto dialog = Open();
        boxes.Queue(platform::kIdRetry);
        EXPECT_EQ(Burn(*dialog), CCDBurning::kBurnOk);
        ASSERT_EQ(boxes.Boxes().size(), 1u);
        EXPECT_EQ(boxes.Boxes()[0].caption, "CD-ROM Burning Error");
        EXPECT_NE(boxes.Boxes()[0].text.find("Disc is Full"), std::string::npos);
        EXPECT_EQ(dialog->GetStatusText(), "Burn completed successfully!");
        dialog->DestroyWindow();
    }
    {
        // Nobody answers: the default Cancel ends the burn with the write failure.
        platform::disc::ScopedDiscScript script;
        script.script().Fail(platform::disc::Step::Write, static_cast<platform::disc::HRESULT>(0x8004021Cu));
        auto dialog = Open();
        const size_t before = boxes.Boxes().size();
        EXPECT_EQ(Burn(*dialog), CCDBurning::kBurnWriteFailed);
        EXPECT_EQ(boxes.Boxes().size(), before + 1);
        EXPECT_EQ(dialog->GetStatusText(), "Disc is Full");
        EXPECT_EQ(dialog->GetDlgItemText(CDownloadDlg::kCancelButton), "Close");
        EXPECT_FALSE(dialog->IsActive());
        dialog->DestroyWindow();
    }
}

} // namespace
