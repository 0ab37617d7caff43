/*
 * Checks ComputeFileMD5 against fixed digests and against the md5sum tool run on the same file, so
 * that a file read in pieces, a buffer hashed in one call and an outside program must agree. Paths
 * that cannot be read must give an empty optional.
 */
#include "transfer/blocks/FileMD5.h"

#include "transfer/blocks/tests/BlocksTestSupport.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <future>
#include <unistd.h>

using namespace blocks_test;

namespace {

TEST(FileMD5Test, MatchesRfcVectorsAndMd5sum) {
    TempFolder folder;
    struct Case {
        const char* name;
        std::string bytes;
        const char* expected; // RFC 1321 test suite, or null to ask md5sum
    };
    // MD5 appends a 0x80 byte and an 8-byte length, so 55 bytes fill one 64-byte block (55 + 1 +
    // 8) while 56 spill into a second.
    const std::vector<Case> cases = {
        {"empty", "", "d41d8cd98f00b204e9800998ecf8427e"},
        {"abc", "abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"digits", "12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
        {"55 bytes (one padding block)", std::string(55, 'a'), nullptr},
        {"56 bytes (two padding blocks)", std::string(56, 'a'), nullptr},
        {"larger than the read buffer", NoiseBytes(3 * 256 * 1024 + 123), nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = folder / "file";
        WriteText(path, c.bytes);
        const auto digest = ComputeFileMD5(path);
        ASSERT_TRUE(digest.has_value());
        EXPECT_EQ(*digest, c.expected != nullptr ? std::string(c.expected) : Md5sum(path));
        EXPECT_EQ(*digest, Md5sum(path));
        EXPECT_EQ(ComputeBufferMD5(c.bytes.data(), c.bytes.size()), *digest);
    }
}

TEST(FileMD5Test, UnreadableFilesGiveNoDigest) {
    TempFolder folder;
    EXPECT_FALSE(ComputeFileMD5(folder / "missing").has_value());
    // A folder opens but cannot be read: an error, not an empty file.
    EXPECT_FALSE(ComputeFileMD5(folder.path()).has_value());
}

TEST(FileMD5Test, DigestToHexIsLowercaseInDigestOrder) {
    unsigned char digest[16];
    for (int i = 0; i < 16; ++i) {
        // 17 is 0x11, so byte i has two equal hex digits: 1 gives 11, 15 gives 255, ff.
        digest[i] = static_cast<unsigned char>(i * 17);
    }
    EXPECT_EQ(MD5DigestToHex(digest), "00112233445566778899aabbccddeeff");
}

TEST(FileMD5Test, SparseFileOverFourGiB) {
    TempFolder folder;
    const std::string path = folder / "sparse";
    // 4 GiB + 4097 bytes of holes with a few real bytes near the end and past the 4 GiB mark.
    const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, (int64_t(1) << 32) + 4097), 0);
    // A size or offset cut to 32 bits would leave a 4097-byte file, so the digests would differ.
    ASSERT_EQ(::pwrite(fd, "tail", 4, (int64_t(1) << 32) + 100), 4);
    ::close(fd);
    // Both digests are computed at once, after the file is closed. If the assertion below returns
    // early, the future's destructor still waits for md5sum.
    auto peer = std::async(std::launch::async, [&] { return Md5sum(path); });
    const auto digest = ComputeFileMD5(path);
    ASSERT_TRUE(digest.has_value());
    EXPECT_EQ(*digest, peer.get());
}

} // namespace
