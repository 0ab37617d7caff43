// The settings dialog: its check boxes open with the stored values and OK stores exactly what they
// show, Cancel stores nothing; sending the logs and checking for updates against the reference
// server, with what the dialog shows meanwhile and after; closing while the server stalls both;
// and the guided use answered from a script.
#include "app/CSettingsDlg.h"
#include "SettingsTestSupport.h"
#include "app/CHalvynWin32ClientApp.h"
#include "app/CUpgradeInfo.h"
#include "platform/core/Clock.h"
#include "platform/ui/DialogFrontEnd.h"
#include "platform/ui/MessageBox.h"

#include <mutex>

namespace {

using settingstest::WaitServing;

// Fixture for the tests below. A test either opens the dialog with Open() and drives it through
// ClickButton, or runs it whole with DoModal. Stored settings go through BaseSettings() under
// kZantroKey for the current user, so a test sets the values it relies on before it opens the
// dialog.
class SettingsDlgTest : public settingstest::SettingsTest {
protected:
    // Points the desktop at a folder inside the test's temp folder, so the bundle copy left by a
    // failed send lands there and not on the real desktop. It must be set before a dialog sends
    // anything.
    SettingsDlgTest() { ::setenv("XDG_DESKTOP_DIR", (temp.path / "Desktop").c_str(), 1); }
    // The variable belongs to the whole process, so it is removed here, before the base fixture is
    // torn down.
    ~SettingsDlgTest() override { ::unsetenv("XDG_DESKTOP_DIR"); }

