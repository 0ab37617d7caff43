// Every case runs in a child process of its own, because the handlers change the whole process.
#include "DovrelBase/cpp/SignalHandler.h"
#include "platform/core/StopRequest.h"

#include "platform/core/SystemPaths.h"
#include "platform/sync/Event.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "tools/testsupport/TestSupport.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

namespace {

struct ChildResult {
    int status = 0;
    std::string errorOutput;
};

class SignalHandlerTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_folder = std::filesystem::path(platform::TempFolder()) /
                   ("perovex-signal-" + std::to_string(::getpid()) + "-" +
                    ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(m_folder);
    }
    void TearDown() override { std::filesystem::remove_all(m_folder); }

    // Runs `body` in a child whose standard error goes to a file; the child's exit status and
    // that output come back.
    ChildResult RunChild(const std::function<int()>& body) {
        const std::string errorFile = (m_folder / "stderr.txt").string();
        const pid_t child = ::fork();
        if (child == 0) {
            // Log files of the child stay in the test's folder.
            ::setenv("TMPDIR", m_folder.c_str(), 1);
            const int fd = ::open(errorFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            ::dup2(fd, STDERR_FILENO);
            std::_Exit(body());
        }
        ChildResult result;
        ::waitpid(child, &result.status, 0);
        result.errorOutput = testsupport::ReadText(errorFile);
        return result;
    }

    static int LineCount(const std::string& text, const std::string& containing) {
        int count = 0;
        std::istringstream lines(text);
        for (std::string line; std::getline(lines, line);) {
            if (line.find(containing) != std::string::npos)
                ++count;
        }
        return count;
    }

    std::filesystem::path m_folder;
};

constexpr int kStopped = 10;
constexpr int kNotStopped = 11;
constexpr uint32_t kChildWaitMs = 20'000; // a bound for a broken child, not a timing assertion

// A closed terminal or a lost session (SIGHUP) stops the work as SIGTERM does; the work can tell
// afterwards that a signal, not the user, stopped it.
TEST_F(SignalHandlerTest, StopSignalsRunTheCancelPathOnAnOrdinaryThread) {
    for (int signalNumber : {SIGINT, SIGTERM, SIGQUIT, SIGHUP}) {
        SCOPED_TRACE(signalNumber);
        const ChildResult result = RunChild([signalNumber] {
            auto cancel = platform::CreateEvent(true, false);
            int seen = 0;
            InstallSignalHandlers();
            if (StopSignalReceived() != 0)
                return kNotStopped;
            SetSignalCancelHandler([&](int number) {
                seen = number;
                platform::SetEvent(cancel);
            });
            ::raise(signalNumber);
            if (platform::WaitForSingleObject(cancel, kChildWaitMs) != platform::kWaitObject0)
                return kNotStopped;
            // Waits of the platform layer without a cancel event of their own hear it too.
            return seen == signalNumber && StopSignalReceived() == signalNumber &&
                           platform::StopRequested() == signalNumber
                       ? kStopped
                       : kNotStopped;
        });
        ASSERT_TRUE(WIFEXITED(result.status)) << result.status;
        EXPECT_EQ(WEXITSTATUS(result.status), kStopped);
    }
}

// A stop signal that the starting process ignored (as nohup ignores SIGHUP) stays ignored; the
// other stop signals still stop the work.
TEST_F(SignalHandlerTest, StopSignalIgnoredByTheParentStaysIgnored) {
    for (int ignored : {SIGINT, SIGTERM, SIGQUIT, SIGHUP}) {
        SCOPED_TRACE(ignored);
        const int other = ignored == SIGTERM ? SIGINT : SIGTERM;
        const ChildResult result = RunChild([ignored, other] {
            ::signal(ignored, SIG_IGN);
            auto cancel = platform::CreateEvent(true, false);
            std::atomic<int> seen{0};
            InstallSignalHandlers();
            SetSignalCancelHandler([&](int number) {
                seen = number;
                platform::SetEvent(cancel);
            });
            struct sigaction now {};
            ::sigaction(ignored, nullptr, &now);
            if (now.sa_handler != SIG_IGN)
                return kNotStopped;
            // The ignored signal is never queued: the first cancel is the other signal's.
            ::raise(ignored);
            ::raise(other);
            if (platform::WaitForSingleObject(cancel, kChildWaitMs) != platform::kWaitObject0)
                return kNotStopped;
            return seen == other ? kStopped : kNotStopped;
        });
        ASSERT_TRUE(WIFEXITED(result.status)) << result.status;
        EXPECT_EQ(WEXITSTATUS(result.status), kStopped);
    }
}

TEST_F(SignalHandlerTest, StopSignalWithoutACancelPathOrASecondTimeEndsTheProcess) {
    const ChildResult unset = RunChild([] {
        InstallSignalHandlers();
        ::raise(SIGTERM);
        ::sleep(20);
        return kNotStopped;
    });
    ASSERT_TRUE(WIFSIGNALED(unset.status)) << unset.status;
    EXPECT_EQ(WTERMSIG(unset.status), SIGTERM);

    const ChildResult twice = RunChild([] {
        auto cancel = platform::CreateEvent(true, false);
        InstallSignalHandlers();
        SetSignalCancelHandler([&](int) { platform::SetEvent(cancel); });
        ::raise(SIGINT);
        platform::WaitForSingleObject(cancel, kChildWaitMs);
        ::raise(SIGINT);
        ::sleep(20);
        return kNotStopped;
    });
    ASSERT_TRUE(WIFSIGNALED(twice.status)) << twice.status;
    EXPECT_EQ(WTERMSIG(twice.status), SIGINT);
}

// The dialog a cancel path reaches ends right after its cancel path is cleared: clearing waits for
// a cancel path that is still running.
TEST_F(SignalHandlerTest, ReplacingTheCancelPathWaitsForTheRunningOne) {
    const ChildResult result = RunChild([] {
        auto entered = platform::CreateEvent(true, false);
        auto release = platform::CreateEvent(true, false);
        std::atomic<bool> handlerDone{false};
        InstallSignalHandlers();
        SetSignalCancelHandler([&](int) {
            platform::SetEvent(entered);
            platform::WaitForSingleObject(release, kChildWaitMs);
            handlerDone = true;
        });
        ::raise(SIGINT);
        if (platform::WaitForSingleObject(entered, kChildWaitMs) != platform::kWaitObject0)
            return kNotStopped;
        bool doneWhenCleared = false;
        std::jthread clearing([&] {
            SetSignalCancelHandler({});
            doneWhenCleared = handlerDone;
        });
        platform::SetEvent(release);
        clearing.join();
        return doneWhenCleared ? kStopped : kNotStopped;
    });
    ASSERT_TRUE(WIFEXITED(result.status)) << result.status;
    EXPECT_EQ(WEXITSTATUS(result.status), kStopped);
}

// At the program's end, a stop signal already received still runs its cancel path; one that comes
// later changes neither the status nor the exit.
TEST_F(SignalHandlerTest, AfterTheEndOfSignalHandlingTheProgramExitsWithItsOwnStatus) {
    const ChildResult result = RunChild([] {
        std::atomic<int> seen{0};
        InstallSignalHandlers();
        SetSignalCancelHandler([&](int number) { seen = number; });
        ::raise(SIGTERM);
        EndSignalHandling();
        if (seen != SIGTERM)
            return kNotStopped;
        SetSignalCancelHandler({});
        ::raise(SIGTERM);
        ::raise(SIGINT);
        return kStopped;
    });
    ASSERT_TRUE(WIFEXITED(result.status)) << result.status;
    EXPECT_EQ(WEXITSTATUS(result.status), kStopped);
}

// Once the task has told how it ended, a stop signal that no cancel path takes (none set, or the
// one set already ran) ends the process with the task's status: a finished transfer stopped while
// it closes still says it succeeded. Withdrawn, the signal ends the process as it would.
TEST_F(SignalHandlerTest, AfterTheTaskEndedAStopSignalEndsTheProcessWithTheTaskStatus) {
    struct Case {
        const char* name;
        int taskStatus; // negative: set, then withdrawn
        bool cancelPathRanBefore;
    };
    const Case cases[] = {
        {"success, no cancel path", 0, false},
        {"success, cancel path already ran", 0, true},
        {"failure, no cancel path", 6, false},
        {"failure, cancel path already ran", 6, true},
        {"withdrawn", -1, false},
    };
    for (int signalNumber : {SIGINT, SIGTERM, SIGHUP}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + ", signal " + std::to_string(signalNumber));
            const ChildResult result = RunChild([&] {
                InstallSignalHandlers();
                auto ran = platform::CreateEvent(true, false);
                if (c.cancelPathRanBefore) {
                    SetSignalCancelHandler([&](int) { platform::SetEvent(ran); });
                    ::raise(signalNumber);
                    if (platform::WaitForSingleObject(ran, kChildWaitMs) != platform::kWaitObject0)
                        return kNotStopped;
                }
                SetTaskExitStatus(c.taskStatus < 0 ? 0 : c.taskStatus);
                if (c.taskStatus < 0)
                    SetTaskExitStatus(-1);
                ::raise(signalNumber);
                // The stop thread ends the process; a bound for a broken one.
                std::this_thread::sleep_for(std::chrono::milliseconds(kChildWaitMs));
                return kNotStopped;
            });
            if (c.taskStatus < 0) {
                ASSERT_TRUE(WIFSIGNALED(result.status)) << result.status;
                EXPECT_EQ(WTERMSIG(result.status), signalNumber);
            } else {
                ASSERT_TRUE(WIFEXITED(result.status)) << result.status;
                EXPECT_EQ(WEXITSTATUS(result.status), c.taskStatus);
            }
        }
    }
}

