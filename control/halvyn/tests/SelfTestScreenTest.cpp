// The self-test screen against the reference server over TLS on port 443 of its loopback address
// (its test page, download and upload, PORTCHECK on UDP 31002) and against peers that fail:
// nothing listens on another address of the test's own, the server answers 404 or keeps quiet,
// tvcp or the agent is missing. Time stands still on the test clock, so every duration reads 0 ms.
#include "control/halvyn/CTestControlView.h"
#include "control/halvyn/tests/ControlTestSupport.h"

#include "DovrelBase/cpp/BaseSettings.h"
#include "DovrelBase/cpp/WindowMessages.h"

#include "platform/core/Clock.h"
#include "platform/core/SystemPaths.h"
#include "platform/gdi/ChildWindow.h"
#include "platform/gdi/PaintSurface.h"
#include "platform/net/tests/NetTestSupport.h"
#include "platform/registry/Registry.h"
#include "platform/ui/Clipboard.h"
#include "ruft/manager/Environment.h"
#include "tools/testsupport/RefServer.h"
#include "tools/testsupport/TestSupport.h"

#include <filesystem>
#include <regex>
#include <set>

namespace {

namespace fs = std::filesystem;
using controltest::Child;
using controltest::Click;
using controltest::HostedControl;

// Puts a backslash before each character that has a meaning in a regular expression, so paths,
// addresses and names can stand inside the patterns ExpectResults matches. "a.b" becomes "a\.b";
// unquoted, its dot would also accept "axb".
std::string Quoted(const std::string& text) {
    return std::regex_replace(text, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)");
}

// Base of the self-test screen's tests. SetUp prepares the search path and the settings; a test
// then builds its page, runs it through RunAll or a click with RunUntilTest, and looks at the
// results, the server's log and the files left behind. Server log and uploads outlast a single
// test, hence the helpers that note or clear the earlier ones.
class SelfTestScreen : public controltest::ControlTest {
protected:
    // The base class goes first, since m_root is used below. Search path and test address must be
    // in place before a test starts a run; a test that wants others replaces them before it
    // creates its page.
    void SetUp() override {
        controltest::ControlTest::SetUp();
        ASSERT_TRUE(m_server.ok()) << "the reference server of the fixture is not running";
        // Drops the fault rules an earlier test may have left on the server, which runs on between
        // tests.
        ASSERT_TRUE(m_server.SetFaults("[]"));
        // A missing PATH gives a null pointer, which a std::string must not be built from.
        m_previousPath = std::getenv("PATH") ? std::getenv("PATH") : "";
        m_bin = m_root + "/bin";
        fs::create_directories(m_bin);
        // The link gives the program the plain name "tvcp", under which a search of PATH can find
        // it.
        fs::create_symlink(TVCP_STANDIN_PATH, m_bin + "/tvcp");
        // The test's own folder stands first, so its tvcp wins over an installed one. The system
        // folders stay for the shell and the tools that scripts call.
        UsePath(m_bin + ":/usr/bin:/bin");
        // Sends the public site test to the reference server as well, so a run needs no outside
        // network. It asks for the same path as the page test, which is why a full run logs two
        // GETs of /selftest/server.
        SetInternetTestUrl(m_url + "/selftest/server?site=public");
    }
    // Undoes SetUp in reverse, with the base class last.
    void TearDown() override {
        m_server.SetFaults("[]");
        UsePath(m_previousPath);
        controltest::ControlTest::TearDown();
    }

    // Changes PATH for this process and then makes the environment forget what it found under the
    // old one. Setting PATH without the second step could leave a run with a program found
    // earlier.
    static void UsePath(const std::string& path) {
        ::setenv("PATH", path.c_str(), 1);
        Tarvo::RuftManager::Environment::ForgetPaths();
    }
    // Writes the address to the machine hive. It is a setting and not a page parameter, so Page
    // has no entry for it.
    static void SetInternetTestUrl(const std::string& url) {
        BaseSettings().SetString(kZantroKey, SelfTestRun::kInternetTestSetting, url, kHKeyLocalMachine);
    }

    // The page of a self-test whose four targets are on `host` (the download asks for `size` bytes).
    static std::map<std::string, std::string> Page(const std::string& host, int size = 100000) {
        // Upload and UDP get the bare host. The run repeats these texts in its comments, such as
        // "Site: <host>" for test 10, so tests compare them with the same string they passed in.
        return {{"SessionDataX", controltest::Session("REQTEST")},
                {"PerovexServerTest", host + "/selftest/server"},
                {"DownloadTest", host + "/selftest/download?size=" + std::to_string(size)},
                {"UploadTest", host},
                {"UDPEnabledTest", host}};
    }

    // The page must be showing the self-test view. The reference belongs to the control and must
    // not be used once the page is gone.
    static CTestControlView& Screen(HostedControl& page) {
        auto* view = dynamic_cast<CTestControlView*>(page.ctrl().GetView());
        EXPECT_NE(view, nullptr);
        return *view;
    }
    // Handles the control's messages until the run has reached test `index` (or ended).
    static void RunUntilTest(HostedControl& page, int index) {
        // The limit is measured on the real clock: the test clock stands still, so a deadline on
        // it would not come.
        const auto deadline = std::chrono::steady_clock::now() + testsupport::kWaitGuard;
        for (;;) {
            // Empty as long as no run has begun, which counts as not there yet.
            const std::optional<SelfTestResults> results = Screen(page).GetResults();
            // The run can pass several tests between two looks, so a later test also satisfies the
            // wait: asking for 9 may return at 11. An ended run returns too, so callers still have
            // to check the results.
            if (results && (results->Ended || results->CurrentTest >= index))
                return;
            // Leaves this helper and not the calling test, which goes on with a failure recorded.
            ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the run did not reach test " << index;
            // The condition is never true, so each pass waits out its slice; the look at the
            // results above decides when to stop.
            platform::WaitHandlingSends([] { return false; }, std::chrono::milliseconds(20),
                                        std::chrono::milliseconds(5));
        }
    }
    // Clicks Start and lets Click wait until the run is over; the calls that pass false as the
    // third argument return at once instead. If there are no results, a default set is returned,
    // so the caller's expectations fail rather than read an empty optional.
    static SelfTestResults RunAll(HostedControl& page) {
        Click(page, CTestControlView::kStartId);
        const std::optional<SelfTestResults> results = Screen(page).GetResults();
        EXPECT_TRUE(results && results->Ended);
        return results.value_or(SelfTestResults{});
    }

