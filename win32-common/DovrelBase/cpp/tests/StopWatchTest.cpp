/*
 * Checks the stop watch and the timer log lines built from it: the column layout, one logger
 * shared by concurrent threads, and elapsed time that grows. The layout test compares returned
 * strings, while the logger test writes through GetTimerLogger and reads Timer.log.0.log back from
 * the fixture's temp folder. That file is read once the threads are joined and the main thread has
 * added its own two lines.
 */
#include "DovrelBase/cpp/StopWatch.h"

#include "DovrelBase/cpp/Log.h"
#include "DovrelBase/cpp/tests/BaseTestSupport.h"

#include <set>
#include <thread>

namespace {

// The label is padded to 60 characters and the item to 72, so "block.0001" (10) is followed by 62
// blanks. With the 3-character separator between them, offset 135 is where the time column starts.
// Times are microseconds shown as seconds: 1500000 gives 00001.500000, and 30 days gives
// 2592000.000000, wider than the five padded digits.
TEST(TimerLineTest, ColumnsAreFixedWidthAndTheItemIsItsLastPart) {
    std::string line =
        FormatTimerLine("CZantroConnect::TransferFile", "C:\\studies\\block.0001", 1500000, 42);
    EXPECT_EQ(line, std::string("CZantroConnect::TransferFile") + std::string(32, ' ') + " | block.0001" +
                        std::string(62, ' ') + " | 00001.500000 |        42");
    EXPECT_EQ(FormatTimerLine("L", "/tmp/x/file.dcm", 1, -3), "L" + std::string(59, ' ') + " | file.dcm" +
                                                                  std::string(64, ' ') +
                                                                  " | 00000.000001 |        -3");
    EXPECT_EQ(FormatTimerTextLine("L", "item", 123456789, "done"),
              "L" + std::string(59, ' ') + " | item" + std::string(68, ' ') + " | 00123.456789 | done");
    std::string longLabel(70, 'a');
    EXPECT_EQ(FormatTimerLine(longLabel, "", 0, 0).substr(0, 73), longLabel + " | "); // never cut
    // A run of more than 24 days in microseconds fits easily.
    EXPECT_EQ(FormatTimerLine("L", "i", int64_t(30) * 24 * 3600 * 1000000, 0).substr(135),
              " | 2592000.000000 |         0");
}

class TimerLoggerTest : public basetest::TempFolderTest {};

TEST_F(TimerLoggerTest, OneTimerLoggerServesEveryThreadAndWritesWholeLines) {
    testing::internal::CaptureStdout();
    // Equal pointers collapse in the set, so a size of 1 means the eight threads got the same
    // logger.
    std::set<CLog*> loggers;
    std::mutex mutex;
    std::vector<std::jthread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&, t] {
            CLog* log = &GetTimerLogger();
            {
                // Guards the set alone; the logging below runs outside this lock so that the
                // threads really compete inside the logger.
                std::lock_guard lock(mutex);
                loggers.insert(log);
            }
            for (int n = 0; n < 50; ++n)
                LogTimerMilliseconds("Thread" + std::to_string(t), "item", 1500, n);
        });
    for (auto& thread : threads)
        thread.join();
    StopWatch watch;
    EXPECT_EQ(watch.GetElapsedMilliseconds(), 0); // not started
    watch.Start();
    LogTimer("Watched", "x", 1, watch);
    LogTimerText("Watched", "x", "text", watch);
    testing::internal::GetCapturedStdout();

    EXPECT_EQ(loggers.size(), 1u);
    EXPECT_EQ(GetTimerLogger().GetName().rfind("Timer:-", 0), 0u);
    auto lines = ReadLines(TempFile("Timer.log.0.log"));
    // 8 threads times 50 lines, then the two from the main thread at indexes 400 and 401.
    ASSERT_EQ(lines.size(), 8u * 50 + 2);
    for (size_t i = 0; i < 400; ++i)
        EXPECT_NE(lines[i].find(" | info    | Thread"), std::string::npos);
    for (size_t i = 0; i < 400; ++i)
        EXPECT_NE(lines[i].find(" | 00001.500000 | "), std::string::npos) << lines[i];
    EXPECT_NE(lines[401].find(" | text"), std::string::npos);
}

TEST(StopWatchTest, ElapsedTimeGrowsFromTheStart) {
    StopWatch watch;
    watch.Start();
    int64_t first = watch.GetElapsedMicroseconds();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    int64_t second = watch.GetElapsedMicroseconds();
    EXPECT_GE(first, 0);
    // sleep_for blocks for at least the 2 ms asked, so 2000 microseconds is a firm lower bound; a
    // busy machine may add more, hence no upper bound.
    EXPECT_GE(second, first + 2000);
    EXPECT_GE(watch.GetElapsedMilliseconds(), 2);
}

} // namespace
