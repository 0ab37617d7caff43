// The block digest: blocks digested side by side get the MD5 of their files as they ended (items
// completed in place before they are handed over included), a block that ends otherwise than it
// was handed over or cannot be read gets none, and ending the digest finishes what was ended.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "platform/core/FileDescriptor.h"
#include "tools/testsupport/TestSupport.h"
#include "transfer/blocks/FileMD5.h"
#include "transfer/manager/BlockDigest.h"

namespace {

std::string Pattern(size_t size, unsigned seed) {
    std::string bytes(size, '\0');
    for (size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<char>((i * 131 + seed * 7 + i / 251) & 0xFF);
    return bytes;
}

// A block file written the way the packing writes one: items appended, each complete (its header
// patched in place) before the digest is told of it.
class BlockWriter {
public:
    BlockWriter(BlockDigest& digest, const std::string& path)
        : m_digest(digest), m_file(platform::OpenPrivateFile(path, O_TRUNC)) {
        digest.Begin(path);
    }
    void Item(const std::string& data) {
        const std::string header = "0000000000001234" + std::string(32, '0');
        Append(header + data);
        const std::string md5 = ComputeBufferMD5(data.data(), data.size());
        EXPECT_EQ(::pwrite(m_file.Get(), md5.data(), md5.size(), m_length - data.size() - 32), 32);
        m_whole.replace(m_whole.size() - data.size() - 32, 32, md5);
        m_digest.Extend(m_length);
    }
    void Append(const std::string& bytes) {
        EXPECT_TRUE(platform::WriteAll(m_file.Get(), bytes.data(), bytes.size()));
        m_length += static_cast<int64_t>(bytes.size());
        m_whole += bytes;
    }
    int64_t Length() const { return m_length; }
    std::string MD5() const { return ComputeBufferMD5(m_whole.data(), m_whole.size()); }

private:
    BlockDigest& m_digest;
    platform::FileDescriptor m_file;
    int64_t m_length = 0;
    std::string m_whole;
};

TEST(BlockDigestTest, BlocksDigestedSideBySideGetTheMD5OfTheirFiles) {
    testsupport::TempFolder folder("block-digest");
    struct Case {
        const char* name;
        int workers;
        int64_t batch;
    };
    for (const Case& c :
         {Case{"one worker, a hand-over per item", 1, 1}, Case{"four workers, batches", 4, 20000},
          Case{"batch larger than a block", 3, 1 << 30}}) {
        SCOPED_TRACE(c.name);
        BlockDigest digest(c.workers, c.batch);
        std::vector<std::shared_future<std::string>> results;
        std::vector<std::string> expected;
        for (unsigned n = 0; n < 8; ++n) {
            BlockWriter block(digest, folder / ("block-" + std::to_string(n)));
            for (unsigned item = 0; item < 5 + n; ++item)
                block.Item(Pattern(3000 + item * 4099 + n * 17, n * 16 + item));
            expected.push_back(block.MD5());
            results.push_back(digest.End(block.Length()));
        }
        for (size_t n = 0; n < expected.size(); ++n)
            EXPECT_EQ(results[n].get(), expected[n]) << "block " << n;
    }
}

TEST(BlockDigestTest, BlocksWithoutATrustworthyDigestGetNone) {
    testsupport::TempFolder folder("block-digest");
    BlockDigest digest(2, 1);
    struct Case {
        const char* name;
        int64_t lengthDelta;    // the length the block ends with beyond what was handed over
        bool removedBeforeRead; // the file is gone before the digest could read it
    };
    for (const Case& c : {Case{"longer than handed over", 1, false},
                          Case{"shorter than handed over", -1, false}, Case{"not readable", 0, true}}) {
        SCOPED_TRACE(c.name);
        const std::string path = folder / c.name;
        // A batch no item reaches: nothing is read before the end.
        BlockDigest late(1, 1 << 30);
        BlockWriter block(late, path);
        block.Item(Pattern(5000, 3));
        if (c.removedBeforeRead) {
            ASSERT_EQ(::unlink(path.c_str()), 0);
        }
        EXPECT_EQ(late.End(block.Length() + c.lengthDelta).get(), "");
    }
    // Nothing begun, and a block begun but dropped for the next one.
    EXPECT_EQ(digest.End(0).get(), "");
    BlockWriter dropped(digest, folder / "dropped");
    dropped.Item(Pattern(7000, 5));
    BlockWriter kept(digest, folder / "kept");
    kept.Item(Pattern(4000, 6));
    EXPECT_EQ(digest.End(kept.Length()).get(), kept.MD5());
    // A block's bytes not yet final (an item being written) are not read.
    BlockWriter partial(digest, folder / "partial");
    partial.Item(Pattern(2000, 7));
    partial.Append("an item not complete");
    EXPECT_EQ(digest.End(partial.Length()).get(), "");
}

TEST(BlockDigestTest, EndingTheDigestFinishesTheBlocksThatEnded) {
    testsupport::TempFolder folder("block-digest");
    std::vector<std::shared_future<std::string>> results;
    std::vector<std::string> expected;
    {
        BlockDigest digest(2, 1 << 30);
        for (int n = 0; n < 4; ++n) {
            BlockWriter block(digest, folder / ("block-" + std::to_string(n)));
            for (int i = 0; i < 4; ++i)
                block.Item(Pattern(1 << 20, static_cast<unsigned>(n * 4 + i)));
            expected.push_back(block.MD5());
            results.push_back(digest.End(block.Length()));
        }
        // An unfinished block is dropped.
        BlockWriter unfinished(digest, folder / "unfinished");
        unfinished.Item(Pattern(1000, 1));
    }
    for (size_t n = 0; n < expected.size(); ++n)
        EXPECT_EQ(results[n].get(), expected[n]) << "block " << n;
}

} // namespace