    // What one test should have ended with. The status is compared as it is.
    struct Expected {
        int32_t status;
        // It has to match the whole comment: "" asks for an empty one, and literal text goes
        // through Quoted.
        std::string comment; // a regular expression
    };
    // Checks the tests listed in `expected` and ignores the others. The key is the zero-based test
    // number, so 14 is the fifteenth test. It is not checked against the range.
    static void ExpectResults(const SelfTestResults& results, const std::map<int, Expected>& expected) {
        for (const auto& [index, want] : expected) {
            const size_t at = static_cast<size_t>(index);
            EXPECT_EQ(results.TestStatus[at], want.status) << SelfTestRun::kTestNames[at];
            // A full match, so a stray prefix or suffix fails as well. The message shows both
            // texts, since a mismatch in a pattern is hard to see otherwise.
            EXPECT_TRUE(std::regex_match(results.TestComment[at], std::regex(want.comment)))
                << SelfTestRun::kTestNames[at] << ": <" << results.TestComment[at] << "> is not <"
                << want.comment << ">";
        }
    }
    // Requests the server logged since the test began that contain every one of `parts`.
    size_t NewRequests(const std::vector<std::string>& parts) {
        // The log also holds the requests of earlier tests, so the count noted before the run is
        // taken off: 5 before and 7 now gives 2. Without a NoteRequests call for the same parts in
        // the same order, the map yields 0 and the whole log counts.
        const size_t all = m_server.Requests(parts).size();
        return all - m_requestsBefore[parts];
    }
    // Has to be called before the run starts, or the run's own requests are counted as old.
    void NoteRequests(const std::vector<std::string>& parts) {
        m_requestsBefore[parts] = m_server.Requests(parts).size();
    }
    // The self-test uploads the server kept that are not in `before`.
    std::vector<std::string> NewUploads(const std::set<std::string>& before) const {
        // The folder must exist, as the iterator throws otherwise. That holds once the server has
        // kept an upload.
        std::vector<std::string> uploads;
        for (const auto& entry : fs::directory_iterator(m_server.state() + "/selftest"))
            if (!before.count(entry.path().string()))
                uploads.push_back(entry.path().string());
        return uploads;
    }
    // Forgets the server's earlier self-test uploads: a later run may upload under the same name
    // (the test clock starts at the same tick in every test) and would not show as new.
    std::set<std::string> Uploads() const {
        // Empties the folder rather than listing it. After this, each file found there comes from
        // the test's own run.
        const std::string folder = m_server.state() + "/selftest";
        // Takes the error of a removal, which would otherwise be thrown and end the test.
        std::error_code ignored;
        if (fs::exists(folder))
            for (const auto& entry : fs::directory_iterator(folder))
                fs::remove(entry.path(), ignored);
        // Nothing is left to tell apart from new uploads, so the set handed to NewUploads is
        // empty.
        return {};
    }

    // What is left of the run's work files in the temporary folder.
    std::vector<std::string> WorkFilesLeft() const {
        std::vector<std::string> left;
        for (const auto& entry : fs::directory_iterator(m_temp)) {
            const std::string name = entry.path().filename().string();
            // rfind with position 0 tests for a prefix: "selftest.x" and "test1" count as work
            // files, "mytest" does not.
            if (name.rfind("selftest.", 0) == 0 || name.rfind("test", 0) == 0 || name == "tvcp.txt")
                left.push_back(name);
        }
        return left;
    }

