/*
 * Checks how a connection turns a source file into the open handle it will send, using real files
 * in a temporary folder. A test picks a mode in CompressionFlag (0 sends the source as it is, 1
 * uses bzip2, 2 zlib), calls CompressFile or PrepareSourceFile, then reads lengths, digests and
 * the handle from the connection's fields. The handle left in PrepareResult is the test's to
 * close, after which the field goes back to kPreparedNone. Waits for a missing source run on a
 * replaced clock.
 */
#include "transfer/http/CZantroConnect.h"

#include "DovrelBase/cpp/SysEvent.h"
#include "platform/core/Clock.h"
#include "tools/testsupport/HookClock.h"
#include "transfer/blocks/FileMD5.h"
#include "transfer/blocks/ZlibEngine.h"
#include "transfer/http/tests/ClientTestSupport.h"

#include <gtest/gtest.h>

#include <bzlib.h>
#include <unistd.h>

#include <cstdlib>

namespace {

using clienttest::CapturingLog;
using clienttest::RandomBytes;
using clienttest::ReadHandle;

// Repetitive text that compresses well, cut to exactly the size asked for. The number ending a
// line is the length so far modulo 977 (0, 41, 83 for the first three), so the same size gives the
// same bytes on each run.
std::string TextBytes(size_t size) {
    std::string data;
    while (data.size() < size)
        data += "StudyInstanceUID 1.2.840.113619.2.55.3." + std::to_string(data.size() % 977) + "\n";
    data.resize(size);
    return data;
}

class PrepareTest : public ::testing::Test {
protected:
    PrepareTest() : m_registry("PEROVEX_REGISTRY_DIR", m_dir.path()), m_connection(m_log.get()) {
        m_connection.ScratchDir = m_dir.path();
        m_connection.TrackingId = "T42";
        m_connection.JobIndex = 3;
    }
    // Closes the handle of a test that stopped at a failed ASSERT. Descriptors start at 0, hence
    // the >= comparison; a test that closes the handle itself must reset the field, or the same
    // number would be closed twice.
    ~PrepareTest() override {
        if (m_connection.PrepareResult >= 0)
            ::close(m_connection.PrepareResult);
        m_connection.PrepareResult = kPreparedNone;
    }

    std::string Source(const std::string& data, const std::string& name = "block.vrk") {
        std::string path = (m_dir / name);
        testsupport::WriteText(path, data);
        return path;
    }

