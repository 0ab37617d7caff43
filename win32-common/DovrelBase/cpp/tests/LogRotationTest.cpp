/*
 * Runs CFileLogAppender through its rotation rules in a temp folder, with limits from the registry
 * and time from a test clock. The tests call Configure before MakeAppender, append lines, step the
 * clock to bring a size check due, then read the files back. Number 0 is the file being written,
 * and higher numbers are older. The later tests put several appenders on one file, at the end from
 * forked processes and their threads.
 */
#include "DovrelBase/cpp/Log.h"

#include "DovrelBase/cpp/tests/BaseTestSupport.h"

#include "platform/core/Clock.h"
#include "platform/registry/Registry.h"

#include <filesystem>
#include <map>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

using testsupport::ReadText;

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Appenders write only "%m", so a line is the message and a line feed.
class LogRotationTest : public basetest::TempFolderTest {
protected:
    void SetUp() override {
        TempFolderTest::SetUp();
        platform::SetClock(&m_clock);
    }
    void TearDown() override {
        // The installed clock is a member of this fixture, so the pointer is withdrawn before the
        // object goes away.
        platform::SetClock(nullptr);
        TempFolderTest::TearDown();
    }

    void Configure(uint32_t fileCount, uint32_t maxSize) {
        ASSERT_EQ(platform::RegSetDword(platform::RegRoot::LocalMachine, "Software\\Perovex\\Zantro",
                                        "LogFileCount", fileCount),
                  0u);
        ASSERT_EQ(platform::RegSetDword(platform::RegRoot::LocalMachine, "Software\\Perovex\\Zantro",
                                        "MaxLogFileSize", maxSize),
                  0u);
    }
    std::unique_ptr<CFileLogAppender> MakeAppender() {
        return std::make_unique<CFileLogAppender>(kLogInfo, "Rot.log", "%m");
    }
    std::string File(int n) const { return TempFile("Rot.log." + std::to_string(n) + ".log"); }
    std::vector<std::string> LogFiles() const {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(m_temp))
            names.push_back(entry.path().filename().string());
        // Directory iteration has no fixed order, so the names are sorted before a test compares
        // them with a list.
        std::sort(names.begin(), names.end());
        return names;
    }

    platform::TestClock m_clock;
};

TEST_F(LogRotationTest, SizeIsCheckedAtMostEveryFiveMinutesAndOnlyAboveTheMaximum) {
    Configure(4, 100);
    auto appender = MakeAppender();
    EXPECT_EQ(appender->GetFileCount(), 4);
    EXPECT_EQ(appender->GetMaxSize(), 100u);
    std::string expected;
    for (int i = 0; i < 9; ++i) {
        appender->Append(kLogInfo, "123456789");
        expected += "123456789\n";
    }
    // Nine lines of ten bytes make 90, so the next one lands exactly on 100. That check still
    // counts: the following one is due 300 seconds after it.
    m_clock.Advance(300s);
    appender->Append(kLogInfo, "abcdefghi"); // exactly 100 bytes: checked, not rotated
    expected += "abcdefghi\n";
    EXPECT_FALSE(fs::exists(File(1)));
    appender->Append(kLogInfo, "x");
    m_clock.Advance(299s);
    appender->Append(kLogInfo, "y"); // above the maximum, but the next check is not due yet
    EXPECT_FALSE(fs::exists(File(1)));
    // 299 + 1 seconds have passed since the last check. With z the file holds 106 bytes, and z
    // moves to File(1) with the rest.
    m_clock.Advance(1s);
    appender->Append(kLogInfo, "z"); // written, then the check rotates
    expected += "x\ny\nz\n";
    appender->Append(kLogInfo, "after");

    EXPECT_EQ(ReadText(File(1)), expected);
    EXPECT_EQ(ReadText(File(0)), "after\n");
    EXPECT_FALSE(fs::exists(File(2)));
}