    // Replaces the clock for the whole test. Time moves when a test advances it, as the one with
    // the late tvcp does.
    platform::ScopedTestClock m_clock;
    testsupport::RefServer m_server{SELFTEST_REFSERVER_STATE};
    // Initialised from m_server, so it must stay declared after it.
    const std::string m_url = m_server.url();
    testsupport::LoopbackAddress m_nobody; // nothing listens there
    std::string m_previousPath;
    std::string m_bin;
    // Log counts from before the run, keyed by the list of texts that was searched for.
    std::map<std::vector<std::string>, size_t> m_requestsBefore;
};

TEST_F(SelfTestScreen, AllFifteenTestsPassAgainstTheServer) {
    const std::string login = platform::LoginName();
    // Request log lines: "TIME METHOD PATH STATUS BYTES-IN BYTES-OUT KIND".
    const std::map<std::vector<std::string>, size_t> requests = {
        {{"GET /selftest/server 200 "}, 2},
        {{"GET /selftest/download 200 0 100000 "}, 1},
        {{"PUT /upl/test/" + login + "/", " 200 100000 "}, 1},
        {{"UDP PORTCHECK 200 9 9 "}, 1}};
    // Log counts and old uploads are dealt with before the page exists, so whatever comes later
    // belongs to this run.
    for (const auto& [request, count] : requests)
        NoteRequests(request);
    const std::set<std::string> uploadsBefore = Uploads();

    HostedControl page(Page(m_url));
    const SelfTestResults results = RunAll(page);
    // The 100000 bytes asked for in Page come back in two places: test 9 downloads them and test
    // 11 compresses what was downloaded. The patterns accept durations and rates of any size, so
    // they do not depend on the clock standing still.
    ExpectResults(results, {
                               {0, {kTestPassed, "5\\.0\\.0\\.0"}},
                               {1, {kTestPassed, "\\d\\d-\\d\\d-\\d{4} at \\d\\d:\\d\\d:\\d\\d"}},
                               {2, {kTestPassed, "Username: " + Quoted(login)}},
                               {3, {kTestPassed, Quoted(BaseSettings().GetOSVersion())}},
                               {4, {kTestPassed, "Direct Connection"}},
                               {5, {kTestPassed, "Not Applicable"}},
                               {6, {kTestPassed, "Temp Dir: " + Quoted(m_temp)}},
                               {7, {kTestPassed, "Request took \\d+ ms"}},
                               {8, {kTestPassed, "Request took \\d+ ms"}},
                               {9, {kTestPassed, "\\d+\\.\\d KBps \\(100000 bytes in \\d+ ms\\)"}},
                               {10, {kTestPassed, "\\d+\\.\\d KBps / Site: " + Quoted(m_url)}},
                               {11, {kTestPassed, "Compressed 100000 bytes in \\d+ ms"}},
                               {12, {kTestPassed, "Process ID: \\d+"}},
                               {13, {kTestPassed, "UDP to <" + Quoted(m_url) + "> is accessible"}},
                               {14, {kTestPassed, "3\\.4\\.81668"}},
                           });

    // What the server saw: the public site and its test page (both served by it here), the download,
    // the upload of what was downloaded and the PORTCHECK.
    for (const auto& [request, count] : requests)
        EXPECT_EQ(NewRequests(request), count) << request[0];
    // Builds the expected content of the download: the byte values 0 to 255 over and over. With
    // zero bytes and line ends among them, a transfer that treated the data as text would show.
    std::string pattern;
    for (int i = 0; i < 256; ++i)
        pattern += static_cast<char>(i);
    std::string downloaded;
    while (downloaded.size() < 100000)
        downloaded += pattern;
    // The loop adds whole blocks of 256 and overshoots: 391 blocks are 100096 bytes, of which the
    // last 96 are cut off.
    downloaded.resize(100000);
    const std::vector<std::string> uploads = NewUploads(uploadsBefore);
    // Stops the test here if the count is wrong, because uploads[0] is read next.
    ASSERT_EQ(uploads.size(), 1u);
    EXPECT_NE(uploads[0].find("/" + login + "-"), std::string::npos);
    // Compared inside EXPECT_TRUE so that a mismatch does not print two strings of 100000 raw
    // bytes.
    EXPECT_TRUE(testsupport::ReadText(uploads[0]) == downloaded);

    // The agent was started to see that it can run, and nothing of the run is left behind.
    EXPECT_EQ(AgentArguments(), std::vector<std::string>{"-test"});
    EXPECT_TRUE(WorkFilesLeft().empty());

    // The run ended: the cancel button reads "Close", the copy button shows; "Close" leads back to
    // the menu.
    CTestControlView& screen = Screen(page);
    EXPECT_EQ(screen.ScreenState, CTestControlView::kStateResults);
    EXPECT_EQ(screen.CancelButton.GetWindowText(), "Close");
    EXPECT_TRUE(screen.CopyButton.IsWindowVisible());
    // The texts record what was drawn last. The row looked for is the name of the fifteenth test,
    // so the table was drawn down to its end. Position and flags are part of the text, so a change
    // of layout has to be followed here.
    const std::vector<std::string> frame = page.LastFrame();
    EXPECT_NE(std::find(frame.begin(), frame.end(),
                        "DrawText (10,235)-(150,250) 0x00000120 'Bandwidth Optimization'"),
              frame.end());
    // The copy button puts the table's text on the clipboard.
    Click(page, CTestControlView::kCopyId);
    // The results were copied when the run had ended, so they still describe the table on the
    // screen.
    EXPECT_EQ(platform::GetClipboardText(), CTestControlView::FormatResults(results));
    // The same button and id that cancel a run close the results once the run is over.
    Click(page, CTestControlView::kCancelTestId);
    EXPECT_EQ(screen.ScreenState, CTestControlView::kStateMenu);
    EXPECT_TRUE(screen.StartButton.IsWindowVisible());
    // The button's window is gone and not just hidden.
    EXPECT_EQ(screen.CancelButton.GetSafeHwnd(), 0);
}

// Each failure is arranged through a different route, so that one run shows them side by side and
// the tests after a failed one still report.
TEST_F(SelfTestScreen, PeersThatFailAreReportedAndTheRunGoesOn) {
    // Nothing listens on the test's other address; the server answers 404 for an unknown page; no tvcp and no
    // registered agent.
    SetInternetTestUrl("https://" + m_nobody.str() + "/");
    // Leaves out m_bin, so the search for tvcp finds nothing and test 14 reports it as not
    // installed, which counts as passed.
    UsePath("/usr/bin:/bin");
    // Clearing: a key that is not there is just as good.
    (void)platform::RegDeleteTree(platform::RegRoot::ClassesRoot, "CLSID");
    // Download, upload and UDP go to the address where nobody listens. The page test alone is sent
    // back to the live server below, to get an HTTP error instead of a refused connection.
    auto page_params = Page("https://" + m_nobody.str());
    page_params["PerovexServerTest"] = m_url + "/selftest/missing";
    HostedControl page(page_params);
    const SelfTestResults results = RunAll(page);
    // The low half of 0x8004274D is 0x274D, or 10061, Winsock's code for a refused connection. As
    // the download brought nothing, test 11 compresses 0 bytes and still passes. A closed UDP port
    // is reported in the comment and is no failure either.
    ExpectResults(
        results,
        {
            {6, {kTestPassed, "Temp Dir: " + Quoted(m_temp)}},
            {7, {kTestFailed, "Connection Error \\(0x8004274D @ \\d+ ms\\): Connection refused"}},
            {8, {kTestFailed, "HTTP Error Code: 404 \\(\\d+ ms\\) - LE: 0x[0-9A-F]+"}},
            {9, {kTestFailed, "Connection Error \\(0x8004274D @ \\d+ ms\\): Connection refused"}},
            {10,
             {kTestFailed, "Connection Error \\([^()]*refused[^()]* @ \\d+ ms\\) / Site: " +
                               Quoted("https://" + m_nobody.str())}},
            {11, {kTestPassed, "Compressed 0 bytes in \\d+ ms"}},
            {12, {kTestFailed, "Error code: 2"}},
            {13, {kTestPassed, "UDP to <" + Quoted("https://" + m_nobody.str()) + "> is NOT accessible"}},
            {14, {kTestPassed, "OPTIMIZATION not installed"}},
        });
    EXPECT_TRUE(WorkFilesLeft().empty());
    EXPECT_TRUE(Screen(page).CopyButton.IsWindowVisible());
}

TEST_F(SelfTestScreen, ASilentUdpPortIsNotAccessibleAndStillPasses) {
    ASSERT_TRUE(m_server.SetFaults(R"([{"kind": "portcheck", "action": "refuse", "times": 0}])"));
    HostedControl page(Page(m_url, 1000));
    const SelfTestResults results = RunAll(page);
    // Test 14 is checked too, to show that the run went on after the port gave no answer.
    ExpectResults(results, {{13, {kTestPassed, "UDP to <" + Quoted(m_url) + "> is NOT accessible"}},
                            {14, {kTestPassed, "3\\.4\\.81668"}}});
}

TEST_F(SelfTestScreen, ATvcpThatAnswersLateStillGivesItsVersion) {
    // On a busy machine tvcp answers seconds after its start: this one waits for a gate that the
    // test opens only after the run's clock has moved on by a minute.
    const std::string started = m_root + "/tvcp-started";
    const std::string gate = m_root + "/tvcp-gate";
    // Removes the link, not the program behind it. Writing to the name with the link still there
    // would overwrite the program itself.
    fs::remove(m_bin + "/tvcp");
    // The script creates the marker file, polls for the gate and then hands over to the real
    // program with the same arguments. Because of exec the program takes the shell's place under
    // the same process ID and output, so its answer reaches the run directly.
    testsupport::WriteText(m_bin + "/tvcp", "#!/bin/sh\n: > '" + started + "'\nwhile [ ! -e '" + gate +
                                                "' ]; do sleep 0.05; done\nexec '" + TVCP_STANDIN_PATH +
                                                "' \"$@\"\n");
    // The written text file needs the right to be executed, or the run could not start it.
    fs::permissions(m_bin + "/tvcp", fs::perms::owner_all);
    // Waits until the script has started, then lets it go on. The stop request from the thread's
    // destructor ends the wait if tvcp is never started, so the test fails instead of hanging. It
    // is declared before the page and thus outlives it.
    std::jthread opener([&](std::stop_token stop) {
        while (!stop.stop_requested() && !fs::exists(started))
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        // The clock has to move before the gate opens; the other way round, tvcp could answer
        // before the minute had passed.
        m_clock.clock().Advance(std::chrono::seconds(60));
        testsupport::WriteText(gate, "");
    });
    HostedControl page(Page(m_url, 1000));
    const SelfTestResults results = RunAll(page);
    ExpectResults(results, {{14, {kTestPassed, "3\\.4\\.81668"}}});
    EXPECT_TRUE(WorkFilesLeft().empty());
}

// The server holds the download for an hour: that the run ends at all shows the cancel.
TEST_F(SelfTestScreen, ACancelDuringTheDownloadSkipsTheRestAndReloadsTheMenu) {
    // The download has to be pending when the cancel comes, and it must not be able to finish by
    // itself.
    ASSERT_TRUE(m_server.SetFaults(R"([{"kind": "selftest-download", "action": "stall", "seconds": 3600}])"));
    NoteRequests({"PUT", "/upl/test/"});
    HostedControl page(Page(m_url));
    // Does not wait for the run, which would otherwise stay in the held download.
    Click(page, CTestControlView::kStartId, false);
    RunUntilTest(page, 9);
    CTestControlView& screen = Screen(page);
    Click(page, CTestControlView::kCancelTestId, false);
    // This label stands between the click and the end of the run, so it is read before Settle lets
    // the run finish.
    EXPECT_EQ(screen.CancelButton.GetWindowText(), "Cancelling...");
    controltest::Settle();

    // The results stay readable after the screen has gone back to the menu.
    const SelfTestResults results = *screen.GetResults();
    EXPECT_TRUE(results.Cancelled);
    // Test 8 ended before the cancel and keeps its result. The download and the skipped tests read
    // Testing and not Pending; test 10 shows its site but no rate, as nothing was sent.
    ExpectResults(results, {{8, {kTestPassed, "Request took \\d+ ms"}},
                            {9, {kTestTesting, ".*"}},
                            {10, {kTestTesting, "Site: " + Quoted(m_url)}},
                            {11, {kTestTesting, ""}},
                            {14, {kTestTesting, ""}}});
    // Back at the menu, without the copy button; nothing was uploaded.
    EXPECT_EQ(screen.GetResult(), "ReloadMe");
    EXPECT_EQ(screen.ScreenState, CTestControlView::kStateMenu);
    EXPECT_TRUE(screen.StartButton.IsWindowVisible());
    EXPECT_EQ(screen.CopyButton.GetSafeHwnd(), 0);
    EXPECT_EQ(NewRequests({"PUT", "/upl/test/"}), 0u);
    EXPECT_FALSE(fs::exists(m_lib + "/pellum-args.txt"));
    EXPECT_TRUE(WorkFilesLeft().empty());
}

TEST_F(SelfTestScreen, OnePagesCancelLeavesAnotherPagesRunAlone) {
    // Two runs in one process share the socket kit's lock, whose wait is bounded on the clock: a
    // clock that runs lets the other run's brief hold of it pass, as real time does.
    platform::ScopedTestClock clock(20.0);
    // Both downloads wait three seconds at the server; the first page cancels meanwhile.
    ASSERT_TRUE(m_server.SetFaults(
        R"([{"kind": "selftest-download", "action": "stall", "seconds": 3, "times": 2}])"));
    HostedControl first(Page(m_url, 1000));
    HostedControl second(Page(m_url, 1000));
    // Neither click waits, so both runs are under way at once. Both must have reached the download
    // before the first is cancelled, or the cancel would not fall into the shared phase.
    Click(first, CTestControlView::kStartId, false);
    Click(second, CTestControlView::kStartId, false);
    RunUntilTest(first, 9);
    RunUntilTest(second, 9);
    // Waits for the first page to settle, so its results are final when they are read.
    Click(first, CTestControlView::kCancelTestId);
    EXPECT_TRUE(Screen(first).GetResults()->Cancelled);
    // The other page's download and upload go on to their ends.
    RunUntilTest(second, 11);
    // Reaching test 11 means that tests 9 and 10 are over and have their final comments.
    const SelfTestResults other = *Screen(second).GetResults();
    EXPECT_FALSE(other.Cancelled);
    ExpectResults(other, {{9, {kTestPassed, "\\d+\\.\\d KBps \\(1000 bytes in \\d+ ms\\)"}},
                          {10, {kTestPassed, "\\d+\\.\\d KBps / Site: " + Quoted(m_url)}}});
}

// The server holds the download for an hour: that the close ends at all shows the run ended.
TEST_F(SelfTestScreen, ClosingThePageMidTestEndsTheRun) {
    ASSERT_TRUE(m_server.SetFaults(R"([{"kind": "selftest-download", "action": "stall", "seconds": 3600}])"));
    // Held by pointer so the test can destroy the page at a chosen moment, in the middle of the
    // download.
    auto page = std::make_unique<HostedControl>(Page(m_url));
    Click(*page, CTestControlView::kStartId, false);
    RunUntilTest(*page, 9);
    // Must return although the server still holds its answer. The work files are looked for
    // afterwards, when the run can no longer create any.
    page.reset();
    EXPECT_TRUE(WorkFilesLeft().empty());
}

TEST_F(SelfTestScreen, ProgressAndFailureReportsWriteTheCommentOfTheTestUnderWay) {
    HostedControl page(Page(m_url, 1000));
    RunAll(page);
    // A message sent to the control's window and the comment it should leave. For a transfer
    // update, lParam 0 means connected, a positive value is the number of bytes so far and -1 is a
    // failed attempt.
    struct Case {
        uint32_t message;
        platform::LPARAM lParam;
        std::string comment;
    };
    // After the run the test under way is the last one; the connection's last request (the upload)
    // went well at its first attempt of two.
    const Case cases[] = {
        {MSG_TRANSFER_UPDATE, 0, "Connected\\.\\.\\.\\d+ ms"},
        {MSG_TRANSFER_UPDATE, 250000, "\\d+\\.\\d KBps \\(250000 bytes in \\d+ ms\\)"},
        {MSG_TRANSFER_UPDATE, -1, "Error \\(Return Code: 200/0x0\\) - 3 more tries"},
        {MSG_POST_ERROR, 0, "Error \\(Return Codes: 200/0x0\\) - 3 more tries"},
    };
    for (const Case& c : cases) {
        // SendMessage returns after the control has handled the message. Each case overwrites the
        // comment of the one before, so it has to be checked inside the loop.
        platform::SendMessage(page.window(), c.message, 0, c.lParam);
        const std::string comment = Screen(page).GetResults()->TestComment[kSelfTestCount - 1];
        EXPECT_TRUE(std::regex_match(comment, std::regex(c.comment))) << comment;
    }
}

// ---- Log bundle ------------------------------------------------------------------------------------

class SelfTestLogBundle : public SelfTestScreen {
protected:
    // Moves the desktop into the test's own folder, so a bundle left there does not land on the
    // real one. It needs m_root and so follows the base class.
    void SetUp() override {
        SelfTestScreen::SetUp();
        ::setenv("XDG_DESKTOP_DIR", (m_root + "/Desktop").c_str(), 1);
    }
    void TearDown() override {
        ::unsetenv("XDG_DESKTOP_DIR");
        SelfTestScreen::TearDown();
    }
    // The bundles the server inflated (its ".txt" files) that are not in `before`.
    std::vector<std::string> NewBundles(const std::set<std::string>& before) const {
        // The folder may be missing as long as no bundle has arrived; the list is then empty.
        std::vector<std::string> bundles;
        if (fs::exists(m_server.state() + "/logs"))
            for (const auto& entry : fs::directory_iterator(m_server.state() + "/logs"))
                if (entry.path().extension() == ".txt" && !before.count(entry.path().string()))
                    bundles.push_back(entry.path().string());
        return bundles;
    }
    // Number of frames drawn so far, or -1 if the window has no recording surface. With -1 before
    // and after a message, the comparison reads as not redrawn.
    static int Frames(HostedControl& page) {
        auto surface =
            std::dynamic_pointer_cast<platform::RecordingSurface>(platform::GetWindowSurface(page.window()));
        return surface ? surface->FrameCount() : -1;
    }
};

TEST_F(SelfTestLogBundle, SendLogsSendsTheControlsLogsAndShowsTheMenuAgain) {
    // The upload path holds the tick count, which hardly moves on the test clock: earlier bundles of
    // the same path are cleared first.
    for (const std::string& old : NewBundles({}))
        fs::remove(old);
    HostedControl page(Page(m_url));
    Click(page, CTestControlView::kSendLogsId);
    CTestControlView& screen = Screen(page);
    EXPECT_TRUE(page.boxes.Boxes().empty());
    EXPECT_EQ(screen.ScreenState, CTestControlView::kStateMenu);
    EXPECT_TRUE(screen.SendLogsButton.IsWindowVisible());
    // Without an Access text the bundle goes to the upload test's server, under the login name.
    EXPECT_EQ(screen.LogTransfer->StreamAccessUrl, m_url);
    EXPECT_EQ(screen.LogTransfer->RemoteName, platform::LoginName());
    const std::vector<std::string> bundles = NewBundles({});
    // The server writes a ".txt" once it has inflated a bundle, so finding one also shows that the
    // compressed data was readable.
    ASSERT_EQ(bundles.size(), 1u);
    EXPECT_EQ(fs::path(bundles[0]).filename().string().rfind(platform::LoginName() + "-", 0), 0u);
    const std::string bundle = testsupport::ReadText(bundles[0]);
    EXPECT_NE(bundle.find(" LOG FILE ENTRY - HalvynControl\r\n"), std::string::npos);
    EXPECT_NE(bundle.find("Starting ActiveX Control v5.0.0.0"), std::string::npos);
    // The page's access code stays out of it.
    EXPECT_EQ(bundle.find("C0DE42"), std::string::npos);
    // A copy is left on the desktop when sending fails, as the next test shows, and not after a
    // success.
    EXPECT_FALSE(fs::exists(m_root + "/Desktop/PerovexLogBundle.vrk"));
}

TEST_F(SelfTestLogBundle, AFailedSendSaysWhyAndWhereTheBundleWasLeft) {
    // The server answers the upload of the logs with status 503, so the bundle is created but
    // cannot be delivered.
    ASSERT_TRUE(m_server.SetFaults(R"([{"kind": "logs", "times": 0, "action": "status", "status": 503}])"));
    HostedControl page(Page(m_url));
    Click(page, CTestControlView::kSendLogsId);
    const auto boxes = page.boxes.Boxes();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].caption, "Error Sending Bundle");
    // The wording is fixed except for the error itself. ".*" does not cross a line break, so the
    // error data has to fit on its own line.
    EXPECT_TRUE(std::regex_match(
        boxes[0].text,
        std::regex("Error sending data to Perovex!\n\nError Data: Transfer Error .* / Site: "
                   "<" +
                   Quoted(m_url) +
                   ">"
                   "\n\nThe log file bundle has been named 'PerovexLogBundle\\.vrk' has been placed on your "
                   "computer's desktop, please email the file to support@perovex\\.com")))
        << boxes[0].text;
    EXPECT_EQ(Screen(page).ScreenState, CTestControlView::kStateMenu);
    EXPECT_TRUE(fs::exists(m_root + "/Desktop/PerovexLogBundle.vrk"));
}

