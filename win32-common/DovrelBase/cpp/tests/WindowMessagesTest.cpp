/*
 * Pins down how window messages are named, how their trace text is laid out, and when a send is
 * traced, sent or warned about. The fixture captures log lines in memory, while the sends go to
 * windows created through the platform layer, in one case by a forked child process. Whether a
 * send is traced depends on two stored switches that are cached after the first read, so a changed
 * setting takes effect only after ReleaseSendMessageTraceSwitches. The expected trace lines are
 * built with FormatMessageTrace, whose exact text is checked separately against literals.
 */
#include "DovrelBase/cpp/WindowMessages.h"

#include "DovrelBase/cpp/BaseSettings.h"
#include "DovrelBase/cpp/tests/BaseTestSupport.h"
#include "platform/core/Win32Error.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <limits>

namespace {

using basetest::MemoryAppender;

TEST(WindowMessageNames, TableNamesTheSystemsAndThePlatformsMessagesOnly) {
    const std::pair<uint32_t, const char*> cases[] = {
        {1090, "MSG_PELLUM_EXCH"},
        {1324, "MSGB_DOWNLOAD_PARSER_UPDATE"},
        {1329, "MSGB_DOWNLOAD_WRITE_DICOMDIR"},
        {10154, "MSG_API_ACTIVITY"},
        {10162, "MSG_FILE_ERROR"},
        {10255, "MSGB_TRANSFER_UPDATE_SPEED"},
        {10269, "MSGB_INT_TRANSFER_DONE"},
        {10277, "MSGB_TRANSFER_PIPELINE_CANCEL"},
        {74, "WM_COPYDATA"},
        {274, "WM_SYSCOMMAND"},
        {279, "WM_INITMENUPOPUP"},
        {1124, "BFFM_SETSTATUSTEXTA"},
        {1126, "BFFM_SETSELECTIONA"},
        {1130, "BFFM_SETEXPANDED"},
        {10278, "MSGB_TRANSFER_HELD"}, // the agent's own: blocks the server already had
        // Outside the name table.
        {1025, ""},
        {1226, ""},
        {2049, ""},
        {4024, ""},
        {10174, ""},
        {33610, ""},
        {0, ""},
        {10279, ""},
    };
    // The number is streamed on failure because many rows share the empty name and would otherwise
    // look alike.
    for (const auto& [number, name] : cases)
        EXPECT_EQ(GetMessageName(number), name) << number;

    EXPECT_EQ(GetSysCommandName(0xF060), "SC_CLOSE");
    EXPECT_EQ(GetSysCommandName(0xF00F), "SC_SEPARATOR");
    EXPECT_EQ(GetSysCommandName(0xF180), "SC_CONTEXTHELP");
    EXPECT_EQ(GetSysCommandName(0xF061), ""); // matched by exact value only
    EXPECT_EQ(GetSysCommandName(0), "");
}

TEST(WindowMessageNames, TraceTextsByMessageKind) {
    // The fields follow FormatMessageTrace's argument order, lParam before wParam, which is the
    // reverse of LoggedSendMessage. The rows cover the layouts: most messages show each parameter
    // in hex and decimal (812 is 0x32c), WM_SYSCOMMAND replaces the decimal wParam with the
    // command's name and gives lParam in hex alone, and MSG_PELLUM_EXCH and MSGB_TRANSFER_PREP
    // print decimals alone. A number outside the table leaves its name brackets empty. An lParam
    // of -1 shows as 32-bit ffffffff, yet its decimal stays signed, the minus taking one of the
    // eight places.
    struct Case {
        uint32_t message;
        LPARAM lParam;
        WPARAM wParam;
        HWND window;
        const char* expected;
    } cases[] = {
        {MSGB_TRANSFER_UPDATE_SPEED, 812, 3, 0x1234,
         "HWND <0x00001234> MSG <010255><MSGB_TRANSFER_UPDATE_SPEED> WPARAM <0x00000003><00000003> LPARAM "
         "<0x0000032c><00000812>"},
        {MSGB_LOG_TRANSFER_STATUS, 1, 0, 0,
         "HWND <0x00000000> MSG <001226><> WPARAM <0x00000000><00000000> LPARAM <0x00000001><00000001>"},
        {WM_SYSCOMMAND, 0, 0xF060, 0x10,
         "HWND <0x00000010> MSG <000274><WM_SYSCOMMAND> WPARAM <0x0000f060><SC_CLOSE> LPARAM <0x00000000>"},
        {MSG_PELLUM_EXCH, 2, 1, 0x20,
         "HWND <0x00000020> MSG <001090><MSG_PELLUM_EXCH> WPARAM <00000001> LPARAM <00000002>"},
        {MSGB_TRANSFER_PREP, 45, 9999, 0x20,
         "HWND <0x00000020> MSG <010259><MSGB_TRANSFER_PREP> WPARAM <00009999> LPARAM <00000045>"},
        {MSGB_TRANSFER_ERROR, -1, 0, 0x20,
         "HWND <0x00000020> MSG <010260><MSGB_TRANSFER_ERROR> WPARAM <0x00000000><00000000> LPARAM "
         "<0xffffffff><-0000001>"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(FormatMessageTrace(c.message, c.lParam, c.wParam, c.window), c.expected) << c.message;
}

class LoggedSendMessageTest : public basetest::TempFolderTest {
protected:
    void SetUp() override {
        TempFolderTest::SetUp();
        m_log = basetest::MakeMemoryLog(m_lines);
        // Switch values cached by an earlier test in the same process would otherwise decide this
        // test's first send.
        ReleaseSendMessageTraceSwitches();
    }
    void TearDown() override {
        ReleaseSendMessageTraceSwitches();
        TempFolderTest::TearDown();
    }
    // Stores both switches, then drops the cached pair; without the release, a value read by an
    // earlier send would stay in force.
    void SetSwitches(uint32_t trace, uint32_t traceAll) {
        BaseSettings settings;
        settings.SetDWORD(kZantroKey, "TraceSendMessage", trace, kHKeyLocalMachine);
        settings.SetDWORD(kZantroKey, "TraceAllSendMessage", traceAll, kHKeyLocalMachine);
        ReleaseSendMessageTraceSwitches();
    }
    // Counts matching lines, not occurrences: a line holding the text twice adds one.
    int CountLines(const std::string& text) {
        int count = 0;
        for (const std::string& line : m_lines->Lines())
            count += line.find(text) != std::string::npos ? 1 : 0;
        return count;
    }

    // Filled in by MakeMemoryLog during SetUp and not deleted here.
    MemoryAppender* m_lines = nullptr;
    std::unique_ptr<CLog> m_log;
};

TEST_F(LoggedSendMessageTest, TracesBySwitchAndSendsOnlyToAWindow) {
    std::vector<LPARAM> received;
    const HWND live = platform::CreateWindow([&](HWND, uint32_t, WPARAM, LPARAM lParam) -> LRESULT {
        received.push_back(lParam);
        return 77;
    });
    // The handle is destroyed at once, so it is nonzero but names no window; a result of 0 instead
    // of this handler's 1 shows that nothing was delivered.
    const HWND gone = platform::CreateWindow([](HWND, uint32_t, WPARAM, LPARAM) -> LRESULT { return 1; });
    platform::DestroyWindow(gone);

    // For window 0 the traceAll switch decides, and for a live window the trace switch does: {1,
    // 0} with window 0 logs nothing, and neither does {0, 1} with the live one. Tracing and
    // sending are independent, so the live window answers 77 in all three of its rows, traced or
    // not.
    struct Case {
        uint32_t trace, traceAll;
        HWND window;
        LRESULT result;
        bool traced;
    } cases[] = {
        {0, 0, 0, 0, false},     {0, 1, 0, 0, true},      {1, 0, 0, 0, false},   {1, 0, live, 77, true},
        {0, 1, live, 77, false}, {0, 0, live, 77, false}, {1, 1, gone, 0, true}, {0, 0, gone, 0, false},
    };
    for (const Case& c : cases) {
        SetSwitches(c.trace, c.traceAll);
        // The log keeps growing across the rows, so each row is judged by the lines it added.
        const size_t before = m_lines->Lines().size();
        EXPECT_EQ(LoggedSendMessage(m_log.get(), "Where::Send", c.window, MSG_TRANSFER_UPDATE, 1, 2),
                  c.result);
        const std::vector<std::string> lines = m_lines->Lines();
        ASSERT_EQ(lines.size() - before, c.traced ? 1u : 0u)
            << c.trace << c.traceAll << " window " << c.window;
        if (c.traced) {
            // The send above passes wParam 1 and lParam 2; they appear swapped here because
            // FormatMessageTrace takes lParam first.
            EXPECT_EQ(lines.back(), "info    | Where::Send - SendMessage with " +
                                        FormatMessageTrace(MSG_TRANSFER_UPDATE, 2, 1, c.window));
        }
    }
    EXPECT_EQ(received.size(), 3u);    // only the sends to the live window arrived
    EXPECT_EQ(CountLines("Error"), 0); // a vanished window is no failure worth a warning
    // A null log still sends. This is a fourth delivery to the live window, so it has to come
    // after the count of three above.
    EXPECT_EQ(LoggedSendMessage(nullptr, "Where::Send", live, MSG_TRANSFER_UPDATE, 1, 2), 77);
    platform::DestroyWindow(live);
}

TEST_F(LoggedSendMessageTest, SwitchesAreReadOnceUntilReleased) {
    // Window 0 is used throughout, so traceAll is the switch that matters.
    SetSwitches(0, 1);
    LoggedSendMessage(m_log.get(), "A", 0, MSG_POST_ERROR, 0, 0);
    // Written directly instead of through SetSwitches, which would release the cached value and
    // defeat the check.
    BaseSettings().SetDWORD(kZantroKey, "TraceAllSendMessage", 0, kHKeyLocalMachine);
    LoggedSendMessage(m_log.get(), "B", 0, MSG_POST_ERROR, 0, 0); // still the value read first
    ReleaseSendMessageTraceSwitches();
    LoggedSendMessage(m_log.get(), "C", 0, MSG_POST_ERROR, 0, 0);
    EXPECT_EQ(CountLines("A - SendMessage with"), 1);
    EXPECT_EQ(CountLines("B - SendMessage with"), 1);
    EXPECT_EQ(CountLines("C - SendMessage with"), 0);
}

TEST_F(LoggedSendMessageTest, SpeedUpdatesCarryTheSpeedTruncated) {
    std::vector<std::pair<WPARAM, LPARAM>> received;
    const HWND window =
        platform::CreateWindow([&](HWND, uint32_t message, WPARAM wParam, LPARAM lParam) -> LRESULT {
            if (message == MSGB_TRANSFER_UPDATE_SPEED)
                received.emplace_back(wParam, lParam);
            return 0;
        });
    // Fractions are cut toward zero, so -3.7 gives -3 and not -4. NaN and infinity become 0, while
    // a finite speed too large for 32 bits is held at the int32 maximum; converting such floats
    // directly to an integer is undefined in C++.
    const std::pair<float, LPARAM> cases[] = {
        {812.9f, 812},
        {0.99f, 0},
        {-3.7f, -3},
        {std::numeric_limits<float>::quiet_NaN(), 0},
        {std::numeric_limits<float>::infinity(), 0},
        {1e20f, std::numeric_limits<int32_t>::max()},
    };
    for (const auto& [speed, expected] : cases) {
        // Emptied per case so that a size of one proves exactly one message for this speed.
        received.clear();
        SendSpeedUpdate(m_log.get(), "Speed", window, 4, speed);
        ASSERT_EQ(received.size(), 1u);
        EXPECT_EQ(received[0].first, 4u);
        EXPECT_EQ(received[0].second, expected) << speed;
    }
    platform::DestroyWindow(window);
}

// A send that fails for another reason than a vanished window is logged as a warning: copy data
// larger than another process accepts is refused before it is sent.
TEST_F(LoggedSendMessageTest, FailedSendToAnotherProcessIsLoggedAsWarning) {
    // The pipe carries the child's window handle to the parent.
    int pipeFds[2];
    ASSERT_EQ(::pipe(pipeFds), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(pipeFds[0]);
        // Answers 1 to whatever arrives; WM_USER also ends the message loop below, which is how
        // the parent stops the child.
        const HWND window = platform::CreateWindow([](HWND, uint32_t message, WPARAM, LPARAM) -> LRESULT {
            if (message == WM_USER)
                platform::PostQuitMessage(0);
            return 1;
        });
        // Publishing comes before the handle is written, so the parent cannot learn of the window
        // before it has been published.
        if (!platform::PublishWindow(window))
            ::_exit(2);
        [[maybe_unused]] ssize_t written = ::write(pipeFds[1], &window, sizeof(window));
        platform::MSG msg;
        while (platform::GetMessage(msg))
            platform::DispatchMessage(msg);
        // The child leaves through _exit so that it does not run exit handlers or flush output
        // buffers inherited from the test process.
        platform::DestroyWindow(window);
        ::_exit(0);
    }
    ::close(pipeFds[1]);
    HWND remote = 0;
    // The parent has already closed its own write end, so if the child exits without writing, read
    // returns 0 and the assertion fails instead of blocking.
    ASSERT_EQ(::read(pipeFds[0], &remote, sizeof(remote)), static_cast<ssize_t>(sizeof(remote)));
    ::close(pipeFds[0]);

    static const char byte = 0;
    // The declared size is one byte over the limit but only a single byte backs it, so this relies
    // on the size being refused before the data is read.
    platform::COPYDATASTRUCT tooLarge{0, platform::kMaxCopyDataBytes + 1, &byte};
    EXPECT_EQ(
        LoggedSendMessage(m_log.get(), "Big", remote, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&tooLarge)),
        0);
    EXPECT_EQ(CountLines("warning | Big - SendMessage wParam HWND"), 1);
    // The same error code in decimal and hex: 87 is 0x57.
    EXPECT_EQ(CountLines("Error <87><0x00000057>"), 1);

    // The refused send must leave the child's window alive, since the next send needs it to end
    // the child.
    EXPECT_TRUE(platform::IsWindow(remote)) << errno;
    EXPECT_EQ(LoggedSendMessage(m_log.get(), "Quit", remote, WM_USER, 0, 0), 1)
        << platform::GetLastError() << " " << remote;
    int status = 0;
    ::waitpid(child, &status, 0);
    // Waiting for the child first guarantees that the window's owner has exited before the last
    // send, which must return 0 and add neither a trace nor a warning.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(LoggedSendMessage(m_log.get(), "Gone", remote, WM_USER, 0, 0), 0);
    EXPECT_EQ(CountLines("Gone"), 0);
}

} // namespace
