// The download thread: the server address it accepts, the command-line parts it cuts, and whole
// runs against the reference server with a window of this thread standing in for the dialog.
#include "app/DownloadThread.h"

#include "AppTestSupport.h"
#include "DovrelBase/cpp/BaseSettings.h"
#include "DovrelBase/cpp/ErrorCodeException.h"
#include "DovrelBase/cpp/WindowMessages.h"
#include "app/VrkDownloadStruct.h"
#include "platform/core/Clock.h"
#include "platform/core/SystemPaths.h"
#include "platform/ui/MessageBox.h"
#include "ruft/RuftError.h"
#include "tools/testsupport/RecordingWindow.h"
#include "transfer/download/tests/DownloadTestSupport.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <stdexcept>
#include <thread>

namespace {

using platform::HWND;

using testsupport::RecordingWindow;
using Sent = RecordingWindow::Message;

// Runs the thread procedure on a thread of its own while this thread handles its messages.
uint32_t RunThread(VrkDownloadStruct* record) {
    // The worker writes `result` before it sets `done`, so once the wait has seen `done` true the
    // plain `result` can be read here without a lock.
    std::atomic<bool> done{false};
    uint32_t result = 99;
    // Read here and not in the lambda, where the call would name the worker and the wake would go
    // to the wrong thread.
    const uint32_t self = platform::CurrentThreadId();
    std::jthread worker([&] {
        result = DownloadThread::Execute(record);
        // Set before the wake: the woken wait tests this flag again, and would go on waiting if it
        // still found it false.
        done = true;
        platform::WakeThread(self);
    });
    // A bare join here would leave the messages sent to this thread's window unanswered, and a
    // worker waiting for such an answer would never end.
    platform::WaitHandlingSends([&] { return done.load(); });
    // The wait can end while the worker is still inside WakeThread, since `done` turns true before
    // that call.
    worker.join();
    return result;
}

bool IsSysCommand(const Sent& s, uint32_t command) {
    return s.message == WM_SYSCOMMAND && s.wParam == command;
}

} // namespace

// Port 443 gives an https address without the port, whatever the permission says. Another port
// gives http with the port written out, and only with `allowNonHttps`. A refused host or port
// gives an empty string, so a path, a user name, a space, a port inside the host or an unclosed
// bracket must each end that way.
TEST(DownloadThreadAddress, OnlyPlainHostsMakeAnAddressAndOtherPortsNeedPermission) {
    struct Case {
        std::string host;
        int32_t port;
        bool allowNonHttps;
        std::string url;
    };
    const std::vector<Case> cases = {
        {"example.org", 443, false, "https://example.org"},
        {"example.org", 443, true, "https://example.org"},
        {"127.0.0.1", 8080, true, "http://127.0.0.1:8080"},
        {"127.0.0.1", 8080, false, ""},
        {"[::1]", 443, false, "https://[::1]"},
        {"", 443, false, ""},
        {"evil.org/path", 443, false, ""},
        {"user@evil.org", 443, false, ""},
        {"two words", 443, false, ""},
        {"host:8443", 443, false, ""},
        {"[::1", 443, false, ""},
        {std::string(503, 'a'), 443, false, "https://" + std::string(503, 'a')}, // 511 characters
        {std::string(504, 'a'), 443, false, ""},
        {std::string(5000, 'a'), 443, false, ""},
    };
    // The host is cut to 40 characters in the failure text so that the 5000-character row does not
    // flood it.
    for (const Case& c : cases)
        EXPECT_EQ(DownloadThread::GetApiUrl(c.host, c.port, c.allowNonHttps), c.url)
            << c.host.substr(0, 40) << ":" << c.port;
}

// The split is at the first space only, so a user name may hold spaces itself.
TEST(DownloadThreadAddress, TransferCodeAndInProgressEntryParts) {
    std::string id;
    std::string user;
    EXPECT_TRUE(DownloadThread::SplitTransferCode("blk-77 jane doe", id, user));
    EXPECT_EQ(id, "blk-77");
    EXPECT_EQ(user, "jane doe");
    // `user` still holds "jane doe" from the split above, so the checks below also show that a
    // code without a user clears it and does not leave the old name behind.
    EXPECT_FALSE(DownloadThread::SplitTransferCode("blk-77", id, user));
    EXPECT_EQ(id, "blk-77");
    EXPECT_EQ(user, "");
    EXPECT_EQ(DownloadThread::InExeEntry("srv", 443, "blk-77", "jane"), "srv 443 blk-77 jane,Download");
    // The kept code is what follows the second comma. This entry has one comma and gives nothing;
    // the next has two and gives "kept-code", not the "x" between its spaces.
    EXPECT_EQ(DownloadThread::DownloadCodeFromInExe("srv 443 blk-77 jane,Download"), "");
    EXPECT_EQ(DownloadThread::DownloadCodeFromInExe("srv 443 x jane,Download,kept-code"), "kept-code");
}