TEST_F(SelfTestLogBundle, ProgressRedrawsOnlyAtTensOfPercentAndEndsAtTheMenu) {
    HostedControl page(Page(m_url));
    CTestControlView& screen = Screen(page);
    // Sets the state by hand. No transfer is started, so the messages below are the only thing
    // that drives the screen.
    screen.ScreenState = CTestControlView::kStateLogBundle;
    struct Case {
        platform::WPARAM wParam;
        platform::LPARAM lParam;
        std::string statusLine;
        bool redrawn;
        int32_t state;
    };
    // With lParam 100, wParam is a percentage, and just multiples of ten are shown: 1 and 45 leave
    // "0%" standing without a redraw, 50 changes the text and redraws. 103 and 104 announce the
    // next phases. 105 ends the transfer: the screen returns to the menu while the status line
    // keeps its last text.
    const Case cases[] = {
        {0, 100, "Creating bundle...0% complete...", true, CTestControlView::kStateLogBundle},
        {1, 100, "Creating bundle...0% complete...", false, CTestControlView::kStateLogBundle},
        {45, 100, "Creating bundle...0% complete...", false, CTestControlView::kStateLogBundle},
        {50, 100, "Creating bundle...50% complete...", true, CTestControlView::kStateLogBundle},
        {103, 103, "Compressing Bundle...", true, CTestControlView::kStateLogBundle},
        {104, 104, "Transferring Bundle...", true, CTestControlView::kStateLogBundle},
        {0, 105, "Transferring Bundle...", true, CTestControlView::kStateMenu},
    };
    for (const Case& c : cases) {
        // Taken anew before each message, so a redraw counts for the message that caused it.
        const int frames = Frames(page);
        platform::SendMessage(page.window(), MSGB_LOG_TRANSFER_STATUS, c.wParam, c.lParam);
        EXPECT_EQ(screen.StatusLine, c.statusLine) << c.wParam << "/" << c.lParam;
        EXPECT_EQ(Frames(page) > frames, c.redrawn) << c.wParam << "/" << c.lParam;
        EXPECT_EQ(screen.ScreenState, c.state) << c.wParam << "/" << c.lParam;
    }
    EXPECT_TRUE(page.boxes.Boxes().empty());
    // The end report above brought no message box. lParam 101 stands for a bundle that could not
    // be created and brings exactly one.
    platform::SendMessage(page.window(), MSGB_LOG_TRANSFER_STATUS, 0, 101);
    const auto boxes = page.boxes.Boxes();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].caption, "Error Creating Bundle");
    EXPECT_EQ(boxes[0].text, "Error creating log bundle, please contact support via support@perovex.com");
}

