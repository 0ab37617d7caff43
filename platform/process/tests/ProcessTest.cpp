/*
 * Runs real programs through platform::Process and compares what they wrote and how they ended
 * with what was asked for. The fixture gives its tests a folder of their own; where output
 * matters, the child writes to out.txt there and the test reads it once RunProcess has returned.
 * Other tests keep the Process object to look at running, signalled and abandoned children.
 * Programs such as printf, sleep and python3 must be on PATH.
 */
#include "platform/process/Process.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace {

namespace fs = std::filesystem;

class ProcessTest : public ::testing::Test {
protected:
    // The pid and the test name keep test processes running side by side apart; a folder left by
    // an earlier run under the same pid is cleared first.
    void SetUp() override {
        m_folder =
            fs::temp_directory_path() / ("process-test-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(m_folder);
        fs::create_directories(m_folder);
    }
    void TearDown() override { fs::remove_all(m_folder); }

    std::string Read(const fs::path& path) {
        std::ifstream in(path);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    fs::path m_folder;
};

TEST_F(ProcessTest, ArgumentsReachTheProgramUnchangedWithoutAShell) {
    platform::ProcessOptions options;
    // A shell would expand the variable, split the blank and run the second command.
    options.arguments = {"printf", "%s|", "a b", "$HOME", "; echo injected", "*"};
    options.standardOutput = (m_folder / "out.txt").string();
    ASSERT_EQ(platform::RunProcess(options), 0);
    // printf repeats its format for each argument, so the "|" marks show where one argument ends
    // and the next begins.
    EXPECT_EQ(Read(m_folder / "out.txt"), "a b|$HOME|; echo injected|*|");
}

TEST_F(ProcessTest, EnvironmentIsExactlyTheOneGivenAndTheFolderIsSet) {
    platform::ProcessOptions options;
    options.arguments = {"/bin/sh", "-c", "env; pwd"};
    options.environment = std::vector<std::string>{"ONLY_THIS=1"};
    options.workingFolder = m_folder.string();
    options.standardOutput = (m_folder / "out.txt").string();
    ASSERT_EQ(platform::RunProcess(options), 0);
    // Searched rather than compared whole, since the shell may add variables of its own, such as
    // PWD.
    const std::string text = Read(m_folder / "out.txt");
    EXPECT_NE(text.find("ONLY_THIS=1\n"), std::string::npos);
    EXPECT_EQ(text.find("HOME="), std::string::npos);
    EXPECT_NE(text.find(fs::canonical(m_folder).string() + "\n"), std::string::npos);
}

TEST_F(ProcessTest, InputAndMergedErrorAreRedirected) {
    std::ofstream(m_folder / "in.txt") << "hello\n";
    platform::ProcessOptions options;
    options.arguments = {"/bin/sh", "-c", "cat; echo oops >&2; exit 3"};
    // Given but empty: the child gets no variables. Left unset, it would get the caller's.
    options.environment = std::vector<std::string>{};
    options.standardInput = (m_folder / "in.txt").string();
    options.standardOutput = (m_folder / "out.txt").string();
    options.mergeErrorIntoOutput = true;
    EXPECT_EQ(platform::RunProcess(options), 3);
    // Both streams share one open file and its offset, so "oops" lands after "hello" instead of
    // over it.
    EXPECT_EQ(Read(m_folder / "out.txt"), "hello\noops\n");
}

// A descriptor opened without close-on-exec (as a library opens its files) stays with the parent:
// the child gets only its standard input, output and error.
TEST_F(ProcessTest, TheChildGetsOnlyItsStandardDescriptors) {
    std::ofstream(m_folder / "held.txt") << "held\n";
    // fopen without "e" leaves close-on-exec off, so only the closing done by the spawn keeps this
    // descriptor from the child; it stays open until the child has ended.
    std::FILE* held = std::fopen((m_folder / "held.txt").c_str(), "r");
    ASSERT_NE(held, nullptr);
    platform::ProcessOptions options;
    options.arguments = {"python3", "-c",
                         "import os\n"
                         "def is_open(fd):\n"
                         "    try:\n"
                         "        os.fstat(fd)\n"
                         "        return True\n"
                         "    except OSError:\n"
                         "        return False\n"
                         "print(' '.join(str(fd) for fd in range(1024) if is_open(fd)))\n"};
    options.standardInput = (m_folder / "held.txt").string();
    options.standardOutput = (m_folder / "out.txt").string();
    const int status = platform::RunProcess(options);
    std::fclose(held);
    ASSERT_EQ(status, 0);
    EXPECT_EQ(Read(m_folder / "out.txt"), "0 1 2\n");
}

TEST_F(ProcessTest, StartFailuresAreReportedNotCrashed) {
    struct Case {
        const char* name;
        platform::ProcessOptions options;
    };
    // Each case stops at another check in Start, before a child exists; `true` is a real program,
    // so that its cases get past the program lookup.
    std::vector<Case> cases;
    platform::ProcessOptions missing;
    missing.arguments = {"no-such-program-xyz"};
    cases.push_back({"missing program", missing});
    cases.push_back({"empty vector", platform::ProcessOptions{}});
    platform::ProcessOptions badFolder;
    badFolder.arguments = {"true"};
    badFolder.workingFolder = (m_folder / "missing").string();
    cases.push_back({"missing folder", badFolder});
    platform::ProcessOptions badInput;
    badInput.arguments = {"true"};
    badInput.standardInput = (m_folder / "missing.txt").string();
    cases.push_back({"missing input", badInput});
    for (const Case& c : cases) {
        std::string error;
        EXPECT_EQ(platform::Process::Start(c.options, &error), nullptr) << c.name;
        EXPECT_FALSE(error.empty()) << c.name;
    }
}

TEST_F(ProcessTest, ChildrenAreReapedAlsoWhenTheOwnerLetsGo) {
    int pid = 0;
    {
        platform::ProcessOptions options;
        options.arguments = {"sleep", "0.2"};
        auto process = platform::Process::Start(options);
        ASSERT_NE(process, nullptr);
        pid = process->Id();
        EXPECT_FALSE(process->HasEnded());
    }
    // The background reaper collects it: after that it is no child of ours any more.
    bool reaped = false;
    // Up to 300 rounds of 20 ms, about 6 s; the sleeper needs 0.2 s and the reaper looks every 100
    // ms.
    for (int i = 0; i < 300 && !reaped; ++i) {
        usleep(20000);
        reaped = ::waitpid(pid, nullptr, WNOHANG) < 0 && errno == ECHILD;
    }
    EXPECT_TRUE(reaped);
}

TEST_F(ProcessTest, SignalEndsTheChildAndGivesTheSignalExitCode) {
    platform::ProcessOptions options;
    options.arguments = {"sleep", "30"};
    auto process = platform::Process::Start(options);
    ASSERT_NE(process, nullptr);
    // 10 ms is far less than the 30 s sleep, so this covers the timeout path and leaves the child
    // running.
    EXPECT_FALSE(process->Wait(10));
    EXPECT_TRUE(process->Signal(SIGTERM));
    EXPECT_TRUE(process->Wait());
    // SIGTERM is 15, so 143. The last Signal finds the child reaped and returns false without
    // calling kill.
    EXPECT_EQ(process->ExitCode(), 128 + SIGTERM);
    EXPECT_FALSE(process->Signal(SIGTERM));
}

TEST(JoinArguments, JoinsWithSingleBlanksAfterTheProgramName) {
    const char* argv[] = {"Pellum", "-transfer", "/tmp/a b/1.dat", "-xhwnd", "42"};
    // The blank in "/tmp/a b/1.dat" is kept without quotes; an argc of 1, the program name alone,
    // gives an empty text.
    EXPECT_EQ(platform::JoinArguments(5, argv), "-transfer /tmp/a b/1.dat -xhwnd 42");
    EXPECT_EQ(platform::JoinArguments(1, argv), "");
}

} // namespace