TEST_F(SignalHandlerTest, FatalSignalWritesOneLineAndAborts) {
    struct Case {
        int signalNumber;
        const char* text;
    };
    const Case cases[] = {
        {SIGSEGV, "SIGSEGV - segment violation"},
        {SIGFPE, "SIGFPE - floating point exception"},
        {SIGILL, "SIGILL - illegal instruction - invalid function image"},
        {SIGABRT, "SIGABRT - abnormal termination triggered by abort call"},
        {SIGBUS, "Signal <7>"},
    };
    const std::string logFile = (m_folder / "fault.log").string();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        std::filesystem::remove(logFile);
        const ChildResult result = RunChild([&] {
            InstallSignalHandlers();
            SetFatalSignalLogFile(logFile);
            ::raise(c.signalNumber);
            return kNotStopped;
        });
        ASSERT_TRUE(WIFSIGNALED(result.status)) << result.status;
        EXPECT_EQ(WTERMSIG(result.status), SIGABRT);
        const std::string expected = std::string("fatal signal <") + c.text + "> - aborting";
        EXPECT_EQ(LineCount(result.errorOutput, "SignalHandler - "), 1) << result.errorOutput;
        EXPECT_EQ(LineCount(result.errorOutput, expected), 1) << result.errorOutput;
        EXPECT_EQ(LineCount(testsupport::ReadText(logFile), expected), 1);
    }
}

TEST_F(SignalHandlerTest, RealInvalidWriteIsReportedNotThrown) {
    const ChildResult result = RunChild([] {
        InstallSignalHandlers();
        try {
            volatile int* nowhere = nullptr;
            *nowhere = 1;
        } catch (...) {
            return kNotStopped;
        }
        return kNotStopped;
    });
    ASSERT_TRUE(WIFSIGNALED(result.status)) << result.status;
    EXPECT_EQ(WTERMSIG(result.status), SIGABRT);
    EXPECT_EQ(LineCount(result.errorOutput, "fatal signal <SIGSEGV - segment violation> - aborting"), 1)
        << result.errorOutput;
}

TEST(SignalText, KnownAndOtherSignals) {
    EXPECT_EQ(GetSignalText(SIGINT), "SIGINT - interupt");
    EXPECT_EQ(GetSignalText(SIGTERM), "SIGTERM - Software termination signal from kill");
    EXPECT_EQ(GetSignalText(SIGQUIT), "SIGBREAK - Ctrl-Break sequence");
    EXPECT_EQ(GetSignalText(SIGABRT), "SIGABRT - abnormal termination triggered by abort call");
    EXPECT_EQ(GetSignalText(SIGUSR1), "Signal <10>");
}

} // namespace
