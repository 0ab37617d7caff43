// The upgrade check against the reference server over TLS: every kind of reply with what the
// dialog then shows, the next check's time and the page opened; the address rule; a check that a
// closing dialog cancels while the server stalls; and the progress dialogs' start of the check.
#include "app/UpgradeThread.h"

#include "SettingsTestSupport.h"
#include "app/BaseDlg.h"
#include "app/CDownloadDlg.h"
#include "app/CUpgradeInfo.h"
#include "app/CUploadDlg.h"
#include "app/UpgradeThreadParameters.h"
#include "platform/core/Clock.h"
#include "platform/ui/MessageBox.h"
#include "platform/ui/OpenUrl.h"
#include <functional>

namespace {

using settingstest::WaitServing;

// A dialog that notes the answers of the check before its base handles them.
class ProbeDlg : public BaseDlg {
public:
    ProbeDlg() : BaseDlg(1, "probe") { GetLogger(); } // as a real dialog has one by then
    std::string GetLogCategory() override { return "vrk"; }
    // The probe runs no thread of its own. The check's thread is ended by the tests through
    // UpgradeThread::Stop, so there is nothing to wait for here.
    void WaitForThreadCompletion(uint32_t) override {}
    // Writes each answer as text: message number, a space and lParam, such as "3022 404". An
    // upgrade offer is noted by its number alone, "3023". The message then goes on to the base,
    // whose handling produces the box the tests look for.
    LRESULT WindowProc(uint32_t message, WPARAM wParam, LPARAM lParam) override {
        if (message == MSGB_PRODUCT_UP_TO_DATE || message == MSGB_THREAD_FAILURE)
            answers.push_back(std::to_string(message) + " " + std::to_string(lParam));
        else if (message == MSGB_PRODUCT_UPGRADE)
            answers.push_back(std::to_string(message));
        return BaseDlg::WindowProc(message, wParam, lParam);
    }
    std::vector<std::string> answers;
};

class UpgradeThreadTest : public settingstest::SettingsTest {
protected:
    // The guided flag is static and outlives the fixture, so the destructor puts it back for the
    // tests that follow. While it is on, an offer comes as a message box that the script below can
    // answer.
    UpgradeThreadTest() { CUpgradeInfo::SetGuided(true); }
    ~UpgradeThreadTest() override { CUpgradeInfo::SetGuided(false); }

    // One check from a probe dialog of this thread, served to its end.
    std::vector<std::string> RunCheck() {
        ProbeDlg dialog;
        // EXPECT rather than ASSERT in this function: gtest's ASSERT macros return without a
        // value, which does not compile where a vector is returned.
        EXPECT_TRUE(dialog.Create());
        BaseSettings settings;
        UpgradeThreadParameters parameters(UpgradeThread::GetCheckUrl(settings, nullptr, "test"),
                                           dialog.GetSafeHwnd(), nullptr);
        auto block = UpgradeThread::Start(parameters, nullptr, "test");
        EXPECT_NE(block, nullptr);
        // The answer is sent to a window of this thread, so this thread has to keep handling sends
        // while it waits; a plain blocking join could leave both threads waiting for each other.
        EXPECT_TRUE(WaitServing([&] { return !UpgradeThread::IsRunning(block.get()); }));
        // Stop comes before the window is destroyed and before parameters goes out of scope, so
        // the thread is finished with both by then. The answers belong to the C++ object and are
        // still there after DestroyWindow.
        UpgradeThread::Stop(&parameters, block, nullptr, "test");
        dialog.DestroyWindow();
        return dialog.answers;
    }

    // Gives a time in the form NextUpgradeCheck is stored: whole hours since the clock's epoch,
    // rounded down, plus the given hours. It reads the replaced clock, so that expected and stored
    // values come from one source.
    uint32_t HoursFromNow(uint32_t hours) {
        const auto now =
            std::chrono::duration_cast<std::chrono::hours>(clock.clock().Now().time_since_epoch());
        return static_cast<uint32_t>(now.count()) + hours;
    }