class DownloadThreadRun : public ::testing::Test {
protected:
    // The replacement run is set through a static call and would outlive the test, whose locals it
    // refers to. Clearing it here also covers a test that an ASSERT ended early.
    void TearDown() override { DownloadThread::SetDownloadRunForTests({}); }
    // The record carries the handle of the fixture's window, and the caller owns it. It must live
    // until RunThread returns, as the worker uses the bare pointer until then.
    std::unique_ptr<VrkDownloadStruct> Record(const std::string& host, int32_t port,
                                              const std::string& code) {
        auto record = std::make_unique<VrkDownloadStruct>();
        record->StatusWindow = window.handle();
        record->RemoteHost = host;
        record->RemotePort = port;
        record->TransferCode = code;
        // Stands for "no in-progress entry yet"; a run that makes one puts its index, 0 or higher,
        // here.
        record->InEXE = -1;
        return record;
    }
    apptest::TempFolder temp;
    platform::ScopedMessageBoxScript boxes;
    RecordingWindow window;
};

// Without a record there is no window handle to report to, and the result is `kFinished`, not
// `kStoppedEarly`.
TEST_F(DownloadThreadRun, NullRecordEndsAtOnce) {
    EXPECT_EQ(RunThread(nullptr), DownloadThread::kFinished);
    EXPECT_TRUE(window.messages().empty());
}

// Another port than 443 without permission: the user is told, the dialog hears that the set-up
// failed (so that it does not wait for ever), and nothing else happens.
TEST_F(DownloadThreadRun, UnsecuredPortIsRefusedAndEndsTheDialog) {
    auto record = Record("127.0.0.1", 8080, "blk-1 jane");
    EXPECT_EQ(RunThread(record.get()), DownloadThread::kStoppedEarly);
    ASSERT_EQ(boxes.Boxes().size(), 1u);
    EXPECT_EQ(boxes.Boxes()[0].caption, "Invalid Configuration");
    // Exactly one message also means that the refusal comes before the dialog is minimised, so
    // there is nothing to restore.
    ASSERT_EQ(window.messages().size(), 1u);
    EXPECT_EQ(window.messages()[0].message, MSGB_TRANSFER_SETUP_ERROR);
    EXPECT_EQ(record->InEXE, -1);
}

// A private work folder that cannot be made is told by its cause: a temporary folder that is not
// there (the TempDir setting, else TMPDIR, to mend), or a private folder in the way; each box with
// its next step.
TEST_F(DownloadThreadRun, APrivateWorkFolderThatCannotBeMadeIsToldByItsCause) {
    const std::string blocked = temp.pathText() + "/blocked";
    ASSERT_EQ(::mkdir(blocked.c_str(), 0700), 0);
    const std::string inTheWay = platform::PrivateFolderIn(blocked);
    // The link leads to a folder that exists, so this row fails only if a link in the private
    // folder's place is refused and not followed.
    ASSERT_EQ(::symlink("/", inTheWay.c_str()), 0);
    struct Row {
        std::string tempDir;
        std::string words;
    };
    const Row rows[] = {
        {temp.pathText() + "/no-such-folder",
         "The temporary folder " + temp.pathText() + "/no-such-folder does not exist"},
        {blocked, "The agent's private work folder " + inTheWay + " cannot be made"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.tempDir);
        BaseSettings settings;
        settings.SetString("Software\\Perovex\\Zantro", "TempDir", row.tempDir, "HKEY_LOCAL_MACHINE");
        // The boxes of both rows gather in one list, so each row counts from where the last one
        // ended.
        const size_t before = boxes.Boxes().size();
        EXPECT_EQ(DownloadThread::ScratchFolderOrReport(settings, "Download Failed To Start"), "");
        ASSERT_EQ(boxes.Boxes().size(), before + 1);
        EXPECT_NE(boxes.Boxes().back().text.find(row.words), std::string::npos) << boxes.Boxes().back().text;
        EXPECT_NE(boxes.Boxes().back().text.find("\n\nWhat to do next: "), std::string::npos)
            << boxes.Boxes().back().text;
    }
    // Emptied so that later readers of the setting are not sent to a folder that goes away with
    // this fixture.
    BaseSettings().SetString("Software\\Perovex\\Zantro", "TempDir", "", "HKEY_LOCAL_MACHINE");
}

#ifdef PEROVEX_HAVE_DOWNLOAD_RUN

// Runs against the TLS reference server of the fixture on port 443 of its loopback address.
class DownloadThreadServerRun : public DownloadThreadRun {
protected:
    void SetUp() override {
        ASSERT_TRUE(server.ok()) << "reference server not running (fixture download_dialog_refserver)";
        // The server is shared between tests, and one that stopped early may have left its faults
        // set.
        server.SetFaults("[]");
        ::setenv("SSL_CERT_FILE", (std::string(DOWNLOAD_REFSERVER_STATE) + "/certs/ca.pem").c_str(), 1);
        downloadtest::CopySamples(source.path() + "/series1", {"CT_small.dcm", "MR_small.dcm"});
        downloadtest::CopySamples(source.path() + "/series2", {"rtplan.dcm"});
    }
    std::string AddDownload() {
        return server.AddDownload({"--folder", source.path(), "--block-size", "200000", "--localstorage",
                                   out.path(), "--dlloc", "{localstorage}"});
    }
    platform::ScopedTestClock clock{50.0};
    downloadtest::RefServer server{DOWNLOAD_REFSERVER_STATE};
    downloadtest::TempFolder source{"dlthread-source"};
    downloadtest::TempFolder out{"dlthread-out"};
};

