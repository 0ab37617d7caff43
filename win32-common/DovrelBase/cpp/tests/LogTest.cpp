#include "DovrelBase/cpp/Log.h"

#include "DovrelBase/cpp/ConsoleWriter.h"

#include "DovrelBase/cpp/tests/BaseTestSupport.h"

#include "platform/core/Clock.h"
#include "platform/core/SystemPaths.h"

#include <fcntl.h>
#include <unistd.h>

#include <ctime>
#include <future>
#include <stdexcept>
#include <thread>

namespace {

using testsupport::ReadText;

using basetest::MemoryAppender;

// 14 March 2011, 14:25:01 in the (UTC) local zone.
std::chrono::system_clock::time_point MarchFourteenth() {
    std::tm when{};
    when.tm_year = 2011 - 1900;
    when.tm_mon = 2;
    when.tm_mday = 14;
    when.tm_hour = 14;
    when.tm_min = 25;
    when.tm_sec = 1;
    return std::chrono::system_clock::from_time_t(timegm(&when));
}

class LogTest : public basetest::TempFolderTest {
protected:
    void SetUp() override {
        TempFolderTest::SetUp();
        ::setenv("TZ", "UTC", 1);
        ::tzset();
        platform::SetClock(&m_clock);
    }
    void TearDown() override {
        platform::SetClock(nullptr);
        TempFolderTest::TearDown();
    }

