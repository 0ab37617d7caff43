/*
 * Checks copying one item out of a larger block file between two descriptors, both in the kernel
 * and through a buffer. CopyItem drives the copier chunk by chunk and packs the bytes moved, the
 * last result, the failed side and the digest into one Copied value for the tests to compare. They
 * cover sizes around the chunk limits at several offsets, a pipe as input, and input or output
 * that fails or ends early. The input descriptor's own position carries the state from chunk to
 * chunk, so a test seeks it before the copy and can read on from it afterwards.
 */
#include "transfer/blocks/BlockItemCopier.h"

#include "platform/core/FileDescriptor.h"
#include "transfer/blocks/FileMD5.h"
#include "transfer/blocks/tests/BlocksTestSupport.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

using namespace blocks_test;

namespace {

// The outcome of one CopyItem run. `result` is the last CopyChunk's return: positive after a
// complete copy, 0 when the input ended, negative on failure. An item of size 0 runs no chunk, so
// the defaults stand.
struct Copied {
    int64_t moved = 0;
    int64_t result = 0;
    BlockItemCopier::Side failedSide = BlockItemCopier::Side::None;
    std::string digest;
};

// Copies `size` bytes as the block parser does: chunk by chunk, the last one sized to what is left.
Copied CopyItem(int in, int out, int64_t chunk, int64_t size, BlockItemCopier::Way way, bool withDigest) {
    // SetChunkSize is not called before the first chunk, so an item shorter than a chunk relies on
    // the sizes given here and to CopyChunk to stop at its end.
    BlockItemCopier copier(chunk, size, way);
    MD5Context digest;
    Copied copied;
    while (copied.moved < size) {
        // With a null digest the context is never fed, so `Copied::digest` describes the item only
        // when `withDigest` is set.
        copied.result = copier.CopyChunk(in, out, size - copied.moved, withDigest ? &digest : nullptr);
        // The end of input (0) must leave the loop like an error does: `moved` would no longer
        // grow and the loop would not end.
        if (copied.result <= 0) {
            copied.failedSide = copier.FailedSide;
            break;
        }
        copied.moved += copied.result;
        const int64_t left = size - copied.moved;
        // For size 28685 and chunk 4096, seven full chunks leave 13 bytes, so the chunk shrinks to
        // 13. After the last byte `left` is 0 and the copier is not given an empty chunk.
        if (left > 0 && left < chunk) {
            copier.SetChunkSize(left);
        }
    }
    unsigned char bytes[16];
    digest.MD5Final(bytes);
    copied.digest = MD5DigestToHex(bytes);
    return copied;
}

// The mode 0600 counts only when `flags` holds O_CREAT. A failed open is not reported here, so
// callers check Valid() first.
platform::FileDescriptor Open(const std::string& path, int flags) {
    return platform::FileDescriptor(::open(path.c_str(), flags | O_CLOEXEC, 0600));
}

// A folder in shared memory (another file system than the test's folder on most machines).
class ShmFolder {
public:
    ShmFolder() {
        // mkdtemp replaces the X's in place, which is why the pattern is a writable string. Where
        // /dev/shm is missing, `m_path` stays empty and the test leaves out the copies across file
        // systems.
        std::string pattern = "/dev/shm/perovex-copier-XXXXXX";
        if (::mkdtemp(pattern.data()) != nullptr) {
            m_path = pattern;
        }
    }
    // rmdir removes only an empty folder, so "block" is the one file name a test may leave in
    // here.
    ~ShmFolder() {
        if (!m_path.empty()) {
            ::unlink((m_path + "/block").c_str());
            ::rmdir(m_path.c_str());
        }
    }
    // A copy would have two destructors removing the same folder.
    ShmFolder(const ShmFolder&) = delete;
    ShmFolder& operator=(const ShmFolder&) = delete;
    const std::string& path() const { return m_path; }

private:
    std::string m_path;
};

// The number of the file system that holds `path`, or 0 when stat fails. Equal numbers mean that
// both paths lie on one file system.
dev_t DeviceOf(const std::string& path) {
    struct stat status {};
    return ::stat(path.c_str(), &status) == 0 ? status.st_dev : 0;
}

// The item's bytes and what follows them arrive exactly, with the digest of the item's bytes,
// whatever the size against the chunk, the item's place in the block and the way of copying.
TEST(BlockItemCopierTest, CopiesExactBytesWithTheirDigest) {
    TempFolder folder;
    constexpr int64_t kSmallChunk = 4096;
    constexpr int64_t kParserChunk = 512 * 1024;
    struct Size {
        const char* name;
        int64_t chunk;
        int64_t size;
    };
    const std::vector<Size> sizes = {
        {"empty", kSmallChunk, 0},
        {"one byte", kSmallChunk, 1},
        {"a chunk less one", kSmallChunk, kSmallChunk - 1},
        {"one chunk", kSmallChunk, kSmallChunk},
        {"a chunk and one", kSmallChunk, kSmallChunk + 1},
        {"many chunks", kSmallChunk, 7 * kSmallChunk + 13},
        {"the parser's chunk less one", kParserChunk, kParserChunk - 1},
        {"the parser's chunk and one", kParserChunk, kParserChunk + 1},
        {"large", kParserChunk, 5 * kParserChunk + 4097},
    };
    // Item starts on a 4096-byte boundary, one byte to either side of one, and well away from one.
    const std::vector<int64_t> offsets = {0, 1, 4095, 4096, 12345};
    const std::vector<BlockItemCopier::Way> ways = {BlockItemCopier::Way::InKernel,
                                                    BlockItemCopier::Way::Buffer};
    // On another file system than the folder's the kernel may refuse to copy between them.
    const ShmFolder shm;
    // The empty path is ruled out before DeviceOf is asked. On a shared device the second round
    // would only repeat the first.
    const bool otherDevice = !shm.path().empty() && DeviceOf(shm.path()) != DeviceOf(folder.path());
    const std::string trailer = "NEXT-ITEM-HEAD";
    for (const Size& size : sizes) {
        for (const int64_t offset : offsets) {
            // The item's seed is at least 7 and the prefix's is 3, so a copy that starts at the
            // wrong offset yields other bytes. At offset 12345 the block is 12345 bytes of prefix,
            // the item, then the 14 bytes of the trailer.
            const std::string item =
                NoiseBytes(static_cast<size_t>(size.size), static_cast<uint32_t>(size.size + 7));
            const std::string block = NoiseBytes(static_cast<size_t>(offset), 3) + item + trailer;
            const std::string expectedDigest = ComputeBufferMD5(item.data(), item.size());
            for (const bool crossDevice : {false, true}) {
                if (crossDevice && !otherDevice) {
                    continue;
                }
                const std::string blockPath = crossDevice ? shm.path() + "/block" : folder / "block";
                WriteText(blockPath, block);
                for (const BlockItemCopier::Way way : ways) {
                    for (const bool withDigest : {true, false}) {
                        SCOPED_TRACE(testing::Message()
                                     << size.name << ", offset " << offset
                                     << (crossDevice ? ", across file systems" : "")
                                     << (way == BlockItemCopier::Way::Buffer ? ", buffer" : ", in kernel")
                                     << (withDigest ? ", with digest" : ""));
                        const std::string itemPath = folder / "item";
                        platform::FileDescriptor in = Open(blockPath, O_RDONLY);
                        // Each combination writes the same item path, so O_TRUNC is needed to drop
                        // the bytes of a longer item copied before.
                        platform::FileDescriptor out = Open(itemPath, O_WRONLY | O_CREAT | O_TRUNC);
                        ASSERT_TRUE(in.Valid() && out.Valid());
                        // The copier is given no offset; the descriptor's position alone says
                        // where the item starts.
                        ASSERT_EQ(::lseek(in.Get(), offset, SEEK_SET), offset);
                        const Copied copied =
                            CopyItem(in.Get(), out.Get(), size.chunk, size.size, way, withDigest);
                        EXPECT_EQ(copied.moved, size.size);
                        EXPECT_EQ(copied.failedSide, BlockItemCopier::Side::None);
                        out.Close();
                        // EXPECT_EQ would print both strings on a mismatch, here up to 2.6 MB of
                        // noise.
                        EXPECT_TRUE(ReadText(itemPath) == item);
                        if (withDigest) {
                            EXPECT_EQ(copied.digest, expectedDigest);
                        }
                        // The block is read on from the end of the item, never past it.
                        std::string next(trailer.size(), '\0');
                        EXPECT_EQ(platform::ReadUpTo(in.Get(), next.data(), next.size()),
                                  static_cast<int64_t>(trailer.size()));
                        EXPECT_EQ(next, trailer);
                    }
                }
            }
        }
    }
}

// From a pipe the kernel cannot copy: the buffer takes over, with the same bytes and digest.
TEST(BlockItemCopierTest, PipeInputFallsBackToTheBuffer) {
    TempFolder folder;
    // One byte, one under a chunk, one over, and more than a pipe holds by default. A pipe may
    // also deliver less than a chunk at a time, so CopyItem adds up what really arrived.
    for (const int64_t size : {int64_t{1}, int64_t{4095}, int64_t{4097}, int64_t{300000}}) {
        SCOPED_TRACE(size);
        const std::string item = NoiseBytes(static_cast<size_t>(size), 9);
        int ends[2];
        ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
        platform::FileDescriptor readEnd(ends[0]);
        platform::FileDescriptor writeEnd(ends[1]);
        // The writer needs its own thread: a pipe holds a limited number of bytes, so writing
        // 300000 from this thread would block with nobody reading.
        std::jthread writer([&] {
            EXPECT_TRUE(platform::WriteAll(writeEnd.Get(), item.data(), item.size()));
            writeEnd.Close();
        });
        const std::string itemPath = folder / "item";
        platform::FileDescriptor out = Open(itemPath, O_WRONLY | O_CREAT | O_TRUNC);
        const Copied copied =
            CopyItem(readEnd.Get(), out.Get(), 4096, size, BlockItemCopier::Way::InKernel, true);
        // The thread uses `writeEnd` and `item` by reference, so it must end before this round
        // destroys them.
        writer.join();
        out.Close();
        EXPECT_EQ(copied.moved, size);
        EXPECT_TRUE(ReadText(itemPath) == item);
        EXPECT_EQ(copied.digest, ComputeBufferMD5(item.data(), item.size()));
    }
}

// A side that cannot be read or written is named, in either way of copying; a block that ends
// inside the item gives its end (0), never bytes it does not have.
TEST(BlockItemCopierTest, FailuresNameTheirSide) {
    TempFolder folder;
    const std::string blockPath = folder / "block";
    const std::string item = NoiseBytes(10000, 5);
    WriteText(blockPath, item);
    struct Case {
        const char* name;
        int inFlags;
        int outFlags;
        int64_t size;
        int64_t expectMoved;
        BlockItemCopier::Side expectSide;
    };
    // The first two cases open a side in the wrong mode, so the open succeeds and the first chunk
    // fails. The third wants 10001 bytes of 10000: after two chunks of 4096, 1809 are wanted and
    // 1808 exist, and a further call meets the end.
    const std::vector<Case> cases = {
        {"block not readable", O_WRONLY, O_WRONLY | O_CREAT | O_TRUNC, 10000, 0, BlockItemCopier::Side::Read},
        {"item not writable", O_RDONLY, O_RDONLY | O_CREAT, 10000, 0, BlockItemCopier::Side::Write},
        {"block ends inside the item", O_RDONLY, O_WRONLY | O_CREAT | O_TRUNC, 10001, 10000,
         BlockItemCopier::Side::None},
    };
    for (const Case& c : cases) {
        for (const BlockItemCopier::Way way :
             {BlockItemCopier::Way::InKernel, BlockItemCopier::Way::Buffer}) {
            for (const bool withDigest : {true, false}) {
                SCOPED_TRACE(testing::Message()
                             << c.name << (way == BlockItemCopier::Way::Buffer ? ", buffer" : "")
                             << (withDigest ? ", with digest" : ""));
                platform::FileDescriptor in = Open(blockPath, c.inFlags);
                platform::FileDescriptor out = Open(folder / "item", c.outFlags);
                ASSERT_TRUE(in.Valid() && out.Valid());
                const Copied copied = CopyItem(in.Get(), out.Get(), 4096, c.size, way, withDigest);
                EXPECT_EQ(copied.moved, c.expectMoved);
                EXPECT_EQ(copied.failedSide, c.expectSide);
                // Running out of input is told from a failure by the result alone: 0 with no side
                // named, against -1 with one.
                EXPECT_EQ(copied.result, c.expectSide == BlockItemCopier::Side::None ? 0 : -1);
            }
        }
    }
}

} // namespace