TEST_F(DownloadThreadServerRun, WholeRunMinimisesDownloadsIntoTheFolderAndRestores) {
    const std::string code = AddDownload();
    ASSERT_FALSE(code.empty());
    auto record = Record(server.host(), 443, code + " jane");
    EXPECT_EQ(RunThread(record.get()), DownloadThread::kFinished);

    // At least the minimise, the done notice and the restore; others may come between, so only the
    // first and last places are fixed.
    ASSERT_GE(window.messages().size(), 3u);
    EXPECT_TRUE(IsSysCommand(window.messages().front(), SC_MINIMIZE));
    EXPECT_TRUE(IsSysCommand(window.messages().back(), SC_RESTORE));
    EXPECT_EQ(window.Of(MSGB_TRANSFER_DONE).size(), 1u);
    EXPECT_TRUE(window.Of(MSGB_THREAD_FAILURE).empty());
    EXPECT_EQ(downloadtest::ReadTree(out.path()), downloadtest::ReadTree(source.path()));
    // The in-progress entry lived for the run only.
    ASSERT_GE(record->InEXE, 0);
    // The record keeps the index after the run, so the entry can be looked up here and found
    // empty.
    BaseSettings settings(nullptr);
    EXPECT_EQ(settings.GetInExe(record->InEXE), "");
    EXPECT_TRUE(boxes.Boxes().empty());
}

TEST_F(DownloadThreadServerRun, SetupFailureIsReportedBeforeTheRestore) {
    ASSERT_TRUE(server.SetFaults(R"([{"kind": "SetupTransfer", "times": 0, "action": "status", "status": 401},
                                       {"kind": "CheckTransfer", "times": 0, "action": "status", "status": 401}])"));
    auto record = Record(server.host(), 443, AddDownload() + " jane");
    EXPECT_EQ(RunThread(record.get()), DownloadThread::kStoppedEarly);
    // System commands are listed by their wParam and the set-up error by its message number, so
    // that one list shows their order; other messages are left out.
    std::vector<uint32_t> order;
    for (const Sent& s : window.messages())
        if (s.message == WM_SYSCOMMAND || s.message == MSGB_TRANSFER_SETUP_ERROR)
            order.push_back(s.message == WM_SYSCOMMAND ? static_cast<uint32_t>(s.wParam) : s.message);
    EXPECT_EQ(order, (std::vector<uint32_t>{SC_MINIMIZE, MSGB_TRANSFER_SETUP_ERROR, SC_RESTORE}));
    server.SetFaults("[]");
}

// Whatever the run throws ends the thread with a failure result and one notice to the dialog;
// the in-progress entry stays for a later attempt and no restore follows.
TEST_F(DownloadThreadServerRun, ExceptionsEndTheThreadWithAFailureNotice) {
    const std::string code = AddDownload();
    ASSERT_FALSE(code.empty());
    // The agent's own kinds, and what only a foreign part would throw (a number, a pointer).
    static const std::logic_error byPointer("by pointer");
    // The number, the pointer and the double do not derive from std::exception, so a handler for
    // that type alone would let them leave the thread and end the program. `byPointer` is static
    // so that the lambda can name it without a capture and the thrown pointer stays valid.
    const std::vector<std::function<void()>> throwers = {
        [] { throw std::runtime_error("disk on fire"); },
        [] { throw ErrorCodeException(112); },
        [] { throw TarvoException("test", "tvcp gone"); },
        [] { throw 42; },
        [] { throw &byPointer; },
        [] { throw 3.5; },
    };
    for (size_t i = 0; i < throwers.size(); ++i) {
        SCOPED_TRACE(i);
        window.Clear();
        // Takes the place of the download itself only: the in-progress entry is still made, as the
        // checks on `InEXE` below show.
        DownloadThread::SetDownloadRunForTests([&](CZantroConnectMgr&) { throwers[i](); });
        auto record = Record(server.host(), 443, code + " jane");
        EXPECT_EQ(RunThread(record.get()), DownloadThread::kStoppedEarly);
        const auto failures = window.Of(MSGB_THREAD_FAILURE);
        ASSERT_EQ(failures.size(), 1u);
        EXPECT_EQ(failures[0].wParam, 0u);
        EXPECT_EQ(failures[0].lParam, 0);
        EXPECT_FALSE(IsSysCommand(window.messages().back(), SC_RESTORE));
        ASSERT_GE(record->InEXE, 0);
        BaseSettings settings(nullptr);
        EXPECT_EQ(settings.GetInExe(record->InEXE), server.host() + " 443 " + code + " jane,Download");
        // The failed run leaves its entry in place, so each round removes its own before the next
        // starts with the same code.
        settings.DeleteInExe(record->InEXE);
    }
}

#endif
