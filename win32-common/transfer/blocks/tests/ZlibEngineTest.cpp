/*
 * Runs ZlibEngine over real files in both directions and checks the result code, the hooks it
 * calls and what is left on disk. RecordingEngine overrides the hooks to keep what they were told
 * and, if asked, raises the abort flag from inside a run. Outputs are checked by inflating them
 * again and by Python's zlib. Runs that abort or fail must return a nonzero code and leave no
 * destination file.
 */
#include "transfer/blocks/ZlibEngine.h"

#include "transfer/blocks/CancellableZlibEngine.h"

#include "platform/win/Window.h"
#include "transfer/blocks/tests/BlocksTestSupport.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace blocks_test;

namespace {

// An engine that records what its hooks saw and can abort at a chosen percentage.
class RecordingEngine : public ZlibEngine {
public:
    void OnProgress(int percent) override {
        percents.push_back(percent);
        // A negative abortAt switches this off. Otherwise the first report at or above it raises
        // the flag, since reports need not hit the exact percentage.
        if (abortAt >= 0 && percent >= abortAt) {
            AbortFlag = 1;
        }
    }
    void OnStatus(const std::string& status) override { statuses.push_back(status); }
    // Sets the counters GetPercent works from.
    void SetProgress(uint64_t length, uLong consumed) {
        InputLength = length;
        total_in = consumed;
    }