// ---- Proxy settings --------------------------------------------------------------------------------

TEST(SelfTestProxyText, OnlyAHostAndPortOrNoneReachTheSettings) {
    // Accepted are a host with a port from 1 to 65535, the word NOPROXY and an empty text; an IPv6
    // address goes in brackets. The text has to fit as a whole: "proxy:3128\nInjected=1" is
    // refused although it begins with a valid pair.
    const std::pair<const char*, bool> cases[] = {
        {"proxy.example.org:3128", true},
        {"127.0.0.1:8080", true},
        {"[::1]:3128", true},
        {"my_proxy-2:65535", true},
        {"NOPROXY", true},
        {"", true},
        {"proxy.example.org", false},
        {"proxy.example.org:", false},
        {":3128", false},
        {"proxy:0", false},
        {"proxy:65536", false},
        {"proxy:31a8", false},
        {"http://proxy:3128", false},
        {"proxy 1:3128", false},
        {"proxy:3128\nInjected=1", false},
        {"PROXY proxy:3128", false},
    };
    for (const auto& [text, valid] : cases)
        EXPECT_EQ(CTestControlView::IsValidProxyText(text), valid) << text;
}

TEST_F(SelfTestScreen, TheProxyEditorRefusesAnythingButAProxyAndSavesForBothHives) {
    HostedControl page(Page(m_url, 1000));
    CTestControlView& screen = Screen(page);
    BaseSettings settings;
    // Reads straight from one hive. The default "-" tells a value that was never written from one
    // stored as empty.
    auto stored = [&settings](const char* root) {
        return settings.ReadString(kZantroKey, "ProxyServer", "-", root);
    };
    Click(page, CTestControlView::kProxyId);
    EXPECT_EQ(screen.ScreenState, CTestControlView::kStateProxy);
    // The editor takes the place of the menu, whose start button no longer exists.
    EXPECT_EQ(Child(page, CTestControlView::kStartId), nullptr);
    ASSERT_NE(Child(page, CTestControlView::kProxyEditId), nullptr);
    EXPECT_EQ(screen.ProxyEdit.GetWindowText(), "");
    EXPECT_TRUE(screen.ProxyEdit.HasFocus());

    // A line break and a missing port, put in by code as typing might not produce it.
    screen.ProxyEdit.SetWindowText("proxy.example.org\r\nX=1");
    Click(page, CTestControlView::kSaveProxyId);
    // One box with the reason, the editor stays open, and neither hive has been written to.
    ASSERT_EQ(page.boxes.Boxes().size(), 1u);
    EXPECT_EQ(page.boxes.Boxes()[0].caption, "Proxy Settings");
    EXPECT_EQ(screen.ScreenState, CTestControlView::kStateProxy);
    EXPECT_EQ(stored(kHKeyLocalMachine), "-");
    EXPECT_EQ(stored(kHKeyCurrentUser), "-");

    // Cancel leaves the settings as they were.
    screen.ProxyEdit.SetWindowText("proxy.example.org:3128");
    Click(page, CTestControlView::kCancelProxyId);
    EXPECT_EQ(screen.ScreenState, CTestControlView::kStateMenu);
    EXPECT_EQ(stored(kHKeyLocalMachine), "-");

    Click(page, CTestControlView::kProxyId);
    // Spaces around the text are cut off before it is checked and stored, whereas a space inside
    // it is refused.
    screen.ProxyEdit.SetWindowText(" proxy.example.org:3128 ");
    Click(page, CTestControlView::kSaveProxyId);
    EXPECT_EQ(screen.ScreenState, CTestControlView::kStateMenu);
    EXPECT_EQ(stored(kHKeyLocalMachine), "proxy.example.org:3128");
    EXPECT_EQ(stored(kHKeyCurrentUser), "proxy.example.org:3128");
    EXPECT_EQ(screen.proxyHost, "proxy.example.org:3128");

    // "NOPROXY" forces a direct connection: the run says so and the log bundle gets no proxy.
    Click(page, CTestControlView::kProxyId);
    // Opening the editor again shows the stored value.
    EXPECT_EQ(screen.ProxyEdit.GetWindowText(), "proxy.example.org:3128");
    screen.ProxyEdit.SetWindowText("NOPROXY");
    Click(page, CTestControlView::kSaveProxyId);
    EXPECT_EQ(stored(kHKeyCurrentUser), "NOPROXY");
    const SelfTestResults results = RunAll(page);
    ExpectResults(results,
                  {{4, {kTestPassed, "Direct Connection"}}, {8, {kTestPassed, "Request took \\d+ ms"}}});
    // The results have to be closed first, since the button that sends the logs belongs to the
    // menu.
    Click(page, CTestControlView::kCancelTestId);
    Click(page, CTestControlView::kSendLogsId);
    // NOPROXY is turned into an empty host here; passed on as it is, it would be taken for a
    // proxy's name.
    EXPECT_EQ(screen.LogTransfer->ProxyHost, "");
}

