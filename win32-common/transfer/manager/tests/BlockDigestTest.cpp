// The block digest: the MD5 of a block's bytes handed over in order equals that of the file, a
// block written otherwise or not as long as handed over gets none, and a backlog holds the writer
// without losing or reordering bytes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "transfer/blocks/FileMD5.h"
#include "transfer/manager/BlockDigest.h"

namespace {

std::string Pattern(size_t size, unsigned seed) {
    std::string bytes(size, '\0');
    for (size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<char>((i * 131 + seed * 7 + i / 251) & 0xFF);
    return bytes;
}

TEST(BlockDigestTest, BlocksHandedOverInOrderGetTheMD5OfTheirBytes) {
    // A backlog smaller than one piece: the writer waits for the digest at every piece.
    BlockDigest digest(1000);
    std::vector<std::shared_future<std::string>> results;
    std::vector<std::string> blocks;
    for (unsigned n = 0; n < 3; ++n) {
        digest.Begin();
        std::string whole;
        for (unsigned piece = 0; piece < 4; ++piece) {
            const std::string header = "0000000000001234" + std::to_string(n * 10 + piece);
            const std::string data = Pattern(3000 + piece * 17, n * 4 + piece);
            whole += header + data;
            digest.Add(header);
            digest.Add(std::vector<char>(data.begin(), data.end()));
        }
        results.push_back(digest.End(static_cast<int64_t>(whole.size())));
        blocks.push_back(whole);
    }
    for (size_t n = 0; n < blocks.size(); ++n)
        EXPECT_EQ(results[n].get(), ComputeBufferMD5(blocks[n].data(), blocks[n].size())) << "block " << n;
}

TEST(BlockDigestTest, BlocksWithoutATrustworthyDigestGetNone) {
    BlockDigest digest;
    struct Case {
        const char* name;
        bool spoil;
        int64_t lengthDelta;
    };
    for (const Case& c : {Case{"written in place", true, 0}, Case{"longer on disc", false, 1},
                          Case{"shorter on disc", false, -1}}) {
        digest.Begin();
        const std::string bytes = Pattern(5000, 3);
        digest.Add(bytes);
        if (c.spoil)
            digest.Spoil();
        digest.Add(std::string("more"));
        EXPECT_EQ(digest.End(static_cast<int64_t>(bytes.size()) + 4 + c.lengthDelta).get(), "") << c.name;
    }
    // Nothing begun, and a block begun but dropped for the next one.
    EXPECT_EQ(digest.End(0).get(), "");
    digest.Begin();
    digest.Add(std::string("dropped"));
    digest.Begin();
    digest.Add(std::string("kept"));
    EXPECT_EQ(digest.End(4).get(), ComputeBufferMD5("kept", 4));
}

TEST(BlockDigestTest, EndingTheDigestFinishesWhatWasHandedOver) {
    std::shared_future<std::string> result;
    const std::string bytes = Pattern(1 << 20, 9);
    {
        BlockDigest digest;
        digest.Begin();
        for (int i = 0; i < 8; ++i)
            digest.Add(bytes);
        result = digest.End(8 << 20);
    }
    MD5Context whole;
    for (int i = 0; i < 8; ++i)
        whole.MD5Update(bytes.data(), bytes.size());
    unsigned char md5[16];
    whole.MD5Final(md5);
    EXPECT_EQ(result.get(), MD5DigestToHex(md5));
}

} // namespace