    platform::ScopedTestClock clock;
    platform::ScopedMessageBoxScript boxes{{platform::kIdYes}}; // "Upgrade Now!" when offered
    platform::ScopedUrlRecorder opened;
};

TEST_F(UpgradeThreadTest, EveryReplyGivesItsAnswerItsNextCheckAndOpensOnlyTheOfferedPage) {
    // Answers as ProbeDlg writes them. The number after 3022 is the result: 0 up to date, 1
    // failed, and in the 404 case below the HTTP status itself.
    const std::string upToDate = "3022 0";
    const std::string failed = "3022 1";
    struct Case {
        const char* name;
        std::string setting;
        std::string answer;
        std::string box;     // caption of the box shown ("" none)
        std::string boxText; // a part of its text
        int nextHours;       // -1: the next check stays as it was
        std::string opened;
    };
    // The link decides, not the upgradeAvailable flag: true without a link counts as up to date,
    // while the last case has a link but no flag and is offered. An apiResult that is missing or
    // no object is a failure, and so is a success body under HTTP 500. The next check moves by 720
    // hours (30 days) when up to date, 360 (15 days) after an offer and 24 after a 404; other
    // failures leave it alone.
    const std::vector<Case> cases = {
        {"up to date",
         R"({"json": {"status": "SUCCESS", "apiResult": {"upgradeAvailable": false, "upgradeUrl": ""}}})",
         upToDate, "Upgrade Status", "Product is up-to-date!", 720, ""},
        {"lower-case success", R"({"json": {"status": "success", "apiResult": {"upgradeUrl": ""}}})",
         upToDate, "Upgrade Status", "Product is up-to-date!", 720, ""},
        {"upgrade offered",
         R"({"json": {"status": "SUCCESS", "apiResult": {"upgradeAvailable": true, "upgradeUrl": "https://get.example.test/agent", "upgradeVersion": "5.1.0.0", "upgradeNotes": "one~two"}}})",
         "3023", "Halvyn Transfer Agent", "New Version: 5.1.0.0\nUpgrade Notes:\none\r\ntwo\n", 360,
         "https://get.example.test/agent"},
        {"available without a link",
         R"({"json": {"status": "SUCCESS", "apiResult": {"upgradeAvailable": true}}})", upToDate,
         "Upgrade Status", "Product is up-to-date!", 720, ""},
        {"no apiResult", R"({"json": {"status": "SUCCESS", "message": "fine"}})", failed, "Upgrade Status",
         "An error occurred while checking", -1, ""},
        {"apiResult not an object", R"({"json": {"status": "SUCCESS", "apiResult": "none"}})", failed,
         "Upgrade Status", "An error occurred while checking", -1, ""},
        {"ERROR", R"({"json": {"status": "ERROR", "message": "no such client"}})", failed, "Upgrade Status",
         "An error occurred while checking", -1, ""},
        {"HTTP 500",
         R"({"http_status": 500, "json": {"status": "SUCCESS", "apiResult": {"upgradeUrl": ""}}})", failed,
         "Upgrade Status", "An error occurred while checking", -1, ""},
        {"not JSON", R"({"raw": "<html>Sign in</html>"})", failed, "Upgrade Status",
         "An error occurred while checking", -1, ""},
        {"404", R"({"http_status": 404, "raw": "Not found"})", "3022 404", "", "", 24, ""},
        {"plain http link",
         R"({"json": {"status": "SUCCESS", "apiResult": {"upgradeUrl": "http://get.example.test/agent", "upgradeVersion": "5.1.0.0"}}})",
         failed, "Upgrade Status", "An error occurred while checking", -1, ""},
        {"notes posing as a link",
         R"({"json": {"status": "SUCCESS", "apiResult": {"upgradeUrl": "https://good.example.test/", "upgradeVersion": "5.1.0.0", "upgradeNotes": "x</text><url>https://evil.example.test/</url>"}}})",
         "3023", "Halvyn Transfer Agent", "x</text><url>https://evil.example.test/</url>", 360,
         "https://good.example.test/"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetUpgradeReply(c.setting);
        // Hour 7 is a marker long in the past: if the check writes a new time the value changes,
        // and if it must not, 7 is still there afterwards.
        BaseSettings().SetDWORD(kZantroKey, "NextUpgradeCheck", 7, kHKeyCurrentUser);
        boxes.Queue(platform::kIdYes);
        // Boxes and opened pages pile up over the whole loop, so each case compares with the
        // counts from before its own check and looks at the last entry.
        const size_t boxesBefore = boxes.Boxes().size();
        const size_t openedBefore = opened.Opened().size();

        // Comparing the whole vector also fails the case if a check answers twice or not at all.
        EXPECT_EQ(RunCheck(), std::vector<std::string>{c.answer});

        const auto shown = boxes.Boxes();
        if (c.box.empty()) {
            EXPECT_EQ(shown.size(), boxesBefore);
        } else {
            // ASSERT, because back() on an empty list would be undefined.
            ASSERT_EQ(shown.size(), boxesBefore + 1);
            EXPECT_EQ(shown.back().caption, c.box);
            EXPECT_NE(shown.back().text.find(c.boxText), std::string::npos) << shown.back().text;
        }
        EXPECT_EQ(StoredDword("NextUpgradeCheck"), c.nextHours < 0 ? 7u : HoursFromNow(c.nextHours));
        const auto urls = opened.Opened();
        EXPECT_EQ(urls.size(), openedBefore + (c.opened.empty() ? 0 : 1));
        // The size check above lets the test go on after a failure, so back() needs its own guard
        // against an empty list.
        if (!c.opened.empty() && !urls.empty()) {
            EXPECT_EQ(urls.back(), c.opened);
        }
    }
    // At least one request per case, not exactly: the server's log may also hold requests of
    // earlier tests.
    EXPECT_GE(server.Requests({"GET", "/api/v1/halvyn/client/upgrade", "upgrade"}).size(), cases.size());
}

TEST_F(UpgradeThreadTest, PlainHttpIsUsedOnlyWhenAllowed) {
    struct Case {
        uint32_t port;
        uint32_t allowNonHttps;
        std::string url;
    };
    const std::string host = server.host();
    // Port 443 gives https whatever the setting says. Another port gives an empty address unless
    // AllowNonHTTPS is set, and then the port stands in the address.
    const std::vector<Case> cases = {
        {443, 0, "https://" + host},
        {443, 1, "https://" + host},
        {8080, 0, ""},
        {8080, 1, "http://" + host + ":8080"},
    };
    for (const Case& c : cases) {
        BaseSettings settings;
        settings.SetDWORD(kZantroKey, "RemotePort", c.port, kHKeyLocalMachine);
        settings.SetDWORD(kZantroKey, "AllowNonHTTPS", c.allowNonHttps, kHKeyCurrentUser);
        EXPECT_EQ(UpgradeThread::GetCheckUrl(settings, nullptr, "test"), c.url)
            << c.port << " " << c.allowNonHttps;
    }
    // Without an address the check asks nobody and says so; the dialog only logs it.
    BaseSettings().SetDWORD(kZantroKey, "AllowNonHTTPS", 0, kHKeyCurrentUser);
    // The loop's last case left RemotePort at 8080, so with AllowNonHTTPS back at 0 this is the
    // third case again: GetCheckUrl returns "" and the check starts with that.
    const size_t requests = server.Requests({"/api/v1/halvyn/client/upgrade"}).size();
    EXPECT_EQ(RunCheck(), std::vector<std::string>{"3022 2"});
    EXPECT_TRUE(boxes.Boxes().empty());
    EXPECT_EQ(server.Requests({"/api/v1/halvyn/client/upgrade"}).size(), requests);
}

// A check that cannot trust the server's certificate names that as the cause, in the words the
// transfer uses for it, instead of an error without one.
TEST_F(UpgradeThreadTest, AnUntrustedCertificateIsNamedAsTheCause) {
    const char* trusted = std::getenv("SSL_CERT_FILE");
    ASSERT_NE(trusted, nullptr);
    // Copied, because the pointer from getenv may no longer be valid once setenv changes the
    // variable.
    const std::string kept = trusted;
    const std::string none = (temp.path / "none.pem").string();
    // An empty file holds no certificate authority, so the server's certificate cannot be verified
    // against it.
    testsupport::WriteText(none, "");
    ::setenv("SSL_CERT_FILE", none.c_str(), 1);
    // The variable belongs to the whole process. The check has to run to its end between the two
    // setenv calls, and the old value is back before anything is asserted, so a failure here does
    // not spoil the TLS of later tests.
    const std::vector<std::string> answers = RunCheck();
    ::setenv("SSL_CERT_FILE", kept.c_str(), 1);
    // The answer is the same as for other failures; the cause shows in the box text.
    EXPECT_EQ(answers, std::vector<std::string>{"3022 1"});
    ASSERT_EQ(boxes.Boxes().size(), 1u);
    EXPECT_NE(boxes.Boxes()[0].text.find("Reason: Server certificate is not trusted"), std::string::npos)
        << boxes.Boxes()[0].text;
}

// The server holds the check for an hour: that the stop ends at all shows the cancel.
TEST_F(UpgradeThreadTest, AClosingDialogCancelsACheckTheServerStalls) {
    ASSERT_TRUE(server.SetFaults(R"([{"kind": "upgrade", "action": "stall", "seconds": 3600}])"));
    BaseSettings().SetDWORD(kZantroKey, "NextUpgradeCheck", 7, kHKeyCurrentUser);
    ProbeDlg dialog;
    ASSERT_TRUE(dialog.Create());
    BaseSettings settings;
    UpgradeThreadParameters parameters(UpgradeThread::GetCheckUrl(settings, nullptr, "test"),
                                       dialog.GetSafeHwnd(), nullptr);
    auto block = UpgradeThread::Start(parameters, nullptr, "test");
    ASSERT_NE(block, nullptr);
    // Waits for the established connection, so that Stop meets a request under way and not a
    // thread that has yet to connect.
    ASSERT_TRUE(WaitServing([&] { return settingstest::ConnectedTo443(server.host()); }));
    UpgradeThread::Stop(&parameters, block, nullptr, "test");
    EXPECT_FALSE(settingstest::ConnectedTo443(server.host())) << "the check is still under way";
    // Stop takes the block by reference and leaves it null. A cancelled check sends no answer and
    // keeps the old next-check time, so the check stays due.
    EXPECT_EQ(block, nullptr);
    EXPECT_TRUE(dialog.answers.empty());
    EXPECT_EQ(StoredDword("NextUpgradeCheck"), 7u);
    // The stalled request ends with its rule and goes into the server's log: before the next test
    // on this server counts its requests.
    ASSERT_TRUE(server.SetFaults("[]"));
    EXPECT_TRUE(WaitServing([&] { return server.RequestsInFlight() == 0; }));
}

// Each progress dialog's start of the check: "-noupgrade" starts none, "-upgrade" forces one, and
// otherwise the next-check time decides; an option counts only as a whole argument, so a user name
// or a folder with such a word in it asks for nothing.
TEST_F(UpgradeThreadTest, TheProgressDialogsStartTheCheckWhenDueOrForced) {
    struct Case {
        bool upload;
        std::string arguments;
        bool due;
        bool started;
    };
    const std::string tracking = (temp.path / "1.dat").string();
    const std::string download = "srv.example 443 blk-7 jane";
    // Each option is paired with the due state that would give the opposite result: "-noupgrade"
    // when due, "-upgrade" when not. The last three cases work the same way: if "jane-upgrade",
    // "jane-noupgrade" or "-upgraded" were matched as a part of a word, the result would flip.
    const std::vector<Case> cases = {
        {true, tracking + " -noupgrade", true, false},
        {true, tracking + " -upgrade", false, true},
        {true, tracking, true, true},
        {true, tracking, false, false},
        {false, download + " -noupgrade", true, false},
        {false, download + " -upgrade", false, true},
        {false, download, true, true},
        {false, download, false, false},
        {false, "srv.example 443 blk-7 jane-upgrade", false, false},
        {false, "srv.example 443 blk-7 jane-noupgrade", true, true},
        {false, download + " -upgraded", false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.arguments + (c.due ? " due" : " not due"));
        // Hour 7 is long past and so due; 100 hours from now is not.
        BaseSettings().SetDWORD(kZantroKey, "NextUpgradeCheck", c.due ? 7 : HoursFromNow(100),
                                kHKeyCurrentUser);
        const size_t requests = server.Requests({"/api/v1/halvyn/client/upgrade"}).size();
        std::unique_ptr<SystemTrayDlg> dialog;
        std::function<bool()> started;
        if (c.upload) {
            auto upload = std::make_unique<CUploadDlg>();
            // Set before Create, so that the dialog comes up without starting the transfer itself.
            upload->SetStartUploadThread(false);
            upload->SetApiInfo(c.arguments);
            // The raw pointer stays valid after the move below, which hands over ownership but
            // leaves the object in place. It must not be used after dialog.reset().
            started = [d = upload.get()] { return d->IsUpgradeCheckStarted(); };
            dialog = std::move(upload);
        } else {
            auto downloadDialog = std::make_unique<CDownloadDlg>();
            downloadDialog->SetStartDownloadThread(false);
            downloadDialog->SetApiInfo(c.arguments);
            started = [d = downloadDialog.get()] { return d->IsUpgradeCheckStarted(); };
            dialog = std::move(downloadDialog);
        }
        ASSERT_TRUE(dialog->Create());
        EXPECT_EQ(started(), c.started);
        if (c.started) {
            // The request has to be in the server's log before the dialog is destroyed; closing
            // earlier could cancel the check and the count below would miss it.
            EXPECT_TRUE(WaitServing(
                [&] { return server.Requests({"/api/v1/halvyn/client/upgrade"}).size() > requests; }));
        }
        dialog->DestroyWindow();
        dialog.reset();
        EXPECT_EQ(server.Requests({"/api/v1/halvyn/client/upgrade"}).size(), requests + (c.started ? 1 : 0));
    }
}

TEST_F(UpgradeThreadTest, TheUpgradeDialogShowsTheOfferAndOpensOnlyAnHttpsPage) {
    // Turns off what the fixture turned on, since this test works on the dialog itself and its
    // controls.
    CUpgradeInfo::SetGuided(false);
    for (const std::string url :
         {"https://get.example.test/agent", "http://get.example.test/agent", "javascript:x"}) {
        SCOPED_TRACE(url);
        const size_t before = opened.Opened().size();
        CUpgradeInfo dialog({"first~second", "5.2.0.0", url});
        ASSERT_TRUE(dialog.Create());
        EXPECT_EQ(dialog.GetDlgItemText(CUpgradeInfo::kCurrentVersion), "5.0.0.0");
        EXPECT_EQ(dialog.GetDlgItemText(CUpgradeInfo::kNewVersion), "5.2.0.0");
        EXPECT_EQ(dialog.GetDlgItemText(CUpgradeInfo::kNotes), "first\r\nsecond");
        // The next check has moved by 360 hours as soon as the dialog exists, before a button is
        // clicked.
        EXPECT_EQ(StoredDword("NextUpgradeCheck"), HoursFromNow(360));
        dialog.ClickButton(CUpgradeInfo::kUpgradeNow);
        // The button ends the dialog with OK for all three addresses; whether a page was opened
        // shows in the count alone. rfind with position 0 tests the prefix, so 1 is expected for
        // the https address and 0 for the http and javascript ones.
        EXPECT_EQ(dialog.GetEndResult(), platform::kIdOk);
        EXPECT_EQ(opened.Opened().size(), before + (url.rfind("https://", 0) == 0 ? 1 : 0));
        dialog.DestroyWindow();
    }
}

} // namespace