    platform::TestClock m_clock{0.0, MarchFourteenth()};
};

TEST_F(LogTest, ConsoleLinesHaveTheConsoleLayoutAndTheLevelWords) {
    struct Case {
        int level;
        const char* word;
    } cases[] = {{100, "debug  "}, {200, "info   "}, {300, "warning"}, {400, "error  "},
                 {500, "fatal  "}, {250, "unknown"}, {0, "unknown"}};
    CConsoleLogAppender console(0, ConsoleLogLayout);
    console.SetName("Name:-1");
    for (const Case& c : cases) {
        testing::internal::CaptureStdout();
        EXPECT_TRUE(console.Append(c.level, "CZantroConnect::Send - value <%d> <%s>"));
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(out,
                  std::string("03142011_142501 | ") + c.word + " | CZantroConnect::Send - value <%d> <%s>\n");
    }
}

// Standard output that nobody reads for a while (a pipe into a stalled program): logging goes on
// at once, the lines the backlog can hold follow in order once the reader comes back, and a note
// counts the lines left out.
TEST_F(LogTest, ConsoleLinesNeverWaitForASlowReader) {
    int pipeEnds[2];
    ASSERT_EQ(::pipe2(pipeEnds, O_CLOEXEC), 0);
    const int savedOut = ::dup(STDOUT_FILENO);
    ASSERT_GE(savedOut, 0);
    ::fflush(stdout);
    ASSERT_EQ(::dup2(pipeEnds[1], STDOUT_FILENO), STDOUT_FILENO);
    ::close(pipeEnds[1]);

    CConsoleLogAppender console(0, "%m");
    const std::string padding(90, 'x');
    const int lines = 30000; // about 3 MB: far more than the pipe and the backlog hold
    auto logging = std::async(std::launch::async, [&] {
        for (int i = 0; i < lines; ++i)
            console.Append(kLogInfo, "line " + std::to_string(i) + " " + padding);
    });
    const bool loggedWithoutReader = logging.wait_for(std::chrono::seconds(30)) == std::future_status::ready;

    std::string seen;
    auto reading = std::async(std::launch::async, [&] {
        char buffer[65536];
        ssize_t n;
        while ((n = ::read(pipeEnds[0], buffer, sizeof buffer)) > 0)
            seen.append(buffer, static_cast<size_t>(n));
    });
    logging.wait();
    const bool flushed = ConsoleWriter::Get().Flush(std::chrono::seconds(30));
    ::dup2(savedOut, STDOUT_FILENO);
    ::close(savedOut);
    reading.wait();
    ::close(pipeEnds[0]);

    EXPECT_TRUE(loggedWithoutReader) << "logging waited for the reader";
    ASSERT_TRUE(flushed);
    EXPECT_EQ(seen.rfind("line 0 " + padding + "\n", 0), 0u);
    const size_t note = seen.find("console lines were left out");
    ASSERT_NE(note, std::string::npos);
    // Every line that came through is whole and in order, and with the left-out ones they make all.
    int written = 0;
    int previous = -1;
    size_t at = 0;
    while ((at = seen.find("line ", at)) != std::string::npos) {
        const int number = std::stoi(seen.substr(at + 5));
        EXPECT_GT(number, previous);
        previous = number;
        ++written;
        at = seen.find('\n', at);
        ASSERT_NE(at, std::string::npos);
        EXPECT_EQ(seen.substr(at - padding.size(), padding.size()), padding);
    }
    const size_t countAt = seen.rfind('<', note);
    EXPECT_EQ(written + std::stoi(seen.substr(countAt + 1)), lines);
    EXPECT_LT(written, lines);
}

TEST_F(LogTest, FileLinesCarryTheLoggerNameAndDebugLinesAreDropped) {
    std::unique_ptr<CLog> log(GetLogger("UADatabase"));
    std::string name = "UADatabase:-" + std::to_string(platform::CurrentThreadId());
    EXPECT_EQ(log->GetName(), name);

    testing::internal::CaptureStdout();
    EXPECT_TRUE(log->LogMessage(kLogDebug, "not written"));
    EXPECT_TRUE(log->LogMessage(kLogInfo, "first 100% <%s>"));
    EXPECT_TRUE(log->LogMessage(kLogWarn, "second"));
    std::string console = testing::internal::GetCapturedStdout();

    EXPECT_EQ(ReadText(TempFile("UADatabase.log.0.log")),
              "03142011_142501 | " + name + " | info    | first 100% <%s>\n" + "03142011_142501 | " + name +
                  " | warning | second\n");
    EXPECT_EQ(console, "03142011_142501 | info    | first 100% <%s>\n03142011_142501 | warning | second\n");
}

TEST_F(LogTest, LayoutPlaceholdersAreReplacedOnceInOrder) {
    struct Case {
        const char* layout;
        const char* message;
        const char* line;
    } cases[] = {
        {"%m | %m", "text", "text | %m"},                // only the first %m
        {"%e:%m", "%d %t %s %e", "info   :%d %t %s %e"}, // the message is inserted last
        {"[%s] %m", "x", "[Log:-7] x"},
        {"plain", "x", "plain"},
        {"%t%d", "", "14250103142011"},
    };
    for (const Case& c : cases) {
        CConsoleLogAppender appender(0, c.layout);
        appender.SetName("Log:-7");
        std::string line;
        EXPECT_TRUE(appender.FormatLine(kLogInfo, c.message, line));
        EXPECT_EQ(line, c.line) << c.layout;
    }
}

TEST_F(LogTest, ParseLogLevelKnowsFiveNamesInAnyCase) {
    struct Case {
        const char* name;
        int level;
    } cases[] = {{"debug", 100}, {"INFO", 200},    {"Warn", 300}, {"error", 400},
                 {"FATAL", 500}, {"warning", 200}, {"", 200},     {"trace", 200}};
    for (const Case& c : cases)
        EXPECT_EQ(ParseLogLevel(c.name), c.level) << c.name;
    EXPECT_EQ(GetDefaultLogLayout(), "%d_%t | %e | %m");
}

// An appender that fails or throws, to see how the logger goes on.
class FailingAppender : public CLogAppender {
public:
    FailingAppender(bool throws, int& calls) : CLogAppender(0, "%m"), m_throws(throws), m_calls(calls) {}
    bool Append(int, const std::string&) override {
        ++m_calls;
        if (m_throws)
            throw std::runtime_error("disk gone");
        return false;
    }
    bool EndLine() override { return false; }

private:
    bool m_throws;
    int& m_calls;
};

TEST_F(LogTest, LogMessageStopsAtTheFirstFailingAppenderAndNeverThrows) {
    for (bool throws : {false, true}) {
        int calls = 0;
        CLog log("x");
        auto* first = new MemoryAppender;
        auto* last = new MemoryAppender;
        log.AddAppender(first);
        log.AddAppender(new FailingAppender(throws, calls));
        log.AddAppender(last);
        EXPECT_EQ(log.LogMessage(kLogError, "m"), throws); // a throw counts as success
        EXPECT_EQ(first->Lines().size(), 1u);
        EXPECT_EQ(calls, 1);
        EXPECT_TRUE(last->Lines().empty());
    }
    EXPECT_EQ(CLog("").GetName(), "../../win32-common/DovrelBase/cpp/Log.cpp");
}

// A line is made only when some appender writes its level: a debug line on a per-item path costs
// nothing while the loggers write info and above.
TEST_F(LogTest, LazyLinesAreMadeOnlyForALevelSomeAppenderWrites) {
    CLog log("x");
    auto* info = new MemoryAppender(kLogInfo);
    auto* warn = new MemoryAppender(kLogWarn);
    log.AddAppender(info);
    log.AddAppender(warn);
    EXPECT_FALSE(log.Accepts(kLogDebug));
    EXPECT_TRUE(log.Accepts(kLogInfo));
    int made = 0;
    const auto line = [&made] {
        ++made;
        return std::string("line");
    };
    LogLazily(&log, kLogDebug, line);
    EXPECT_EQ(made, 0);
    LogLazily(&log, kLogInfo, line);
    LogLazily(&log, kLogError, line);
    LogLazily(nullptr, kLogError, line);
    EXPECT_EQ(made, 2);
    EXPECT_EQ(info->Lines().size(), 2u);
    EXPECT_EQ(warn->Lines().size(), 1u);
    EXPECT_FALSE(CLog("empty").Accepts(kLogFatal));
}

// A secret added once is masked in every line of every logger from then on, wherever it stands;
// texts too short to be a secret are left alone.
TEST_F(LogTest, SecretsAreMaskedInEveryLine) {
    CLog log("x");
    auto* lines = new MemoryAppender;
    log.AddAppender(lines);
    log.LogMessage(kLogInfo, "before DL1234ABCD");
    AddLogSecret("DL1234ABCD");
    AddLogSecret("abc");
    log.LogMessage(kLogInfo, "-download h 443 DL1234ABCD jane // /dl/DL1234ABCD/3 dl-DL1234ABCD-B1.tmp abc");
    ForgetLogSecrets();
    ASSERT_EQ(lines->Lines().size(), 2u);
    EXPECT_EQ(lines->Lines()[0], "info    | before DL1234ABCD");
    EXPECT_EQ(lines->Lines()[1], "info    | -download h 443 **** jane // /dl/****/3 dl-****-B1.tmp abc");
}

// A value from outside written into a line (a patient's name, a server's reply) reaches no appender
// with a control character that would drive the terminal the log is read on; the line breaks of a
// dump stay.
TEST_F(LogTest, ControlCharactersOfALineAreShownNotWritten) {
    CLog log("x");
    auto* lines = new MemoryAppender;
    log.AddAppender(lines);
    log.LogMessage(kLogInfo, "name <Evil \x1B[2J \x1B]0;PWNED\x07 ^Name>\n    desc <\x1B[31mred\x7F>\r");
    ASSERT_EQ(lines->Lines().size(), 1u);
    EXPECT_EQ(lines->Lines()[0], "info    | name <Evil \u241B[2J \u241B]0;PWNED\u2407 ^Name>\n    desc "
                                 "<\u241B[31mred\u2421>\u240D");
}

TEST_F(LogTest, LoggersOfTwoThreadsHaveTheirOwnNamesAndShareTheFile) {
    testing::internal::CaptureStdout();
    std::unique_ptr<CLog> mine(GetLogger("Finder"));
    std::string otherName;
    std::jthread([&] {
        std::unique_ptr<CLog> other(GetLogger("Finder"));
        otherName = other->GetName();
        other->LogMessage(kLogInfo, "from the other thread");
    }).join();
    mine->LogMessage(kLogInfo, "from this thread");
    testing::internal::GetCapturedStdout();

    EXPECT_NE(mine->GetName(), otherName);
    auto lines = ReadLines(TempFile("Finder.log.0.log"));
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find(otherName + " | info    | from the other thread"), std::string::npos);
    EXPECT_NE(lines[1].find(mine->GetName() + " | info    | from this thread"), std::string::npos);
}

TEST_F(LogTest, CategoriesAreTheFixedSetInTheirOrder) {
    const auto& list = GetLogCategoryList();
    ASSERT_EQ(list.size(), 53u);
    EXPECT_EQ(list.front(), "DatabaseQuery");
    EXPECT_EQ(list[12], "Timer");
    EXPECT_EQ(list[26], "vrk");
    EXPECT_EQ(list.back(), "HalvynAPI");
    std::set<std::string> set;
    GetLogCategories(set);
    EXPECT_EQ(set.size(), 53u);
}

} // namespace
