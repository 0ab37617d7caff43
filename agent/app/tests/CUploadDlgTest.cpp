#include "app/CUploadDlg.h"

#include "AppTestSupport.h"
#include "DovrelBase/cpp/BaseSettings.h"
#include "DovrelBase/cpp/HWException.h"
#include "DovrelBase/cpp/WindowMessages.h"
#include "app/CHalvynWin32ClientApp.h"
#include "app/TickCount.h"
#include "app/TransferDlgSupport.h"
#include "app/UploadThread.h"
#include "platform/core/Clock.h"
#include "platform/net/InetKit.h"
#include "platform/sync/Event.h"
#include "platform/ui/DialogFrontEnd.h"
#include "platform/ui/MessageBox.h"

#include <chrono>
#include <thread>

namespace {

using platform::SendMessage;

// The browser control's stand-in in its own process, with its published window.
class ControlPeer {
public:
    explicit ControlPeer(const apptest::fs::path& folder) : m_output(folder / "peer.out") {
        platform::ProcessOptions options;
        options.arguments = {CONTROL_PEER_PATH};
        options.standardOutput = m_output.string();
        m_process = platform::Process::Start(options);
        EXPECT_NE(m_process, nullptr);
        for (int i = 0; i < 500 && Lines().empty(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        window = static_cast<HWND>(std::stoul(Lines().at(0)));
    }
    ~ControlPeer() {
        SendMessage(window, WM_USER + 3, 0, 0);
        m_process->Wait(5000);
    }
    std::vector<std::string> Lines() const {
        std::vector<std::string> lines;
        std::istringstream text(apptest::ReadText(m_output));
        for (std::string line; std::getline(text, line);)
            lines.push_back(line);
        return lines;
    }
    // The MSG_PELLUM_EXCH lines received so far.
    std::vector<std::string> Received() const {
        auto lines = Lines();
        return {lines.begin() + 1, lines.end()};
    }
    HWND window = 0;

private:
    apptest::fs::path m_output;
    std::unique_ptr<platform::Process> m_process;
};

class CUploadDlgTest : public ::testing::Test {
protected:
    // The upgrade check these dialogs start stays on this machine: plain HTTP to a port nobody
    // serves is not allowed, so the check asks nobody.
    CUploadDlgTest() { BaseSettings().SetDWORD(kZantroKey, "RemotePort", 9, kHKeyLocalMachine); }
    // A dialog with its window, without the upload thread: the test plays the workers' part.
    std::unique_ptr<CUploadDlg> Open(const std::string& arguments) {
        auto dialog = std::make_unique<CUploadDlg>();
        dialog->SetStartUploadThread(false);
        dialog->SetApiInfo(arguments);
        EXPECT_TRUE(dialog->Create());
        return dialog;
    }
    static void SendTracker(CUploadDlg& dialog, int32_t totalKB, const char* patient) {
        UploadTrackerCopy copy;
        copy.TotalKB = totalKB;
        copy.RemainingKB = totalKB;
        copy.ProcessID = 12;
        std::snprintf(copy.PatientName, sizeof copy.PatientName, "%s", patient);
        std::snprintf(copy.Description, sizeof copy.Description, "CT - HEAD");
        platform::COPYDATASTRUCT data;
        data.cbData = sizeof copy;
        data.lpData = &copy;
        SendMessage(dialog.GetSafeHwnd(), WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&data));
    }
    apptest::TempFolder temp;
    platform::ScopedMessageBoxScript boxes;
};

TEST_F(CUploadDlgTest, PreparationIsRelayedToTheControlWindowOfAnotherProcessAndTheStatusFile) {
    ControlPeer peer(temp.path);
    const std::string tracking = (temp.path / "1.dat").string();
    auto dialog = Open(tracking + " -filestatus -xhwnd " + std::to_string(peer.window));
    EXPECT_EQ(dialog->GetApiInfo(), tracking);
    EXPECT_EQ(dialog->GetControlWindow(), peer.window);
    EXPECT_EQ(dialog->GetUploadRecord().APIFileLocation, tracking);
    EXPECT_FALSE(dialog->IsWindowVisible()); // lives in the notification area
    const std::string statusFile = tracking + ".status";
    ASSERT_TRUE(apptest::fs::exists(statusFile));

    // A name whose bytes are not UTF-8 (a Latin-1 file) shows replacement characters on the terminal.
    SendTracker(*dialog, 1000, "M\xFCller");
    EXPECT_EQ(dialog->GetDlgItemText(CUploadDlg::kPatientName), "M\xEF\xBF\xBDller");
    SendTracker(*dialog, 1000, "DOE^JOHN");
    EXPECT_EQ(dialog->GetDlgItemText(CUploadDlg::kPatientName), "DOE^JOHN");
    const HWND window = dialog->GetSafeHwnd();
    SendMessage(window, MSGB_TRANSFER_PREP, 0, 100);
    SendMessage(window, MSGB_TRANSFER_PREP, 0, 500);
    EXPECT_EQ(apptest::fs::file_size(statusFile), 51u);
    SendMessage(window, MSGB_TRANSFER_PREP, 0, 1000);
    EXPECT_FALSE(apptest::fs::exists(statusFile));
    EXPECT_EQ(dialog->GetStatusText(), "FINISHED Preparing!");
    EXPECT_EQ(peer.Received(), (std::vector<std::string>{"1 2", "1 10", "1 50", "2 0"}));
    dialog->DestroyWindow();
}

TEST_F(CUploadDlgTest, OptionsAreCutWhereTheyStand) {
    struct Case {
        std::string arguments;
        std::string path;
        bool statusFile;
    };
    const std::string path = (temp.path / "2.dat").string();
    const std::vector<Case> cases = {
        {path + " -xhwnd 99999 -filestatus", path, false}, // everything after -xhwnd goes
        {path + " -filestatus -xhwnd 99999", path, true},
        {path + " -noupgrade", path, false},
        {path, path, false},
    };
    for (const Case& c : cases) {
        auto dialog = Open(c.arguments);
        EXPECT_EQ(dialog->GetApiInfo(), c.path) << c.arguments;
        EXPECT_EQ(dialog->GetControlWindow(), 0u) << c.arguments; // no such window
        EXPECT_EQ(dialog->GetStatusFilePath().empty(), !c.statusFile) << c.arguments;
        dialog->DestroyWindow();
    }
}

// An option counts only as a whole word: a tracking file whose name ends in an option's letters
// ("1-upgrade") forces no check when none is due; the option itself, in any case, does.
TEST_F(CUploadDlgTest, OnlyAWholeOptionForcesTheUpgradeCheck) {
    BaseSettings().SetNextUpgradeCheck(1000); // no check due
    const std::string path = (temp.path / "1-upgrade").string();
    struct Case {
        std::string arguments;
        bool check;
    };
    const Case cases[] = {
        {path, false},
        {path + " -filestatus", false},
        {path + " -upgrade", true},
        {path + " -UPGRADE", true},
    };
    for (const Case& c : cases) {
        auto dialog = Open(c.arguments);
        EXPECT_EQ(dialog->GetApiInfo(), path) << c.arguments;
        EXPECT_EQ(dialog->IsUpgradeCheckStarted(), c.check) << c.arguments;
        dialog->DestroyWindow();
    }
}

// What an upload's arguments are read as.
struct ExpectedApiInfo {
    std::string path;
    std::string upgradeOption;
    bool hasWindow;
    long window;
    bool fileStatus;
};

void ExpectApiInfo(const CUploadDlg::ApiInfo& info, const ExpectedApiInfo& expected,
                   const std::string& label) {
    EXPECT_EQ(info.trackingFile, expected.path) << label;
    EXPECT_EQ(info.upgradeOption, expected.upgradeOption) << label;
    EXPECT_EQ(info.hasWindow, expected.hasWindow) << label;
    EXPECT_EQ(info.window, expected.window) << label;
    EXPECT_EQ(info.fileStatus, expected.fileStatus) << label;
}

// The options are whole arguments: a temporary folder whose path holds their letters keeps its
// path whole.
TEST(CUploadDlgOptions, AnOptionsLettersInsideThePathArePartOfThePath) {
    const std::string site = "/home/u/site-upgrade/tmp/3704886.dat";
    const std::string odd = "/srv/a-noupgrade/b-xhwnd/c-filestatus/-upgrade.x/7.dat";
    const std::vector<std::pair<std::string, ExpectedApiInfo>> cases = {
        {site, {site, "", false, 0, false}},
        {site + " -upgrade", {site, "-upgrade", false, 0, false}},
        {site + " -filestatus -xhwnd 77 -noupgrade", {site, "-noupgrade", true, 77, true}},
        {odd, {odd, "", false, 0, false}},
        {odd + " -noupgrade", {odd, "-noupgrade", false, 0, false}},
        {odd + " -xhwnd 12", {odd, "", true, 12, false}},
        {"-upgrade " + site, {site, "-upgrade", false, 0, false}}, // before the path, as the control puts it
        {site + " -upgraded", {site + " -upgraded", "", false, 0, false}},
        // The options in any case, as the command line reads them.
        {site + " -UPGRADE", {site, "-upgrade", false, 0, false}},
        {site + " -NoUpgrade -XHWND 5", {site, "-noupgrade", true, 5, false}},
        {"/srv/1-upgrade", {"/srv/1-upgrade", "", false, 0, false}},
    };
    for (const auto& [arguments, expected] : cases)
        ExpectApiInfo(CUploadDlg::ParseApiInfo(arguments), expected, arguments);
}

// From the argument list, a path keeps every word it holds, options' words included (a temporary
// folder ".../a -upgrade b"); only whole arguments are options.
TEST(CUploadDlgOptions, FromTheArgumentListAPathKeepsTheOptionsWordsItHolds) {
    const std::string upgrade = "/tmp/a -upgrade b/perovex-0/3704886.dat";
    const std::string words = "/tmp/a -filestatus b -xhwnd 9 c -noupgrade/7.dat";
    const std::vector<std::pair<std::vector<std::string>, ExpectedApiInfo>> cases = {
        {{upgrade}, {upgrade, "", false, 0, false}},
        {{upgrade, "-noupgrade"}, {upgrade, "-noupgrade", false, 0, false}},
        {{words, "-xhwnd", "77", "-filestatus"}, {words, "", true, 77, true}},
        {{"-upgrade", words}, {words, "-upgrade", false, 0, false}},
        {{upgrade, "-NOUPGRADE", "-FileStatus"}, {upgrade, "-noupgrade", false, 0, true}},
        // A caller that split an unquoted path: its words are joined again.
        {{"/tmp/a", "b/1.dat", "-xhwnd", "5"}, {"/tmp/a b/1.dat", "", true, 5, false}},
    };
    for (const auto& [arguments, expected] : cases)
        ExpectApiInfo(CUploadDlg::ParseApiArguments(arguments), expected, expected.path);
}

TEST(CUploadDlgTrackingFile, OnlyTheControlsOwnTrackingFilesGoOnceSent) {
    struct Case {
        std::string path;
        bool controls;
    };
    const Case cases[] = {
        {"/tmp/x/123456.dat", true},   {"/tmp/x/-2147483.dat", true}, // the tick count printed signed
        {"/tmp/x/./123.dat", true},    {"/tmp/x/sub/123.dat", false}, // below the folder
        {"/tmp/123.dat", false},                                      // another folder
        {"/tmp/x/study.dat", false},                                  // a name the control does not give
        {"/tmp/x/123.dat.bak", false}, {"/tmp/x/../x/123.dat", true}, {"/tmp/xy/123.dat", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(CUploadDlg::IsControlTrackingFile(c.path, "/tmp/x"), c.controls) << c.path;
        EXPECT_EQ(CUploadDlg::IsControlTrackingFile(c.path, "/tmp/x/"), c.controls) << c.path;
    }
    EXPECT_FALSE(CUploadDlg::IsControlTrackingFile("/tmp/x/1.dat", ""));
}

TEST_F(CUploadDlgTest, ProgressTextsFollowTheManagersReports) {
    platform::ScopedTestClock clock;
    auto dialog = Open((temp.path / "3.dat").string());
    const HWND window = dialog->GetSafeHwnd();
    struct Step {
        uint32_t message;
        WPARAM wParam;
        LPARAM lParam;
        std::string status;
        std::string detail;
        int progress;
    };
    dialog->UpdateProgress("Pending");
    EXPECT_EQ(dialog->GetDlgItemText(CUploadDlg::kDetailLine), "Preparing..."); // no total: no division
    SendTracker(*dialog, 20480, "DOE^JANE");
    const std::vector<Step> steps = {
        {MSGB_TRANSFER_START, 0, 20480, "Preparing for transfer...", "", 0},
        {MSGB_TRANSFER_UPDATE_FILESIZE, 0, 10240 * 1024, "", "50.0% complete, 10 MB remaining", 50},
        // A block's own rate is not what is shown.
        {MSGB_TRANSFER_UPDATE_SPEED, 0, 512, "", "50.0% complete, 10 MB remaining", 50},
        {MSGB_TRANSFER_ERROR, 0, 12029, "A network error has occurred, retrying... #1", "", 50},
        {MSGB_TRANSFER_ERROR, 0, 70500, "Server error 500, retrying... #2", "", 50},
        // 10240 KB more in the 4 s since the first count.
        {MSGB_TRANSFER_UPDATE_FILESIZE, 0, 20480 * 1024, "Uploading @ 2560 KB/sec", "100% - Verifying...",
         100},
        {MSGB_TRANSFER_DONE, 0, 0, "", "", 100},
    };
    for (const Step& step : steps) {
        clock.clock().Advance(std::chrono::seconds(1));
        SendMessage(window, step.message, step.wParam, step.lParam);
        if (!step.status.empty()) {
            EXPECT_EQ(dialog->GetStatusText(), step.status) << step.message;
        }
        if (!step.detail.empty()) {
            EXPECT_EQ(dialog->GetDlgItemText(CUploadDlg::kDetailLine), step.detail) << step.message;
        }
        EXPECT_EQ(dialog->GetProgressPos(CUploadDlg::kProgress), step.progress) << step.message;
    }
    // 20480 KB counted in the 6 s from the start (second 1) to the end (second 7).
    EXPECT_EQ(dialog->GetStatusText(), "FINISHED! 20 MB @ 3413 KB/sec");
    EXPECT_EQ(dialog->GetDlgItemText(CUploadDlg::kCancelButton), "Close");
    EXPECT_FALSE(dialog->IsActive());
    // Speed reports after the end are ignored.
    SendMessage(window, MSGB_TRANSFER_UPDATE_SPEED, 0, 900);
    EXPECT_EQ(dialog->GetTracker().KBpsMap[0], 512.0f);
    dialog->DestroyWindow();
}

// A resumed upload: the blocks the server reported at the set-up are done from the start, the
// rate counts only what this run sends, and the end reads 100%.
TEST_F(CUploadDlgTest, BlocksTheServerHadCountAsDoneFromTheStart) {
    platform::ScopedTestClock clock;
    auto dialog = Open((temp.path / "3.dat").string());
    const HWND window = dialog->GetSafeHwnd();
    SendTracker(*dialog, 20480, "DOE^JANE");
    // Nobody knows yet what the server has: no share is told.
    EXPECT_EQ(dialog->GetDlgItemText(CUploadDlg::kDetailLine), "Preparing...");
    struct Step {
        uint32_t message;
        WPARAM wParam;
        LPARAM lParam;
        std::string detail;
        int progress;
    };
    const std::vector<Step> steps = {
        {MSGB_TRANSFER_HELD, 0, 10240 * 1024, "50.0% complete, 10 MB remaining", 50},
        {MSGB_TRANSFER_HELD, 1, 5120 * 1024, "75.0% complete, 5120 KB remaining", 75},
        {MSGB_TRANSFER_START, 2, 0, "75.0% complete, 5120 KB remaining", 75},
        {MSGB_TRANSFER_UPDATE_FILESIZE, 2, 2560 * 1024, "87.5% complete, 2560 KB remaining", 87},
        {MSGB_TRANSFER_UPDATE_FILESIZE, 2, 5120 * 1024, "100% - Verifying...", 100},
        {MSGB_TRANSFER_DONE, 0, 0, "", 100},
    };
    for (const Step& step : steps) {
        clock.clock().Advance(std::chrono::seconds(1));
        SendMessage(window, step.message, step.wParam, step.lParam);
        if (!step.detail.empty()) {
            EXPECT_EQ(dialog->GetDlgItemText(CUploadDlg::kDetailLine), step.detail) << step.message;
        }
        EXPECT_EQ(dialog->GetProgressPos(CUploadDlg::kProgress), step.progress) << step.message;
    }
    // This run sent 5120 KB in the 4 s from the last held block (second 2) to the end (second 6).
    EXPECT_EQ(dialog->GetStatusText(), "FINISHED! 20 MB @ 1280 KB/sec");
    dialog->DestroyWindow();
}

// The set-up is tried until the server answers it: each retry shows its cause, the wait before
// the next try and the count, instead of a "Preparing..." that never changes.
TEST_F(CUploadDlgTest, SetupRetriesShowTheirCauseAndTheWaitBeforeTheNext) {
    auto dialog = Open((temp.path / "5.dat").string());
    const HWND window = dialog->GetSafeHwnd();
    EXPECT_EQ(dialog->GetStatusText(), "Preparing...");
    struct Step {
        uint32_t code;
        LPARAM waitMs;
        std::string status;
    };
    const std::vector<Step> steps = {
        {platform::kInetErrorTimedOut, 5000, "No answer from the server, retrying in 5 s... #1"},
        {70503, 10000, "Server error 503, retrying in 10 s... #2"},
        {platform::kInetErrorConnectionReset, 45000, "Connection reset by peer, retrying in 45 s... #3"},
        {0, 180000, "A network error has occurred, retrying in 180 s... #4"},
        {platform::kInetErrorTimedOut, 1500, "No answer from the server, retrying in 2 s... #5"},
        // A name that cannot be looked up says why, in words.
        {platform::InetErrorFromWsa(platform::kWsaTryAgain), 30000,
         "The server's name could not be looked up: no name server answered, retrying in 30 s... #6"},
        {platform::InetErrorFromWsa(platform::kWsaHostNotFound), 5000,
         "The server's name could not be looked up: no such host is known, retrying in 5 s... #7"},
    };
    for (const Step& step : steps) {
        SendMessage(window, MSGB_TRANSFER_SETUP_RETRY, step.code, step.waitMs);
        EXPECT_EQ(dialog->GetStatusText(), step.status);
    }
    // Retries of the set-up are no failure: the run goes on, and nothing asks the user.
    EXPECT_TRUE(dialog->IsActive());
    EXPECT_FALSE(dialog->GetOutcome().IsDecided());
    EXPECT_TRUE(boxes.Boxes().empty());
    dialog->DestroyWindow();
}

TEST_F(CUploadDlgTest, CancelAndPauseReachTheTransfersEvents) {
    auto dialog = Open((temp.path / "4.dat").string());
    VrkUploadStruct& upload = dialog->GetUploadRecord();
    ASSERT_TRUE(upload.CancelEventManagementBlock && upload.PauseEventManagementBlock);
    // The transfer finds the dialog's events by their names.
    const auto cancel = platform::OpenEvent(upload.CancelEventManagementBlock->m_name);
    const auto pause = platform::OpenEvent(upload.PauseEventManagementBlock->m_name);
    ASSERT_TRUE(cancel && pause);
    EXPECT_EQ(upload.PauseEventManagementBlock->m_name.rfind("PauseTransferEvent-", 0), 0u);
    platform::SetEvent(pause);
    EXPECT_TRUE(upload.PauseEventManagementBlock->m_event->IsSignalled());

    boxes.Queue(platform::kIdNo);
    dialog->ClickButton(CUploadDlg::kCancelButton); // asks first: No keeps the transfer
    EXPECT_FALSE(cancel->IsSignalled());
    EXPECT_EQ(boxes.Boxes().back().caption, "Close?");
    boxes.Queue(platform::kIdYes);
    dialog->ClickButton(CUploadDlg::kCancelButton);
    EXPECT_TRUE(cancel->IsSignalled());
    EXPECT_EQ(dialog->GetThreadWaitTimeout(), 0u);
    EXPECT_EQ(dialog->GetEndResult(), platform::kIdCancel);
    dialog->DestroyWindow();
}

TEST_F(CUploadDlgTest, AfterAPipelineStopPreparationReportsChangeNothing) {
    auto dialog = Open((temp.path / "5.dat").string());
    const HWND window = dialog->GetSafeHwnd();
    SendTracker(*dialog, 100, "X");
    SendMessage(window, MSGB_TRANSFER_PIPELINE_CANCEL, 0, 0);
    EXPECT_EQ(dialog->GetStatusText(), "Upload encountered an Error");
    SendMessage(window, MSGB_TRANSFER_PREP, 0, 50);
    EXPECT_EQ(dialog->GetStatusText(), "Upload encountered an Error");
    SendMessage(window, MSGB_THREAD_FAILURE, 0, reinterpret_cast<LPARAM>("bad things"));
    EXPECT_EQ(boxes.Boxes().back().caption, "Upload Failed To Finish");
    dialog->DestroyWindow();
}

// A box that ends the upload has the end on the line before it is shown, and a report that comes
// after it changes nothing: the line never falls back to a step the upload had reached. A failed
// start whose thread told the cause in a box of its own ends without a second box.
TEST_F(CUploadDlgTest, AFailedStartEndsOnItsEndLine) {
    struct Case {
        uint32_t message;
        WPARAM wParam;
        size_t boxes;
    };
    for (const Case& c : {Case{MSGB_TRANSFER_SETUP_ERROR, 0, 1},
                          Case{MSGB_TRANSFER_SETUP_ERROR, transfer_dlg::kSetupCauseShown, 0},
                          Case{MSGB_TRANSFER_FAILURE, 0, 1}, Case{MSGB_API_DATA_ERROR, 30, 1}}) {
        SCOPED_TRACE(std::to_string(c.message) + " " + std::to_string(c.wParam));
        const size_t before = boxes.Boxes().size();
        auto dialog = Open((temp.path / "6.dat").string());
        EXPECT_EQ(dialog->GetStatusText(), "Preparing...");
        SendMessage(dialog->GetSafeHwnd(), c.message, c.wParam, 0);
        EXPECT_EQ(boxes.Boxes().size(), before + c.boxes);
        EXPECT_EQ(dialog->GetStatusText(), "Upload encountered an Error");
        SendMessage(dialog->GetSafeHwnd(), MSGB_TRANSFER_PREP, 0, 50);
        EXPECT_EQ(dialog->GetStatusText(), "Upload encountered an Error");
        EXPECT_EQ(dialog->GetEndResult(), platform::kIdCancel);
        dialog->DestroyWindow();
    }
}

// The upload ended on a fault of this machine's disk: the cause in words on the screen and in the
// box, and the run ends as a failed transfer, not as a failure of the agent itself.
TEST_F(CUploadDlgTest, AFullDiskEndsTheUploadWithTheCauseInWords) {
    auto dialog = Open((temp.path / "fault.dat").string());
    const std::string words = "the disk holding /tmp/perovex-0 is full";
    SendMessage(dialog->GetSafeHwnd(), MSGB_THREAD_FAILURE, transfer_dlg::kThreadFailureLocalFault,
                reinterpret_cast<LPARAM>(words.c_str()));
    EXPECT_EQ(dialog->GetStatusText(), words);
    ASSERT_FALSE(boxes.Boxes().empty());
    EXPECT_EQ(boxes.Boxes().back().text, words +
                                             "\n\nWhat to do next: mend the cause the message names (free "
                                             "space, start the PACS), then start it again (the same command "
                                             "line, or a new transfer file from the server's web page: a "
                                             "transfer file is deleted once read): it resumes.");
    EXPECT_EQ(boxes.Boxes().back().caption, "Upload Failed To Finish");
    EXPECT_EQ(dialog->GetOutcome().ExitStatus(), 6);
    dialog->DestroyWindow();
}

// The dialog is drawn once it is set up: its first line is what it shows at start, not the
// placeholder texts of its controls nor the empty title it has while being hidden in the tray.
TEST_F(CUploadDlgTest, TheFirstLineDrawnShowsPreparing) {
    std::FILE* out = std::tmpfile();
    ASSERT_NE(out, nullptr);
    platform::SetDialogFrontEnd(std::make_shared<platform::TerminalFrontEnd>(out, false));
    auto dialog = Open((temp.path / "6.dat").string());
    dialog->DestroyWindow();
    platform::SetDialogFrontEnd(nullptr);
    std::fflush(out);
    std::rewind(out);
    std::string text;
    for (int c; (c = std::fgetc(out)) != EOF;)
        text += static_cast<char>(c);
    std::fclose(out);
    std::string lines;
    for (std::istringstream in(text); std::getline(in, lines);)
        if (lines.find("[tray]") == std::string::npos)
            break; // the first dialog line
    EXPECT_NE(lines.find(" [Preparing...] Preparing... [  0%]"), std::string::npos) << text;
    for (const char* placeholder : {"STATUS LINE", "PATIENT NAME", "DESCRIPTION", "[]"})
        EXPECT_EQ(text.find(placeholder), std::string::npos) << placeholder << "\n" << text;
}

} // namespace

// The wait for the worker at the end of a run: the thread wait timeout, or 600000 ms when a
// confirmed close set it to 0; times on the test clock.
TEST_F(CUploadDlgTest, TheThreadWaitTimesOutAfterItsLimitOnly) {
    platform::ScopedTestClock clock;
    auto dialog = Open("/tmp/none.dat");
    struct Case {
        uint32_t timeout;
        uint32_t limit;
    };
    for (const Case c : {Case{20000, 20000}, Case{0, 600000}}) {
        dialog->SetThreadWaitTimeout(c.timeout);
        const uint32_t start = GetTickCount();
        clock.clock().Advance(std::chrono::milliseconds(c.limit));
        EXPECT_FALSE(dialog->HasWaitTimedOut("test", start)) << c.timeout;
        clock.clock().Advance(std::chrono::milliseconds(1));
        EXPECT_TRUE(dialog->HasWaitTimedOut("test", start)) << c.timeout;
    }
}

// The RUFT and UDP reports of the start are posted: while a question waits on the terminal they
// wait too, and may come after the end. The end stays on the line, whatever it was.
TEST_F(CUploadDlgTest, StartReportsThatComeAfterTheEndLeaveTheEndOnTheLine) {
    struct Case {
        uint32_t end;
        std::string shown;
    };
    for (const Case& c : {Case{MSGB_TRANSFER_DONE, "FINISHED!"},
                          Case{MSGB_TRANSFER_PIPELINE_CANCEL, "Upload encountered an Error"},
                          Case{MSGB_THREAD_FAILURE, ""}}) {
        auto dialog = Open("/tmp/none.dat");
        const HWND window = dialog->GetSafeHwnd();
        SendTracker(*dialog, 100, "Doe^Peter");
        SendMessage(window, MSGB_TRANSFER_UPDATE_FILESIZE, 0, 100 * 1024);
        SendMessage(window, c.end, 0, 0);
        const std::string end = dialog->GetStatusText();
        if (!c.shown.empty()) {
            EXPECT_EQ(end.substr(0, c.shown.size()), c.shown) << c.end;
        }
        SendMessage(window, MSGB_IS_TARVO_SERVICE_ENABLED, 0, 1);
        SendMessage(window, MSGB_UDP_LISTENER_IS_ENABLED, 0, 1);
        SendMessage(window, MSGB_IS_TARVO_SERVICE_ENABLED, 0, 0);
        SendMessage(window, MSGB_UDP_LISTENER_IS_ENABLED, 0, 0);
        EXPECT_EQ(dialog->GetStatusText(), end) << c.end;
        dialog->DestroyWindow();
    }
}

// A fault the program finds in itself ends the upload as a failure in its window, as every other
// failure of the thread does: the window does not stay on its last progress for ever.
TEST_F(CUploadDlgTest, AFaultThrownInTheUploadEndsTheWindowAsAFailure) {
    auto dialog = Open("/tmp/none.dat");
    SendTracker(*dialog, 100, "Doe^Peter");
    const uint32_t result =
        UploadThread::RunReportingFailures(&dialog->GetUploadRecord(), [](VrkUploadStruct*) -> uint32_t {
            throw HWException(kFaultAccessViolation, nullptr);
        });
    EXPECT_EQ(result, 1u);
    EXPECT_EQ(dialog->GetStatusText(), "Upload encountered an Error");
    EXPECT_FALSE(dialog->IsActive());
    EXPECT_EQ(dialog->GetDlgItemText(CUploadDlg::kCancelButton), "Close");
    EXPECT_EQ(dialog->GetOutcome().ExitStatus(), 1);
    ASSERT_EQ(boxes.Boxes().size(), 1u);
    EXPECT_EQ(boxes.Boxes()[0].caption, "Upload Failed To Finish");
    dialog->DestroyWindow();
}

// The tray texts of the RUFT and UDP reports, and the outcome a run's end messages leave for the
// exit status.
TEST_F(CUploadDlgTest, TrayTextsAndTheOutcomeOfTheEndMessages) {
    auto dialog = Open("/tmp/none.dat");
    SendMessage(dialog->GetSafeHwnd(), MSGB_IS_TARVO_SERVICE_ENABLED, 0, 1);
    EXPECT_EQ(dialog->GetStatusText(), "Tarvo Service is Enabled");
    SendMessage(dialog->GetSafeHwnd(), MSGB_UDP_LISTENER_IS_ENABLED, 0, 1);
    EXPECT_EQ(dialog->GetStatusText(), "Preparing...");

    struct Case {
        uint32_t message;
        int status;
    };
    for (const Case c :
         {Case{MSGB_TRANSFER_DONE, 0}, Case{MSGB_TRANSFER_CANCEL, 6}, Case{MSGB_TRANSFER_PIPELINE_CANCEL, 6},
          Case{MSGB_API_DATA_ERROR, 2}, Case{MSGB_THREAD_FAILURE, 1}}) {
        auto run = Open("/tmp/none.dat");
        SendMessage(run->GetSafeHwnd(), c.message, 0, 0);
        EXPECT_EQ(run->GetOutcome().ExitStatus(), c.status) << c.message;
        // A Ctrl-C after the end keeps the task's own status.
        SendMessage(run->GetSafeHwnd(), kMsgSignalCancel, 2, 0);
        EXPECT_EQ(run->GetOutcome().ExitStatus(), c.status) << c.message;
    }
    // Ctrl-C while the upload runs: interrupted, whatever the cancelled transfer reports after.
    SendMessage(dialog->GetSafeHwnd(), kMsgSignalCancel, 2, 0);
    SendMessage(dialog->GetSafeHwnd(), MSGB_TRANSFER_PIPELINE_CANCEL, 0, 0);
    EXPECT_EQ(dialog->GetOutcome().ExitStatus(), 130);
}