TEST_F(SelfTestScreen, ARunThroughAProxyTunnelsToTheServer) {
    // Picks a port that is free now, so the proxy does not collide with other programs on the
    // machine.
    const int port = nettest::FreeTcpPort();
    const std::string config = m_root + "/tinyproxy.conf";
    // Accepts clients from the loopback address and allows tunnels to port 443, where the
    // reference server listens. The log goes to the test's folder and is counted below.
    testsupport::WriteText(config, "Port " + std::to_string(port) +
                                       "\nListen 127.0.0.1\nTimeout 30\nMaxClients 10\nAllow 127.0.0.1\n"
                                       "ConnectPort 443\nLogFile \"" +
                                       m_root + "/tinyproxy.log\"\nLogLevel Info\n");
    // Declared before the page, so the proxy is still there while the page is taken down.
    nettest::ChildProcess proxy;
    // "-d" keeps tinyproxy in the foreground; in the background it would detach from the process
    // started here.
    ASSERT_TRUE(proxy.Start({"tinyproxy", "-d", "-c", config}, m_root + "/tinyproxy.out"));
    // The process exists before it listens. A run started too early would find its proxy refusing
    // connections.
    ASSERT_TRUE(nettest::WaitForTcpPort("127.0.0.1", port));
    const std::string proxyText = "127.0.0.1:" + std::to_string(port);
    // Stored before the page is created, so the run finds the proxy in the settings.
    BaseSettings().SetMachineProxyServer(proxyText);

    HostedControl page(Page(m_url, 1000));
    const SelfTestResults results = RunAll(page);
    ExpectResults(results, {{4, {kTestPassed, Quoted(proxyText)}},
                            {7, {kTestPassed, "Request took \\d+ ms"}},
                            {8, {kTestPassed, "Request took \\d+ ms"}},
                            {9, {kTestPassed, "\\d+\\.\\d KBps \\(1000 bytes in \\d+ ms\\)"}},
                            {10, {kTestPassed, "\\d+\\.\\d KBps / Site: " + Quoted(m_url)}}});
    const std::string log = testsupport::ReadText(m_root + "/tinyproxy.log");
    size_t tunnels = 0;
    const std::string connect = "CONNECT " + m_server.host() + ":443";
    // Counts the log lines' mentions of a tunnel to the server; searching on from at + 1 keeps it
    // from finding the same one again.
    for (size_t at = log.find(connect); at != std::string::npos; at = log.find(connect, at + 1))
        ++tunnels;
    // At least one each for the public site, the test page, the download and the upload. It is a
    // lower bound, as the log may name a tunnel more than once.
    EXPECT_GE(tunnels, 4u) << log;
}