    // Both lists grow in call order and are not cleared between runs, so a test that compares a
    // whole list uses a new engine.
    std::vector<int> percents;
    std::vector<std::string> statuses;
    int abortAt = -1;
};

// Repetitive text that is the same on each call. The number in each piece comes from the length so
// far, so the pieces vary; the last piece is cut to give exactly `size` bytes, and 0 gives an
// empty string.
std::string Compressible(size_t size) {
    std::string text;
    while (text.size() < size) {
        text += "DICOM pixel row " + std::to_string(text.size() % 977) + " ";
    }
    text.resize(size);
    return text;
}

class ZlibEngineTest : public ::testing::Test {
protected:
    // GoogleTest builds a new fixture for each test, so files of one test are not seen by the
    // next.
    TempFolder folder;
};

TEST_F(ZlibEngineTest, RoundTripsAndInteroperatesWithPythonZlib) {
    struct Case {
        const char* name;
        std::string bytes;
    };
    const std::vector<Case> cases = {
        {"empty", ""},
        {"one byte", "x"},
        {"one step", Compressible(4096)},
        {"text", Compressible(1024 * 1024 + 17)},
        {"several inflate steps", Compressible(3 * ZlibEngine::kInflateStepSize + 4099)},
        {"noise", NoiseBytes(300 * 1024 + 5)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string source = folder / "source";
        const std::string packed = folder / "packed";
        const std::string restored = folder / "restored";
        WriteText(source, c.bytes);

        RecordingEngine engine;
        ASSERT_EQ(engine.Compress(source, packed), 0);
        EXPECT_EQ(engine.statuses, std::vector<std::string>{"Success"});
        // back() on an empty vector is undefined, hence the assertion first. Even the empty source
        // must report progress.
        ASSERT_FALSE(engine.percents.empty());
        EXPECT_EQ(engine.percents.back(), 100);

        // One Python run reads the engine's stream (header, deflate data, Adler-32) and writes
        // streams of its own at levels 1 and 9 for the engine to read.
        const std::string fromPython = folder / "from-python";
        const std::string pythonFast = folder / "python-1";
        const std::string pythonBest = folder / "python-9";
        ASSERT_EQ(
            RunCommand(Python() +
                       " -c 'import sys,zlib\n"
                       "src=open(sys.argv[1],\"rb\").read()\n"
                       "open(sys.argv[3],\"wb\").write(zlib.decompress(open(sys.argv[2],\"rb\").read()))\n"
                       "open(sys.argv[4],\"wb\").write(zlib.compress(src,1))\n"
                       "open(sys.argv[5],\"wb\").write(zlib.compress(src,9))' " +
                       ShellQuote(source) + " " + ShellQuote(packed) + " " + ShellQuote(fromPython) + " " +
                       ShellQuote(pythonFast) + " " + ShellQuote(pythonBest)),
            0);
        // Compared inside EXPECT_TRUE, so that a mismatch does not print megabytes of both
        // strings.
        EXPECT_TRUE(ReadText(fromPython) == c.bytes);

        // One engine inflates all three streams in turn, so state left by one run would show up in
        // the next.
        ZlibEngine inflater;
        for (const std::string& stream : {packed, pythonFast, pythonBest}) {
            SCOPED_TRACE(stream);
            ASSERT_EQ(inflater.Decompress(stream, restored), 0);
            EXPECT_TRUE(ReadText(restored) == c.bytes);
        }
    }
}

TEST_F(ZlibEngineTest, KeepsTheThreadsWindowMessagesFlowing) {
    // A message posted to this thread's window while the engine runs is handled during the run.
    int handled = 0;
    const platform::HWND window = platform::CreateWindow(
        [&](platform::HWND, uint32_t message, platform::WPARAM, platform::LPARAM) -> platform::LRESULT {
            if (message == platform::WM_USER + 7) {
                ++handled;
            }
            return 0;
        });
    ASSERT_NE(window, 0u);
    struct PostingEngine : RecordingEngine {
        platform::HWND target = 0;
        void OnProgress(int percent) override {
            // The list is empty only until the base hook below records the first percentage, so
            // the message is posted exactly once however many reports follow.
            if (percents.empty()) {
                platform::PostMessage(target, platform::WM_USER + 7, 0, 0);
            }
            RecordingEngine::OnProgress(percent);
        }
    } engine;
    engine.target = window;
    const std::string source = folder / "source";
    WriteText(source, Compressible(64 * 1024));
    EXPECT_EQ(engine.Compress(source, folder / "out"), 0);
    // The test pumps no messages itself, so the count can reach 1 only if Compress dispatched the
    // posted message before it returned.
    EXPECT_EQ(handled, 1);
    platform::DestroyWindow(window);
}

TEST_F(ZlibEngineTest, EmptySourceReportsProgressOnceWithHundred) {
    const std::string source = folder / "empty";
    WriteText(source, "");
    RecordingEngine engine;
    EXPECT_EQ(engine.Compress(source, folder / "out"), 0);
    // With no bytes to count, progress comes from the zero-length case of GetPercent, which is
    // 100.
    EXPECT_EQ(engine.percents, std::vector<int>{100});
    EXPECT_EQ(engine.statuses, std::vector<std::string>{"Success"});
}

TEST_F(ZlibEngineTest, PercentOfLargeSourcesDoesNotOverflow) {
    RecordingEngine engine;
    // A zero length must give 100 rather than a division by zero.
    engine.SetProgress(0, 0);
    EXPECT_EQ(engine.GetPercent(), 100);
    engine.SetProgress(20000000, 10000000);
    EXPECT_EQ(engine.GetPercent(), 50);
    engine.SetProgress(10000000, 2500000);
    EXPECT_EQ(engine.GetPercent(), 25);
    // Over 4 GiB: the counts are 64-bit.
    engine.SetProgress(6000000000ull, 4500000000ul);
    // Cut to 32 bits, the counts would be 205032704 of 1705032704, or 12 percent instead of 75.
    EXPECT_EQ(engine.GetPercent(), 75);
}

TEST_F(ZlibEngineTest, AbortStopsTheRunAndLeavesNoOutput) {
    const std::string source = folder / "source";
    WriteText(source, Compressible(2 * 1024 * 1024));
    RecordingEngine engine;
    engine.abortAt = 10;
    // The hook raises the flag at the first report of 10 percent or more, while most of the 2 MiB
    // is still to be read.
    EXPECT_EQ(engine.Compress(source, folder / "out"), ZlibEngine::kAborted);
    EXPECT_EQ(engine.statuses, std::vector<std::string>{"User Abort"});
    EXPECT_FALSE(FileExists(folder / "out"));
    // The flag is cleared by the next run.
    engine.abortAt = -1;
    // abortAt is reset first because the hook would raise the flag again. The same engine must
    // then finish normally.
    EXPECT_EQ(engine.Compress(source, folder / "out"), 0);
}

// A cancel that comes while a large file is compressed or inflated ends the run at the next step:
// the run is aborted after the steps taken so far, far fewer than the file has, without output.
TEST_F(ZlibEngineTest, ACancelEndsEitherDirectionAtItsNextStep) {
    const std::string source = folder / "source";
    const std::string packed = folder / "packed";
    // Eight inflate steps of data leave plenty of work after the third ask, in either direction.
    const std::string data = Compressible(8 * ZlibEngine::kInflateStepSize);
    WriteText(source, data);
    ASSERT_EQ(ZlibEngine().Compress(source, packed), 0);
    for (const bool deflating : {true, false}) {
        int asked = 0;
        // The first two asks let the run go on and the third cancels it; later asks would also say
        // yes.
        CancellableZlibEngine engine([&asked] { return ++asked >= 3; });
        const std::string output = folder / "out";
        const int result = deflating ? engine.Compress(source, output) : engine.Decompress(packed, output);
        EXPECT_EQ(result, ZlibEngine::kAborted) << deflating;
        // Both counters measure uncompressed bytes: what deflate has read or what inflate has
        // written. Half of the data is four inflate steps, so a run that noticed the cancel late
        // would exceed it.
        EXPECT_LT(deflating ? engine.total_in : engine.total_out, data.size() / 2) << deflating;
        EXPECT_FALSE(FileExists(output)) << deflating;
    }
}

TEST_F(ZlibEngineTest, FailuresEndWithAnErrorAndNoStaleOutput) {
    const std::string good = folder / "good";
    WriteText(good, Compressible(200000));
    const std::string packed = folder / "packed";
    ASSERT_EQ(ZlibEngine().Compress(good, packed), 0);
    const std::string stream = ReadText(packed);
    // The first half keeps a valid header but never reaches the stream's end, so inflating must
    // fail after it may already have written output.
    WriteText(folder / "truncated", stream.substr(0, stream.size() / 2));
    WriteText(folder / "garbage", NoiseBytes(10000));
    // An empty file is a valid source for Compress, but not a stream that Decompress accepts.
    WriteText(folder / "empty", "");

    struct Case {
        const char* name;
        bool compress;
        std::string source;
        std::string destination;
    };
    const std::vector<Case> cases = {
        {"missing source", true, folder / "missing", folder / "out"},
        {"destination folder missing", true, good, folder / "no/such/out"},
        {"source is a folder", true, folder.path(), folder / "out"},
        {"truncated stream", false, folder / "truncated", folder / "out"},
        {"not a zlib stream", false, folder / "garbage", folder / "out"},
        {"empty stream", false, folder / "empty", folder / "out"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A stale file from an earlier run must not survive a failed one.
        WriteText(folder / "out", "stale");
        RecordingEngine engine;
        const int result = c.compress ? engine.Compress(c.source, c.destination)
                                      : engine.Decompress(c.source, c.destination);
        EXPECT_NE(result, 0);
        // A failure must stay distinct from a cancel, in the code returned as well as in the
        // status text.
        EXPECT_NE(result, ZlibEngine::kAborted);
        EXPECT_EQ(engine.statuses, std::vector<std::string>{"Zlib Error"});
        EXPECT_FALSE(FileExists(c.destination));
    }
}

TEST_F(ZlibEngineTest, FullDiskEndsWithWriteError) {
    const std::string source = folder / "source";
    // Noise hardly shrinks, so a good deal of output has to be written. /dev/full can be opened,
    // but each write to it fails as on a full disk.
    WriteText(source, NoiseBytes(256 * 1024));
    RecordingEngine engine;
    EXPECT_EQ(engine.Compress(source, "/dev/full"), Z_ERRNO);
    EXPECT_EQ(engine.statuses, std::vector<std::string>{"Zlib Error"});
    // The device itself is never removed.
    EXPECT_TRUE(FileExists("/dev/full"));
}

} // namespace