    // Declaration order matters: the registry variable needs the folder's path and the connection
    // needs the logger. Destruction runs backwards, so the connection goes first and the folder
    // last.
    testsupport::TempFolder m_dir;
    nettest::ScopedEnv m_registry;
    CapturingLog m_log;
    CZantroConnect m_connection;
};

TEST_F(PrepareTest, EachModeLeavesTheFileToSendWithLengthsAndDigests) {
    const std::string data = TextBytes(300000);
    struct Case {
        int mode;
        bool compressed;
    } cases[] = {{0, false}, {1, true}, {2, true}};
    for (const auto& c : cases) {
        std::string source = Source(data);
        m_connection.CompressionFlag = c.mode;
        ASSERT_TRUE(m_connection.CompressFile(source));
        FileHandle::Handle handle = m_connection.PrepareResult;
        ASSERT_GE(handle, 0) << c.mode;
        EXPECT_EQ(m_connection.OriginalLength, 300000);
        EXPECT_EQ(m_connection.OriginalMD5, ComputeBufferMD5(data.data(), data.size()));
        EXPECT_EQ(m_connection.CompressionResult, 0);
        std::string sent = ReadHandle(handle);
        EXPECT_EQ(static_cast<int64_t>(sent.size()), m_connection.ContentLength);
        if (!c.compressed) {
            EXPECT_EQ(m_connection.ScratchFile, "");
            EXPECT_EQ(sent, data);
        } else {
            EXPECT_LT(m_connection.ContentLength, m_connection.OriginalLength / 4) << c.mode;
            EXPECT_EQ(m_connection.CompressionMD5, ComputeBufferMD5(sent.data(), sent.size()));
            EXPECT_EQ(m_connection.ScratchFile.rfind(m_dir.path() + "/T42-", 0), 0u)
                << m_connection.ScratchFile;
            std::string restored;
            if (c.mode == 1) {
                EXPECT_EQ(sent.substr(0, 4), "BZh9");
                // One spare byte lets a stream that restores to 300001 bytes fail the comparison
                // below; the call then puts the true length into restoredSize.
                restored.resize(data.size() + 1);
                unsigned int restoredSize = static_cast<unsigned int>(restored.size());
                ASSERT_EQ(BZ2_bzBuffToBuffDecompress(restored.data(), &restoredSize, sent.data(),
                                                     static_cast<unsigned int>(sent.size()), 0, 0),
                          BZ_OK);
                restored.resize(restoredSize);
            } else {
                ZlibEngine engine;
                ASSERT_EQ(engine.Decompress(m_connection.ScratchFile, (m_dir / "restored")), 0);
                restored = testsupport::ReadText((m_dir / "restored"));
            }
            EXPECT_EQ(restored, data) << c.mode;
        }
        ::close(handle);
        m_connection.PrepareResult = kPreparedNone;
    }
}

// Random bytes do not shrink, so the outcome hangs on whether the trial is made: 1000000 bytes
// skip it and are compressed anyway, 1000001 are tried, found weak and sent unchanged with result
// 1. CompressWithoutPreCheck skips the trial above the threshold too.
TEST_F(PrepareTest, WeakDataIsSentAsItStandsAboveTheThresholdOnly) {
    struct Case {
        size_t size;
        int mode;
        bool withoutPreCheck;
        int result;
    } cases[] = {
        {1000000, 1, false, 0}, // not tested, compressed
        {1000001, 1, false, 1}, // tested, weak
        {1000001, 2, false, 1},
        {1500000, 1, true, 0}, // whole-file compression asked for
    };
    for (const auto& c : cases) {
        std::string data = RandomBytes(c.size, static_cast<unsigned>(c.size));
        std::string source = Source(data);
        m_connection.CompressionFlag = c.mode;
        m_connection.CompressWithoutPreCheck = c.withoutPreCheck;
        // The connection is reused, so the figure is zeroed: above 95 it then comes from this
        // case's trial, and still 0 it shows that no trial was recorded.
        m_connection.AverageCompression = 0.0f;
        ASSERT_TRUE(m_connection.CompressFile(source));
        EXPECT_EQ(m_connection.CompressionResult, c.result) << c.size << " mode " << c.mode;
        if (c.result == 1) {
            EXPECT_GT(m_connection.AverageCompression, 95.0f);
            EXPECT_EQ(m_connection.ContentLength, m_connection.OriginalLength);
            // The first case compressed on this same connection, so an empty digest also shows
            // that nothing is carried over from it.
            EXPECT_EQ(m_connection.CompressionMD5, "");
            EXPECT_EQ(ReadHandle(m_connection.PrepareResult), data);
            EXPECT_TRUE(m_log.Contains("Weak compression, skipping"));
        } else {
            EXPECT_EQ(m_connection.AverageCompression, 0.0f);
        }
        ::close(m_connection.PrepareResult);
        m_connection.PrepareResult = kPreparedNone;
    }
}

TEST_F(PrepareTest, Bzip2UsesTheConfiguredBlockSizeAndNamesDiffer) {
    platform::ScopedTestClock clock;
    std::string source = Source(TextBytes(50000));
    m_connection.CompressionFlag = 1;
    m_connection.CompVar_Blocks = 1;
    ASSERT_TRUE(m_connection.CompressFile(source));
    std::string first = m_connection.ScratchFile;
    // A bzip2 stream opens with BZh and a digit for the block size in units of 100 kB.
    // CompVar_Blocks sets it to 1 here, against the 9 seen by the mode test, which leaves the
    // field alone.
    EXPECT_EQ(testsupport::ReadText(first).substr(0, 4), "BZh1");
    // The command-line tool accepts the stream as a whole.
    EXPECT_EQ(std::system(("bzip2 -t '" + first + "' 2>&1").c_str()), 0);
    ASSERT_TRUE(m_connection.CompressFile(source));
    EXPECT_NE(m_connection.ScratchFile, first);
    EXPECT_TRUE(testsupport::FileExists(first));

    // A mode no compressor has fails the preparation instead of sending something.
    m_connection.CompressionFlag = 7;
    EXPECT_EQ(m_connection.PrepareSourceFile(source), FileHandle::kInvalidHandle);
    EXPECT_EQ(m_connection.CompressionResult, 3);
}

// A cancel stops either compressor between its pieces: the compression ends as cancelled without
// its output, and the preparation sends nothing.
TEST_F(PrepareTest, ACancelStopsEitherCompressionBetweenPieces) {
    const std::string data = TextBytes(3000000);
    auto cancel = SysEvent::CreateEventManagementBlock(
        m_log.get(), "test", "CancelTransferEvent-prep-" + std::to_string(::getpid()));
    ASSERT_TRUE(cancel);
    m_connection.CancelEventManagementBlock = cancel.get();
    // Set before either compressor starts and not cleared between them, so both meet a cancel that
    // is already there.
    SysEvent::DeclareEvent(cancel.get(), m_log.get(), "test");
    for (int mode : {1, 2}) {
        const std::string source = Source(data);
        const std::string destination = m_dir / "compressed.cmp";
        FileHandle::Handle handle = FileHandle::CreateFile(
            m_log.get(), false, source, FileHandle::kGenericRead, FileHandle::kShareRead, nullptr,
            FileHandle::kOpenExisting, FileHandle::kAttributeNormal, FileHandle::kInvalidHandle, "test");
        ASSERT_GE(handle, 0);
        const int result = mode == 1 ? m_connection.CompressFileBZIP2(handle, source, destination)
                                     : m_connection.CompressFileZLIB(handle, source, destination);
        EXPECT_EQ(result, kCompressionCancelled) << mode;
        EXPECT_FALSE(testsupport::FileExists(destination)) << mode;
    }
    EXPECT_EQ(m_log.Count("cancelled"), 2);
    // The local variable cancel owns the block and is destroyed before the fixture's connection,
    // so the raw pointer is dropped first.
    m_connection.CancelEventManagementBlock = nullptr;
}

TEST_F(PrepareTest, AMissingSourceIsAwaitedTenTimesFiveSecondsApart) {
    platform::ScopedTestClock clock;
    int64_t before = platform::GetClock().MonotonicMs();
    EXPECT_EQ(m_connection.PrepareSourceFile((m_dir / "never.vrk")), FileHandle::kInvalidHandle);
    // Ten waits of 5000 ms make 50000 ms, so the elapsed time confirms the number of waits
    // independently of the log.
    EXPECT_EQ(platform::GetClock().MonotonicMs() - before, 50000);
    EXPECT_EQ(m_log.Count("waiting and trying again in 5 seconds"), 10);
}

TEST_F(PrepareTest, ASourceThatAppearsLateIsTakenOnTheFourthAttempt) {
    // The file appears 12 s into the waits: after the attempts at 0, 5 and 10 s, before the one
    // at 15 s.
    const std::string path = m_dir / "late.vrk";
    testsupport::HookClock clock;
    clock.m_hookAt = 12000;
    clock.m_hook = [&] { testsupport::WriteText(path, "late data"); };
    platform::SetClock(&clock);
    m_connection.CompressionFlag = 0;
    FileHandle::Handle handle = m_connection.PrepareSourceFile(path);
    // Restored ahead of the ASSERT, which leaves the function when it fails: the hook clock is a
    // local, and the global pointer must not outlive it.
    platform::SetClock(nullptr);
    ASSERT_GE(handle, 0);
    EXPECT_EQ(m_log.Count("waiting and trying again in 5 seconds"), 3);
    EXPECT_EQ(m_connection.OriginalLength, 9);
    ::close(handle);
}

} // namespace