TEST(SelfTestRunReports, ARateOverNoTimeCountsOneMillisecond) {
    platform::ScopedTestClock clock;
    // The run is not started, so the test under way is the first and the reports land in comment
    // 0.
    SelfTestRun run(SelfTestSetup{});
    run.ReportProgress(250000);
    // The time passed is 0 ms and is counted as 1 to avoid dividing by zero: 250000 bytes in 1 ms
    // are 250000.0 KBps, with 1000 bytes to the KB. The text still shows the 0 ms measured.
    EXPECT_EQ(run.Results().TestComment[0], "250000.0 KBps (250000 bytes in 0 ms)");
    run.ReportProgress(0);
    EXPECT_EQ(run.Results().TestComment[0], "Connected...0 ms");
    // A connection without a limit of attempts.
    run.ReportPostError();
    // Without a limit there is no count of remaining tries, so the text ends after the codes.
    EXPECT_EQ(run.Results().TestComment[0], "Error (Return Codes: 0/0x0)");
}

TEST(SelfTestResultsText, CopiedTextLayout) {
    // Filled by hand with one test for each status that is set; the rest keep their defaults.
    SelfTestResults results;
    results.RuntimeMs = 1234;
    results.TestStatus[0] = kTestPassed;
    results.TestComment[0] = "5.0.0.0";
    results.TestStatus[1] = kTestTesting;
    results.TestStatus[2] = kTestFailed;
    results.TestComment[2] = "Error code: 2";
    const std::string text = CTestControlView::FormatResults(results);
    // Numbers start at 1 and are padded to two places, so "# 1" and "#15" line up. Lines end in CR
    // LF, and a blank line closes each test, even where the comment is empty.
    const std::string first = "Runtime: 1234 ms\r\n\r\n"
                              "Test # 1 : Name   : Control Version\r\n"
                              "         - Status : Passed\r\n"
                              "         - Comment: 5.0.0.0\r\n\r\n"
                              "Test # 2 : Name   : Test Start Time\r\n"
                              "         - Status : Testing\r\n"
                              "         - Comment: \r\n\r\n"
                              "Test # 3 : Name   : Username\r\n"
                              "         - Status : FAILED\r\n"
                              "         - Comment: Error code: 2\r\n\r\n";
    EXPECT_EQ(text.substr(0, first.size()), first);
    // The last test was not touched and therefore reads Pending. Checking the end as well as the
    // beginning shows that the list runs to the fifteenth test with nothing after it.
    const std::string last = "Test #15 : Name   : Bandwidth Optimization\r\n"
                             "         - Status : Pending\r\n"
                             "         - Comment: \r\n\r\n";
    EXPECT_EQ(text.substr(text.size() - last.size()), last);
}

} // namespace
