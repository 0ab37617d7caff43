/*
 * Checks how reply text from the server is turned into values, by passing hand-written tags to the
 * readers and comparing the fields they return. The number tests are tables of a text and the
 * value expected for it, run through WholeNumber or through the static Read of a reply type. What
 * an unusable number becomes depends on its field: a default, the nearest limit, or 0 for none.
 * The last test reads one full download reply, covering its texts, flags, nested blocks and the
 * folder's fallback. No state is shared between the tests, so they may run in any order.
 */
#include "transfer/manager/TransferReplyValues.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "transfer/http/CZantroConnect.h"

namespace {

using TransferReplyValues::DownloadReply;
using TransferReplyValues::SetupReply;

// Puts the value in as it stands, without escaping: Tag("remoteport", "104") gives
// <remoteport>104</remoteport>, and a value holding "<" would become markup of its own.
std::string Tag(const std::string& name, const std::string& value) {
    return "<" + name + ">" + value + "</" + name + ">";
}

// A number too large for 64 bits still counts as a number and takes the nearest limit, while text
// that is no number gives nullopt. Callers can so tell "0" from an empty text. 9223372036854775808
// is one above INT64_MAX and comes back as INT64_MAX.
TEST(TransferReplyValues, WholeNumbersAreDigitsWithOneSignAndBlanksAround) {
    struct Case {
        const char* text;
        std::optional<int64_t> value;
    };
    const Case cases[] = {
        {"0", 0},
        {" 42\t\r\n", 42},
        {"+7", 7},
        {"-7", -7},
        {"9223372036854775808", INT64_MAX},
        {"-9223372036854775809", INT64_MIN},
        {"", std::nullopt},
        {"  ", std::nullopt},
        {"+", std::nullopt},
        {"-", std::nullopt},
        {"+-12", std::nullopt},
        {"--1", std::nullopt},
        {"1 2", std::nullopt},
        {"0x10", std::nullopt},
        {"1e3", std::nullopt},
    };
    for (const Case& c : cases)
        EXPECT_EQ(TransferReplyValues::WholeNumber(c.text), c.value) << c.text;
}

// Both replies take a buffer size by the same rule: a whole number above 0, at most the largest;
// anything else is the default.
TEST(TransferReplyValues, BufferSizesOfBothRepliesTakeTheSameRule) {
    // The two expected sizes are separate because unusable text falls back to a default per
    // buffer; for a usable number they are equal.
    struct Case {
        const char* text;
        int file;
        int inet;
    };
    const int kFile = TransferReplyValues::kDefaultFileBufferSize;
    const int kInet = TransferReplyValues::kDefaultInetBufferSize;
    const int kLargest = TransferReplyValues::kLargestBufferSize;
    const Case cases[] = {
        {"", kFile, kInet},
        {"4096", 4096, 4096},
        {" 8192\n", 8192, 8192},
        {"+16", 16, 16},
        {"1", 1, 1},
        {"0", kFile, kInet},
        {"-1", kFile, kInet},
        {"-65536", kFile, kInet},
        {"abc", kFile, kInet},
        {"12abc", kFile, kInet},
        {"1.5", kFile, kInet},
        {"- 5", kFile, kInet},
        // Beyond an int, and beyond 64 bits: the largest, never a wrapped negative.
        {"2147483648", kLargest, kLargest},
        {"4294967295", kLargest, kLargest},
        {"99999999999999999999999", kLargest, kLargest},
        {"-99999999999999999999999", kFile, kInet},
    };
    for (const Case& c : cases) {
        // One reply goes to both readers with the same text in both size tags, so a rule changed
        // in one reader alone fails here.
        const std::string reply =
            Tag("transferid", "T") + Tag("filebuffersize", c.text) + Tag("inetbuffersize", c.text);
        const SetupReply setup = SetupReply::Read(reply);
        const DownloadReply download = DownloadReply::Read(reply);
        EXPECT_EQ(setup.fileBufferSize, c.file) << c.text;
        EXPECT_EQ(setup.inetBufferSize, c.inet) << c.text;
        EXPECT_EQ(download.fileBufferSize, c.file) << c.text;
        EXPECT_EQ(download.inetBufferSize, c.inet) << c.text;
    }
}

// A count of jobs is taken from 1 to 10; any other (also a negative count, which the set-up reply
// let through) is none, and the counts in force stay.
TEST(TransferReplyValues, CountsOfJobsOutsideOneToTenAreNone) {
    struct Case {
        const char* text;
        // 0 stands for none, which cannot be mistaken for a count because the range starts at 1.
        int taken;
    };
    // 4294967298 is 2^32 + 2: cut to 32 bits before the range check it would pass as 2, so the
    // check has to see the full value. "3x" shows that leading digits do not save a text with
    // anything else behind them.
    const Case cases[] = {{"1", 1},  {"10", 10}, {"4", 4},  {"11", 0},        {"0", 0},
                          {"-1", 0}, {"-5", 0},  {"", 0},   {"3x", 0},        {"99999999999", 0},
                          {"x", 0},  {" 2 ", 2}, {"-0", 0}, {"4294967298", 0}};
    for (const Case& c : cases) {
        const std::string reply = Tag("concurrents", c.text);
        EXPECT_EQ(SetupReply::Read(reply).concurrents, c.taken) << c.text;
        EXPECT_EQ(DownloadReply::Read(reply).concurrents, c.taken) << c.text;
    }
}

// A port out of range never wraps into one: 4294967400 was port 104 once.
TEST(TransferReplyValues, PacsPortIsOneTo65535OrNone) {
    struct Case {
        const char* text;
        int port;
    };
    // 65536 is the first value past the range and must give 0, not 65535: a port is dropped rather
    // than moved to the nearest limit. 4294967400 is 2^32 + 104, hence the 104 a cut to 32 bits
    // would leave.
    const Case cases[] = {{"104", 104}, {"65535", 65535},  {"1", 1},    {"0", 0}, {"65536", 0},
                          {"-104", 0},  {"4294967400", 0}, {"104x", 0}, {"", 0},  {" 11112 ", 11112}};
    for (const Case& c : cases)
        EXPECT_EQ(DownloadReply::Read(Tag("remoteport", c.text)).remotePort, c.port) << c.text;
}

TEST(TransferReplyValues, BlockSizeIsFromTheSmallestToTheLargestAndNoneWithoutTheTag) {
    struct Case {
        // Holds the whole reply, not just the number, so that a case can leave the tag out.
        const char* reply;
        int64_t size;
    };
    const int64_t kSmallest = TransferReplyValues::kSmallestBlockSize;
    // A missing or empty tag gives 0, but a tag with unusable text such as "lots" gives the
    // smallest size: once the server names a size, the result lies between the two limits.
    // 2147483647 must come back unchanged.
    const Case cases[] = {
        {"", 0},
        {"<blocksize></blocksize>", 0},
        {"<blocksize>50000000</blocksize>", 50000000},
        {"<blocksize>5</blocksize>", kSmallest},
        {"<blocksize>-50000000</blocksize>", kSmallest},
        {"<blocksize>lots</blocksize>", kSmallest},
        // No block is larger than the largest: the size computed from it stays defined.
        {"<blocksize>99999999999999999999</blocksize>", TransferReplyValues::kLargestBlockSize},
        {"<blocksize>9223372036854775807</blocksize>", TransferReplyValues::kLargestBlockSize},
        {"<blocksize>2147483648</blocksize>", TransferReplyValues::kLargestBlockSize},
        {"<blocksize>2147483647</blocksize>", 2147483647},
    };
    for (const Case& c : cases)
        EXPECT_EQ(SetupReply::Read(c.reply).blockSize, c.size) << c.reply;
}

TEST(TransferReplyValues, DownloadReplyValuesAndFlags) {
    const std::string reply =
        "<reply>" + Tag("transferid", "blk-7") + Tag("environment", "vrk") +
        Tag("accessurl", "pri=https://a.test") + Tag("localstorage", "C:\\out\\--Holding--") +
        Tag("callingae", "PEROVEX") + Tag("calledae", "PACS") + Tag("remotehost", "pacs.test") +
        Tag("pacsprofile", "main") + Tag("dicomdirloc", "FULL\\d") + Tag("downloaddesc", "Study") +
        Tag("dicomdir", "true") + Tag("transcode", "TRUE") + Tag("blockingTimeout", "-3") +
        Tag("compression", "ZLIB") + "<blocks><block id=\"a\" stinfo=\"other\"/></blocks></reply>";
    const DownloadReply values = DownloadReply::Read(reply);
    EXPECT_EQ(values.transferId, "blk-7");
    EXPECT_EQ(values.environment, "vrk");
    EXPECT_EQ(values.accessUrl, "pri=https://a.test");
    // The folders as the server names them: the run resolves and checks them.
    EXPECT_EQ(values.folder, "C:\\out\\--Holding--");
    EXPECT_EQ(values.dicomdirLocation, "FULL\\d");
    EXPECT_EQ(values.callingAE, "PEROVEX");
    EXPECT_EQ(values.calledAE, "PACS");
    EXPECT_EQ(values.remoteHost, "pacs.test");
    // The reply has no "remoteport" tag, and a missing port reads as 0.
    EXPECT_EQ(values.remotePort, 0);
    EXPECT_EQ(values.pacsProfile, "main");
    EXPECT_EQ(values.description, "Study");
    EXPECT_TRUE(values.dicomdir);
    // Only "true" asks for either.
    EXPECT_FALSE(values.transcode);
    // The server's text is kept as sent beside the number made from it.
    EXPECT_EQ(values.blockingTimeoutText, "-3");
    // The expected number comes from SaneBlockingTimeout itself, so this shows that the reply's
    // value goes through that function, not which limits it applies.
    EXPECT_EQ(values.blockingTimeout, CZantroConnect::SaneBlockingTimeout(std::string("-3")));
    EXPECT_EQ(values.compression, "ZLIB");
    // The text inside <blocks> is returned without the enclosing tag. Its "stinfo" of "other" had
    // no effect on the folder above, since "localstorage" was given.
    EXPECT_EQ(values.blocks, "<block id=\"a\" stinfo=\"other\"/>");
    // Without "localstorage" the first block's "stinfo" names the folder.
    EXPECT_EQ(DownloadReply::Read("<blocks><block id=\"a\" stinfo=\"--Holding--\\x\"/></blocks>").folder,
              "--Holding--\\x");
}

} // namespace