    // Creates the dialog without a modal loop, so the test keeps control between clicks. A failed
    // Create is reported but does not stop the test, and the caller owns the dialog.
    std::unique_ptr<CSettingsDlg> Open() {
        auto dialog = std::make_unique<CSettingsDlg>();
        EXPECT_TRUE(dialog->Create());
        return dialog;
    }
    // A negative value writes nothing, which leaves the setting missing rather than zero. The cast
    // to unsigned is therefore never reached with -1.
    static void Store(const char* name, int value) {
        if (value >= 0)
            BaseSettings().SetDWORD(kZantroKey, name, static_cast<uint32_t>(value), kHKeyCurrentUser);
    }
    platform::ScopedTestClock clock;
};

TEST_F(SettingsDlgTest, CheckBoxesShowTheStoredValuesAndOnlyOkStoresThem) {
    struct Case {
        int startImmediately; // stored before (-1: never stored)
        int startup;
        // Ids of the boxes to flip before the button is pressed; a box not listed keeps the state
        // it opened with.
        std::vector<int> clicks;
        int button;
        // Expected in the store after the button, whether that button wrote it or left it alone.
        uint32_t storedStartImmediately;
        uint32_t storedStartup;
    };
    const std::vector<Case> cases = {
        {1, 0, {}, platform::kIdOk, 1, 0}, // OK without a change keeps them
        {0, 1, {CSettingsDlg::kStartImmediately}, platform::kIdOk, 1, 1},
        {1, 1, {CSettingsDlg::kRunAtStartup}, platform::kIdOk, 1, 0},
        {-1, -1, {}, platform::kIdOk, 0, 0},
        {1, 1, {CSettingsDlg::kStartImmediately, CSettingsDlg::kRunAtStartup}, platform::kIdCancel, 1, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.startImmediately << " " << c.startup << " button " << c.button);
        // The cases share one store. Without these deletes the never-stored case would find the 1
        // and 0 left by the case before it, and its first box would open checked.
        BaseSettings().DeleteValue(kZantroKey, "StartImmediately", kHKeyCurrentUser);
        BaseSettings().DeleteValue(kZantroKey, "Startup", kHKeyCurrentUser);
        Store("StartImmediately", c.startImmediately);
        Store("Startup", c.startup);
        auto dialog = Open();
        // A missing value must open as unchecked: -1 == 1 is false, the same as for a stored 0.
        EXPECT_EQ(dialog->IsDlgButtonChecked(CSettingsDlg::kStartImmediately), c.startImmediately == 1);
        EXPECT_EQ(dialog->IsDlgButtonChecked(CSettingsDlg::kRunAtStartup), c.startup == 1);
        // CheckDlgButton sets a state instead of toggling, so a click is made by passing the
        // opposite of what the box shows now.
        for (int id : c.clicks)
            dialog->CheckDlgButton(id, !dialog->IsDlgButtonChecked(id));
        dialog->ClickButton(c.button);
        EXPECT_EQ(dialog->GetEndResult(), c.button);
        // 99 is a value no case stores, so it stands for "still missing". In the -1, -1 case OK
        // must give 0 and not 99, which shows that OK writes even boxes nobody touched. In the
        // Cancel case both boxes are flipped off and the store must still hold 1 and 1.
        EXPECT_EQ(StoredDword("StartImmediately", 99),
                  c.startImmediately < 0 && c.button != platform::kIdOk ? 99 : c.storedStartImmediately);
        EXPECT_EQ(StoredDword("Startup", 99),
                  c.startup < 0 && c.button != platform::kIdOk ? 99 : c.storedStartup);
        dialog->DestroyWindow();
    }
}

TEST_F(SettingsDlgTest, AStopSignalClosesTheDialogWithoutStoring) {
    Store("StartImmediately", 0);
    auto dialog = Open();
    // The box is made to differ from the stored 0 first; otherwise a wrongful store would write
    // the same value and go unnoticed.
    dialog->CheckDlgButton(CSettingsDlg::kStartImmediately, true);
    platform::SendMessage(dialog->GetSafeHwnd(), kMsgSignalCancel, 0, 0);
    EXPECT_EQ(dialog->GetEndResult(), platform::kIdCancel);
    EXPECT_EQ(StoredDword("StartImmediately"), 0u);
    dialog->DestroyWindow();
}

// The texts the transfer status of the settings dialog showed that tell a retry, in order.
class StatusTexts : public platform::DialogFrontEnd {
public:
    // Runs for changes of any control, so the same status text can come by several times.
    // Comparing with the last recorded text keeps one entry per retry, as the texts differ in
    // their wait and number.
    void DialogChanged(const platform::Dialog& dialog) override {
        const std::string text = dialog.GetDlgItemText(CSettingsDlg::kTransferStatus);
        std::lock_guard guard(m_mutex);
        if (text.find("retrying") != std::string::npos && (m_retries.empty() || m_retries.back() != text))
            m_retries.push_back(text);
    }
    void DialogClosed(const platform::Dialog&) override {}
    void TrayLine(const std::string&) override {}
    // Returns a copy made under the lock, so the caller can read it while changes still arrive.
    std::vector<std::string> Retries() {
        std::lock_guard guard(m_mutex);
        return m_retries;
    }

private:
    std::mutex m_mutex;
    std::vector<std::string> m_retries;
};

TEST_F(SettingsDlgTest, SendingTheLogsShowsItsProgressInPlaceOfTheButton) {
    platform::ScopedMessageBoxScript boxes;
    auto dialog = Open();
    EXPECT_EQ(dialog->GetDlgItemText(CSettingsDlg::kVersion), "5.0.0.0");
    EXPECT_EQ(dialog->GetDlgItemText(CSettingsDlg::kSupportInfo1), "support@perovex.com");
    EXPECT_FALSE(dialog->IsControlVisible(CSettingsDlg::kProgress));
    // Counted beforehand, since the later check is on the difference: exactly one more successful
    // upload than the server had already seen.
    const size_t sent = server.Requests({"PUT", "/upl/logs/logtransfer/", " 200 "}).size();

    dialog->ClickButton(CSettingsDlg::kSendLogs);
    // Read before WaitServing, so the click itself must have swapped the button for the progress
    // bar and set the first status.
    EXPECT_FALSE(dialog->IsControlVisible(CSettingsDlg::kSendLogs));
    EXPECT_TRUE(dialog->IsControlVisible(CSettingsDlg::kProgress));
    EXPECT_EQ(dialog->GetDlgItemText(CSettingsDlg::kTransferStatus), "Creating bundle...");
    ASSERT_TRUE(WaitServing([&] { return !dialog->GetLogTransfer().IsRunning(); }));

    EXPECT_EQ(dialog->GetDlgItemText(CSettingsDlg::kTransferStatus), "Transfer Complete");
    EXPECT_TRUE(dialog->IsControlVisible(CSettingsDlg::kSendLogs));
    EXPECT_FALSE(dialog->IsControlVisible(CSettingsDlg::kProgress));
    EXPECT_EQ(dialog->GetProgressPos(CSettingsDlg::kProgress), 100);
    EXPECT_TRUE(boxes.Boxes().empty());
    EXPECT_EQ(server.Requests({"PUT", "/upl/logs/logtransfer/", " 200 "}).size(), sent + 1);

    // Sending fails: each retry shows with its cause and wait (the last failure is none), the box
    // says why, and the dialog is ready for another try.
    ASSERT_TRUE(server.SetFaults(R"([{"kind": "logs", "times": 0, "action": "status", "status": 503}])"));
    auto shown = std::make_shared<StatusTexts>();
    // The previous front end is kept and put back once the send has ended, so the recorder sees
    // this send alone.
    const auto before = platform::SetDialogFrontEnd(shown);
    dialog->ClickButton(CSettingsDlg::kSendLogs);
    ASSERT_TRUE(WaitServing([&] { return !dialog->GetLogTransfer().IsRunning(); }));
    platform::SetDialogFrontEnd(before);
    const std::vector<std::string> retries = shown->Retries();
    // Two retries mean three tries: the first, one after 5 s and one after 10 s. The third failure
    // ends the send and goes to the box instead.
    EXPECT_EQ(retries, (std::vector<std::string>{"Server error 503, retrying in 5 s... #1",
                                                 "Server error 503, retrying in 10 s... #2"}));
    ASSERT_EQ(boxes.Boxes().size(), 1u);
    EXPECT_EQ(boxes.Boxes()[0].caption, "Error Sending Bundle");
    // rfind with position 0 matches only at the start, so this is a prefix test that leaves the
    // error detail after it open.
    EXPECT_EQ(boxes.Boxes()[0].text.rfind(
                  "The log bundle could not be sent to Perovex.\n\nReason: Transfer Error ", 0),
              0u)
        << boxes.Boxes()[0].text;
    // It says where the bundle was left and whom to send it to.
    EXPECT_NE(boxes.Boxes()[0].text.find("The bundle was left on your desktop as " +
                                         CLogTransfer::GetDesktopCopyPath() +
                                         "; please send it to support via support@perovex.com."),
              std::string::npos)
        << boxes.Boxes()[0].text;
    // A failed send clears the status, where a successful one leaves "Transfer Complete" standing.
    EXPECT_EQ(dialog->GetDlgItemText(CSettingsDlg::kTransferStatus), "");
    EXPECT_TRUE(dialog->IsControlVisible(CSettingsDlg::kSendLogs));
    EXPECT_TRUE(std::filesystem::exists(temp.path / "Desktop" / CLogTransfer::kDesktopCopyName));
    dialog->DestroyWindow();
}

TEST_F(SettingsDlgTest, CheckForUpdatesRunsOnceAndShowsTheAnswer) {
    platform::ScopedMessageBoxScript boxes;
    auto dialog = Open();
    const size_t asked = server.Requests({"/api/v1/halvyn/client/upgrade"}).size();
    dialog->ClickButton(CSettingsDlg::kCheckForUpdates);
    EXPECT_FALSE(dialog->IsControlEnabled(CSettingsDlg::kCheckForUpdates));
    ASSERT_TRUE(WaitServing([&] { return !dialog->IsUpgradeCheckRunning(); }));
    ASSERT_EQ(boxes.Boxes().size(), 1u);
    EXPECT_EQ(boxes.Boxes()[0].text, "Product is up-to-date!");
    // The button stays disabled after the answer, so this second click must start nothing; the
    // request count of asked + 1 below confirms it.
    dialog->ClickButton(CSettingsDlg::kCheckForUpdates);
    EXPECT_FALSE(dialog->IsUpgradeCheckRunning());
    EXPECT_FALSE(dialog->IsControlEnabled(CSettingsDlg::kCheckForUpdates));
    EXPECT_EQ(server.Requests({"/api/v1/halvyn/client/upgrade"}).size(), asked + 1);
    dialog->DestroyWindow();
}

// No thread of the dialog outlives it: closing cancels a send and a check the server holds up (for
// an hour: that the close ends at all shows the cancel, whatever the machine's load).
TEST_F(SettingsDlgTest, ClosingCancelsTheWorkTheServerStallsAndWaitsForItsThreads) {
    platform::ScopedMessageBoxScript boxes;
    ASSERT_TRUE(server.SetFaults(R"([{"kind": "logs", "action": "stall", "seconds": 3600},
                                     {"kind": "upgrade", "action": "stall", "seconds": 3600}])"));
    // A marker value: it must still be 7 at the end, showing that a cancelled check does not set
    // the time of the next one.
    BaseSettings().SetDWORD(kZantroKey, "NextUpgradeCheck", 7, kHKeyCurrentUser);
    auto dialog = Open();
    dialog->ClickButton(CSettingsDlg::kCheckForUpdates);
    dialog->ClickButton(CSettingsDlg::kSendLogs);
    // Waits for the status and for an open connection, so that the close below interrupts a
    // request in progress and not one that has yet to start.
    ASSERT_TRUE(WaitServing([&] {
        return dialog->GetDlgItemText(CSettingsDlg::kTransferStatus) == "Transferring bundle..." &&
               settingstest::ConnectedTo443(server.host());
    }));
    dialog->ClickButton(platform::kIdCancel);
    // Destroying the dialog has to end its threads, so the checks that follow need no waiting.
    dialog.reset();
    EXPECT_FALSE(settingstest::ConnectedTo443(server.host())) << "a request is still under way";
    // Cancelling is not a failure: no error box appears and no bundle is left on the desktop,
    // unlike after a send that ran out of retries.
    EXPECT_TRUE(boxes.Boxes().empty());
    EXPECT_FALSE(std::filesystem::exists(temp.path / "Desktop" / CLogTransfer::kDesktopCopyName));
    EXPECT_EQ(StoredDword("NextUpgradeCheck"), 7u);
}

TEST_F(SettingsDlgTest, GuidedUseAsksEachBoxThenOffersTheActionsUntilClosed) {
    // The flag is static and applies to dialogs opened later too, so it is switched off again
    // after DoModal.
    CSettingsDlg::SetGuided(true);
    Store("StartImmediately", 0);
    Store("Startup", 1);
    // Start Sending Immediately: Yes; Run at startup: No; Send; Update; the up-to-date box; OK.
    platform::ScopedMessageBoxScript boxes({platform::kIdYes, platform::kIdNo, 0, 1, platform::kIdOk, 1});
    CSettingsDlg dialog;
    // DoModal returns only when the dialog has ended, so every answer had to be queued beforehand.
    EXPECT_EQ(dialog.DoModal(), platform::kIdOk);
    CSettingsDlg::SetGuided(false);

    const auto shown = boxes.Boxes();
    // Six boxes: two questions, three rounds of the action choice and the update answer between
    // the last two rounds.
    ASSERT_EQ(shown.size(), 6u);
    EXPECT_EQ(shown[0].text, "Start Sending Immediately?\n(now: No)");
    // The mask picks out the default-button bits. The default follows the stored value: No, the
    // second button, for 0 here, and Yes, the first, for Startup's 1 below.
    EXPECT_EQ(shown[0].type & 0xF00, platform::MB_DEFBUTTON2);
    EXPECT_EQ(shown[1].text, "Run at startup/login?\n(now: Yes)");
    EXPECT_EQ(shown[1].type & 0xF00, platform::MB_DEFBUTTON1);
    EXPECT_NE(shown[2].text.find("Update: check for updates"), std::string::npos);
    EXPECT_NE(shown[3].text.find("Logs: Transfer Complete"), std::string::npos) << shown[3].text;
    EXPECT_EQ(shown[4].text, "Product is up-to-date!");
    // With Update gone the remaining choices move up: answer 1 meant Update in the round before
    // and means OK here.
    EXPECT_EQ(shown[5].text.find("Update:"), std::string::npos); // checked once per dialog
    EXPECT_EQ(StoredDword("StartImmediately"), 1u);
    EXPECT_EQ(StoredDword("Startup"), 0u);
}

} // namespace