TEST_F(LogRotationTest, LogFileCountBoundsTheOlderFiles) {
    struct Case {
        uint32_t count;
        std::vector<std::string> files;  // after four rotations
        std::vector<std::string> oldest; // content of the oldest file kept
    } cases[] = {
        {1, {"Rot.log.0.log"}, {"r5"}},
        {2, {"Rot.log.0.log", "Rot.log.1.log"}, {"r4"}},
        {3, {"Rot.log.0.log", "Rot.log.1.log", "Rot.log.2.log"}, {"r3"}},
        {8, {"Rot.log.0.log", "Rot.log.1.log", "Rot.log.2.log", "Rot.log.3.log", "Rot.log.4.log"}, {"r1"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.count);
        for (const auto& entry : fs::directory_iterator(m_temp))
            fs::remove(entry.path());
        Configure(c.count, 3);
        auto appender = MakeAppender();
        // In each round the file grows to 3, 8 and 10 bytes, and only the last append meets a due
        // check above the limit. After four rounds r5 is in file 0, r4 in 1, and so on to r1 in 4.
        // The count includes file 0, so a count of 3 keeps r5, r4 and r3.
        for (int round = 1; round <= 4; ++round) {
            m_clock.Advance(300s);
            appender->Append(kLogInfo, "r" + std::to_string(round)); // 3 bytes: not above 3
            appender->Append(kLogInfo, "more");                      // not due yet
            m_clock.Advance(300s);
            appender->Append(kLogInfo, "+"); // due: rotates
        }
        appender->Append(kLogInfo, "r5");
        EXPECT_EQ(LogFiles(), c.files);
        std::string oldest = TempFile(c.files.back());
        EXPECT_EQ(basetest::TempFolderTest::ReadLines(oldest).front(), c.oldest.front());
        EXPECT_EQ(ReadText(File(0)), "r5\n");
    }
}

TEST_F(LogRotationTest, OversizedFileOfAnEarlierRunIsRotatedBeforeTheFirstLine) {
    Configure(4, 10);
    { std::ofstream(File(0)) << "old line that is long\n"; }
    // The clock is not stepped here: a new appender does not wait five minutes to deal with the 22
    // bytes it finds against a limit of 10.
    auto appender = MakeAppender();
    appender->Append(kLogInfo, "new");
    EXPECT_EQ(ReadText(File(1)), "old line that is long\n");
    EXPECT_EQ(ReadText(File(0)), "new\n");
}

// Log lines hold patient names: every log file is its owner's alone, also after a rotation, and a
// link planted where the log goes is not written through.
TEST_F(LogRotationTest, LogFilesArePrivateAndNeverWrittenThroughALink) {
    Configure(4, 3);
    auto appender = MakeAppender();
    appender->Append(kLogInfo, "Doe^Jane");
    m_clock.Advance(300s);
    appender->Append(kLogInfo, "rotates");
    appender->Append(kLogInfo, "after");
    for (const std::string& file : {File(0), File(1)}) {
        struct stat info {};
        ASSERT_EQ(::stat(file.c_str(), &info), 0) << file;
        // The mask keeps the set-id and sticky bits too, so the mode must be exactly read and
        // write for the owner.
        EXPECT_EQ(info.st_mode & 07777, 0600u) << file;
    }

    const std::string target = m_root + "/elsewhere";
    { std::ofstream(target) << "kept\n"; }
    fs::create_symlink(target, TempFile("Link.log.0.log"));
    auto linked = std::make_unique<CFileLogAppender>(kLogInfo, "Link.log", "%m");
    // Only the link's target is checked; where this line ends up is left open.
    linked->Append(kLogInfo, "Doe^Jane");
    EXPECT_EQ(ReadText(target), "kept\n");
}

TEST_F(LogRotationTest, ALoggerFollowsTheFileAnotherLoggerRotated) {
    Configure(4, 20);
    auto first = MakeAppender();
    auto second = MakeAppender();
    first->Append(kLogInfo, "one-----------------");
    second->Append(kLogInfo, "two");
    m_clock.Advance(300s);
    first->Append(kLogInfo, "three"); // rotates
    // The second appender must notice that file 0 is a new file, or this line would end up in
    // File(1). Its own check sees 5 bytes against 20, so no File(2) appears.
    second->Append(kLogInfo, "four"); // its check is due too, but the new file is small
    first->Append(kLogInfo, "five");
    EXPECT_EQ(ReadText(File(1)), "one-----------------\ntwo\nthree\n");
    EXPECT_EQ(ReadText(File(0)), "four\nfive\n");
    EXPECT_FALSE(fs::exists(File(2)));
}

TEST_F(LogRotationTest, ManyWritersInThreadsAndProcessesLoseNoLineAndMixNone) {
    constexpr int kProcesses = 3;
    constexpr int kThreads = 3;
    constexpr int kLines = 150;
    const std::string padding(60, '.');
    // The 1350 lines come to about 93,500 bytes. Each rotation needs more than 2000, so there are
    // fewer than 47 of them, and the limit of 400 files never drops a line.
    Configure(400, 2000);
    std::vector<pid_t> children;
    for (int p = 0; p < kProcesses; ++p) {
        pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        // The child leaves through _exit, so it neither runs TearDown nor carries on with the
        // parent's part of the test.
        if (pid == 0) {
            std::vector<std::jthread> threads;
            auto shared = MakeAppender(); // one appender used by every thread, as the Timer logger is
            for (int t = 0; t < kThreads; ++t)
                threads.emplace_back([&, t] {
                    auto own = MakeAppender();
                    for (int n = 0; n < kLines; ++n) {
                        // Each process steps its own copy of the clock, so checks keep coming due
                        // and rotations collide with other writers.
                        m_clock.Advance(301s);
                        CFileLogAppender& appender = n % 2 ? *shared : *own;
                        appender.Append(kLogInfo, "P" + std::to_string(p) + "T" + std::to_string(t) + "L" +
                                                      std::to_string(n) + " " + padding);
                    }
                });
            // _exit waits for no thread and runs no destructor, so the lines are complete only if
            // the threads are joined here.
            for (auto& thread : threads)
                thread.join();
            ::_exit(0);
        }
        children.push_back(pid);
    }
    for (pid_t pid : children) {
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    std::map<std::string, int> seen;
    int files = 0;
    for (const std::string& name : LogFiles()) {
        ++files;
        for (const std::string& line : ReadLines(TempFile(name))) {
            size_t blank = line.find(' ');
            ASSERT_NE(blank, std::string::npos) << line;
            EXPECT_EQ(line.substr(blank + 1), padding) << "mixed line: " << line;
            ++seen[line.substr(0, blank)];
        }
    }
    EXPECT_GT(files, 10); // it did rotate, many times
    // A lost line makes this size too small, while a line written twice shows up in the counts
    // below.
    EXPECT_EQ(seen.size(), static_cast<size_t>(kProcesses * kThreads * kLines));
    for (const auto& [id, count] : seen)
        EXPECT_EQ(count, 1) << id;
}

} // namespace
