#include "transfer/blocks/ZlibBlockCodec.h"

#include "transfer/blocks/ZlibEngine.h"
#include "transfer/blocks/tests/BlocksTestSupport.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zlib.h>

#include <optional>
#include <string>
#include <vector>

using namespace blocks_test;

namespace {

// 16-bit samples of a smooth picture with a little noise: compresses as CT images do.
std::string ImageLike(size_t size) {
    std::string bytes(size, '\0');
    uint32_t noise = 12345;
    for (size_t i = 0; i + 1 < size; i += 2) {
        const size_t x = (i / 2) % 512;
        const size_t y = (i / 2) / 512;
        noise = noise * 1103515245u + 12345u;
        const unsigned value = 1000 + static_cast<unsigned>((x * 3 + y * 5) % 300) + ((noise >> 16) % 16);
        bytes[i] = static_cast<char>(value & 0xFF);
        bytes[i + 1] = static_cast<char>(value >> 8);
    }
    return bytes;
}

// The stream inflated by zlib itself, in one call that must reach the stream's end with every
// byte read; nothing when zlib refuses it.
std::optional<std::string> ZlibInflate(const std::string& stream, size_t expected) {
    std::string out(expected + 1, '\0');
    z_stream z{};
    if (inflateInit(&z) != Z_OK)
        return std::nullopt;
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(stream.data()));
    z.avail_in = static_cast<uInt>(stream.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    const int result = inflate(&z, Z_FINISH);
    const bool whole = result == Z_STREAM_END && z.avail_in == 0;
    out.resize(z.total_out);
    inflateEnd(&z);
    if (!whole)
        return std::nullopt;
    return out;
}

// A zlib stream of the bytes made by zlib at `level`.
std::string ZlibDeflate(const std::string& bytes, int level) {
    uLongf size = compressBound(static_cast<uLong>(bytes.size()));
    std::string out(size, '\0');
    EXPECT_EQ(compress2(reinterpret_cast<Bytef*>(out.data()), &size,
                        reinterpret_cast<const Bytef*>(bytes.data()), static_cast<uLong>(bytes.size()),
                        level),
              Z_OK);
    out.resize(size);
    return out;
}

class ZlibBlockCodecTest : public ::testing::Test {
protected:
    std::string Write(const std::string& name, const std::string& bytes) {
        const std::string path = folder / name;
        WriteText(path, bytes);
        return path;
    }
    TempFolder folder;
};

// Each block is made whole unless it is larger than the codec holds whole (a small bound here),
// and either way zlib reads the stream back byte for byte, as does the codec's own inflating, which
// also reads whole what fits.
TEST_F(ZlibBlockCodecTest, BlocksRoundTripThroughZlibWholeOrInSteps) {
    constexpr uint64_t kLimit = 4 << 20;
    struct Case {
        const char* name;
        std::string bytes;
        bool wholeDeflate;
        bool wholeInflate;
    };
    const std::vector<Case> cases = {
        {"empty", "", true, true},
        {"one byte", "x", true, true},
        {"CT-like", ImageLike(3 << 20), true, true},
        {"noise, which grows", NoiseBytes(300 * 1024 + 5), true, true},
        {"exactly the bound", ImageLike(kLimit), true, true},
        // Noise stays beyond the bound compressed too.
        {"beyond the bound", NoiseBytes(kLimit + 1), false, false},
        // A small stream that inflates beyond the bound is read whole, then inflated in steps.
        {"inflates beyond the bound", std::string(3 * kLimit, '\0'), false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string source = Write("source", c.bytes);
        const std::string packed = folder / "packed";
        const std::string restored = folder / "restored";
        ZlibBlockCodec codec({}, kLimit);
        ASSERT_EQ(codec.Compress(source, packed), 0);
        EXPECT_EQ(codec.LastRunWhole(), c.wholeDeflate);
        const std::optional<std::string> inflated = ZlibInflate(ReadText(packed), c.bytes.size());
        ASSERT_TRUE(inflated.has_value());
        EXPECT_TRUE(*inflated == c.bytes);

        ASSERT_EQ(codec.Decompress(packed, restored), 0);
        EXPECT_EQ(codec.LastRunWhole(), c.wholeInflate);
        EXPECT_TRUE(ReadText(restored) == c.bytes);
        struct stat info {};
        ASSERT_EQ(::stat(restored.c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 0777, 0600u);
    }
}

// Streams of other makers (zlib's stored, fastest and best levels, the engine's own) inflate whole,
// and bytes after a stream's end are left as zlib's inflate leaves them.
TEST_F(ZlibBlockCodecTest, InflatesWhatZlibMakesAndIgnoresBytesAfterTheEnd) {
    const std::string data = ImageLike(1 << 20);
    const std::string plain = Write("plain", data);
    ASSERT_EQ(ZlibEngine().Compress(plain, folder / "engine"), 0);
    const std::vector<std::pair<const char*, std::string>> streams = {
        {"stored", ZlibDeflate(data, 0)},
        {"level 1", ZlibDeflate(data, 1)},
        {"level 9", ZlibDeflate(data, 9)},
        {"the engine's", ReadText(folder / "engine")},
        {"followed by other bytes", ZlibDeflate(data, 6) + "trailing bytes"},
    };
    for (const auto& [name, stream] : streams) {
        SCOPED_TRACE(name);
        ZlibBlockCodec codec;
        ASSERT_EQ(codec.Decompress(Write("stream", stream), folder / "restored"), 0);
        EXPECT_TRUE(codec.LastRunWhole());
        EXPECT_TRUE(ReadText(folder / "restored") == data);
    }
}

// A stream that does not inflate gets zlib's own verdict, the one the engine gives and the words
// the download tells with it, and leaves no output (a stale one from before is removed too).
TEST_F(ZlibBlockCodecTest, DamagedStreamsGetZlibsVerdictAndLeaveNoOutput) {
    const std::string data = ImageLike(600000);
    const std::string good = ZlibDeflate(data, 6);
    std::string flipped = good;
    flipped[good.size() / 2] = static_cast<char>(flipped[good.size() / 2] ^ 0x5A);
    std::string badChecksum = good;
    badChecksum.back() = static_cast<char>(badChecksum.back() ^ 1);
    std::string dictionary = good;
    dictionary[1] = static_cast<char>(0xBB); // FDICT set, check bits kept valid (0x78BB % 31 == 0)
    const std::vector<std::pair<const char*, std::string>> streams = {
        {"empty", ""},
        {"truncated", good.substr(0, good.size() / 2)},
        {"without its checksum", good.substr(0, good.size() - 4)},
        {"a byte changed", flipped},
        {"checksum wrong", badChecksum},
        {"needs a dictionary", dictionary},
        {"no zlib stream", NoiseBytes(10000)},
    };
    for (const auto& [name, stream] : streams) {
        SCOPED_TRACE(name);
        const std::string source = Write("damaged", stream);
        const std::string out = folder / "out";
        ZlibEngine engine;
        const int expected = engine.Decompress(source, out);
        ASSERT_NE(expected, 0);
        WriteText(out, "stale");
        const int result = ZlibBlockCodec().Decompress(source, out);
        EXPECT_EQ(result, expected);
        EXPECT_EQ(ZlibEngine::DescribeDamagedBlock(result), ZlibEngine::DescribeDamagedBlock(expected));
        EXPECT_FALSE(FileExists(out));
    }
}

// A cancel asked at any stage of a run ends it as aborted, without output; a run that was not
// cancelled asks more than once, so a compression is never out of a cancel's reach for longer
// than one stage.
TEST_F(ZlibBlockCodecTest, ACancelAtAnyStageEndsTheRunWithoutOutput) {
    const std::string data = ImageLike(2 << 20);
    const std::string source = Write("source", data);
    const std::string packed = folder / "packed";
    ASSERT_EQ(ZlibBlockCodec().Compress(source, packed), 0);
    for (const bool deflating : {true, false}) {
        int asks = 0;
        ZlibBlockCodec counting([&asks] {
            ++asks;
            return false;
        });
        const std::string out = folder / "counted";
        ASSERT_EQ(deflating ? counting.Compress(source, out) : counting.Decompress(packed, out), 0);
        EXPECT_GE(asks, 3) << deflating;
        for (int stage = 1; stage <= asks; ++stage) {
            SCOPED_TRACE(stage);
            int asked = 0;
            ZlibBlockCodec codec([&asked, stage] { return ++asked >= stage; });
            const std::string output = folder / "out";
            WriteText(output, "stale");
            const int result = deflating ? codec.Compress(source, output) : codec.Decompress(packed, output);
            EXPECT_EQ(result, ZlibEngine::kAborted) << deflating;
            EXPECT_FALSE(FileExists(output)) << deflating;
        }
    }
}

TEST_F(ZlibBlockCodecTest, FilesThatCannotBeReadOrWrittenEndWithAnErrorAndNoStaleOutput) {
    const std::string good = Write("good", ImageLike(200000));
    struct Case {
        const char* name;
        std::string source;
        std::string destination;
    };
    const std::vector<Case> cases = {
        {"missing source", folder / "missing", folder / "out"},
        {"source is a folder", folder.path(), folder / "out"},
        {"destination folder missing", good, folder / "no/such/out"},
        {"full disk", good, "/dev/full"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WriteText(folder / "out", "stale");
        EXPECT_EQ(ZlibBlockCodec().Compress(c.source, c.destination), Z_ERRNO);
        EXPECT_FALSE(FileExists(c.destination) && c.destination != "/dev/full");
    }
    // The device itself is never removed.
    EXPECT_TRUE(FileExists("/dev/full"));
}

} // namespace
