/*
 * Compares the compressor's output with that of bzip2's one-call buffer interface and restores it
 * with memory from Bzip2Allocator. A sink lambda collects the compressed pieces and can refuse one
 * by returning false. The calls run from construction through Status and Write to Finish, and an
 * error at one step is expected again from each later call. Memory must be released by Finish or
 * by the failure itself, while the compressor still exists.
 */
#include "transfer/blocks/Bzip2Compressor.h"

#include "transfer/blocks/tests/BlocksTestSupport.h"

#include <gtest/gtest.h>

#include <bzlib.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

using namespace blocks_test;

namespace {

std::string Text(size_t size) {
    std::string text;
    // The current length goes into each line, so neighbouring lines differ while the text still
    // packs well and is the same on every run.
    while (text.size() < size)
        text += "CT slice " + std::to_string(text.size() % 1013) + " HU window 40/400\n";
    text.resize(size);
    return text;
}

// What bzip2's buffer interface makes of `data`: the stream the compressor must write.
std::string Reference(const std::string& data, int blockSize) {
    // bzip2 promises that output fits in the input size plus 1% plus 600 bytes: 300000 bytes get
    // 303600.
    std::string packed(data.size() + data.size() / 100 + 600, '\0');
    unsigned int length = static_cast<unsigned int>(packed.size());
    // `length` goes in as the room available and comes back as the bytes used.
    EXPECT_EQ(BZ2_bzBuffToBuffCompress(packed.data(), &length, const_cast<char*>(data.data()),
                                       static_cast<unsigned int>(data.size()), blockSize, 0, 0),
              BZ_OK);
    packed.resize(length);
    return packed;
}

// Restores `packed` with its memory from `allocator`: BZ_OK or bzip2's error.
int Decompress(const std::string& packed, std::string& restored, Bzip2Allocator& allocator) {
    bz_stream stream{};
    // The hooks must be in place before the init call, which already allocates through them.
    allocator.Attach(stream);
    int result = BZ2_bzDecompressInit(&stream, 0, 0);
    if (result != BZ_OK)
        return result;
    stream.next_in = const_cast<char*>(packed.data());
    stream.avail_in = static_cast<unsigned int>(packed.size());
    std::vector<char> piece(65536);
    // Goes on while input is left or the last piece came back full, since a full piece may mean
    // that more output is waiting.
    do {
        stream.next_out = piece.data();
        stream.avail_out = static_cast<unsigned int>(piece.size());
        result = BZ2_bzDecompress(&stream);
        restored.append(piece.data(), piece.size() - stream.avail_out);
    } while (result == BZ_OK && (stream.avail_in > 0 || stream.avail_out == 0));
    BZ2_bzDecompressEnd(&stream);
    // BZ_OK at this point means the input ran out before the stream's end, so it becomes an error,
    // and only BZ_STREAM_END counts as success.
    return result == BZ_STREAM_END ? BZ_OK : result == BZ_OK ? BZ_UNEXPECTED_EOF : result;
}

TEST(Bzip2CompressorTest, WritesBzip2sOwnStreamAndRoundTripsThroughItsAllocator) {
    struct Case {
        const char* name;
        std::string data;
        int blockSize;
        size_t writeSize;
    };
    // Block size 1 means 100000 bytes, so 350000 bytes span several blocks. Writes of 7777 cross
    // the block limits at odd places and end with one of 35 bytes.
    const std::vector<Case> cases = {
        {"empty", "", 9, 1},
        {"one byte", "x", 9, 1},
        {"several blocks in odd writes", Text(350000), 1, 7777},
        {"several blocks in one write", Text(350000), 1, 350000},
        {"noise at block size 9", NoiseBytes(300000, 5), 9, 65536},
        {"output of many pieces", NoiseBytes(5 * Bzip2Compressor::kOutputPiece + 11, 6), 2, 100000},
    };
    for (const auto& c : cases) {
        std::string packed;
        size_t largestPiece = 0;
        Bzip2Compressor compressor(c.blockSize, 0, [&](const char* data, size_t size) {
            packed.append(data, size);
            largestPiece = std::max(largestPiece, size);
            return true;
        });
        ASSERT_EQ(compressor.Status(), BZ_OK) << c.name;
        // bzip2 compresses with about 8 bytes of work area for each byte of block, plus some fixed
        // tables: more than 7200000 at block size 9.
        EXPECT_GT(compressor.MemoryInUse(), static_cast<size_t>(c.blockSize) * 100000 * 8) << c.name;
        // Empty data skips this loop, so Finish alone must write the whole valid stream.
        for (size_t at = 0; at < c.data.size(); at += c.writeSize) {
            const size_t size = std::min(c.writeSize, c.data.size() - at);
            ASSERT_EQ(compressor.Write(c.data.data() + at, size), BZ_OK) << c.name;
        }
        ASSERT_EQ(compressor.Finish(), BZ_OK) << c.name;
        EXPECT_EQ(compressor.MemoryInUse(), 0u) << c.name;
        EXPECT_LE(largestPiece, Bzip2Compressor::kOutputPiece) << c.name;
        EXPECT_EQ(packed, Reference(c.data, c.blockSize)) << c.name;

        Bzip2Allocator allocator;
        std::string restored;
        ASSERT_EQ(Decompress(packed, restored, allocator), BZ_OK) << c.name;
        EXPECT_EQ(restored, c.data) << c.name;
        EXPECT_EQ(allocator.InUse(), 0u) << c.name;
    }
}

TEST(Bzip2CompressorTest, FailuresAreBzip2ErrorsThatStay) {
    const std::string data = Text(250000);
    struct Case {
        const char* name;
        int blockSize;
        size_t budget;
        size_t sinkTakes; // bytes the sink keeps before it refuses
        bool finishFirst; // writes once more after the stream ended
        int error;
    };
    // At block size 9 the budget of 4194304 holds one work area of 3600000 bytes but not the
    // second. The budget and block size cases fail in the constructor, the others only in later
    // calls.
    const std::vector<Case> cases = {
        {"work areas beyond the budget", 9, 4u << 20, SIZE_MAX, false, BZ_MEM_ERROR},
        {"nothing at all", 1, 0, SIZE_MAX, false, BZ_MEM_ERROR},
        {"block size 0", 0, SIZE_MAX, SIZE_MAX, false, BZ_PARAM_ERROR},
        {"block size 10", 10, SIZE_MAX, SIZE_MAX, false, BZ_PARAM_ERROR},
        {"a sink that refuses", 1, SIZE_MAX, 100, false, BZ_IO_ERROR},
        {"a write after the end", 1, SIZE_MAX, SIZE_MAX, true, BZ_SEQUENCE_ERROR},
    };
    for (const auto& c : cases) {
        std::string packed;
        Bzip2Compressor compressor(
            c.blockSize, 0,
            [&](const char* bytes, size_t size) {
                // A piece is taken whole or not at all; with SIZE_MAX the limit is never reached.
                if (packed.size() + size > c.sinkTakes)
                    return false;
                packed.append(bytes, size);
                return true;
            },
            c.budget);
        // A stream that ended well must still report BZ_OK, so that the loop below makes the late
        // write that fails.
        if (c.finishFirst) {
            ASSERT_EQ(compressor.Finish(), BZ_OK) << c.name;
        }
        int result = compressor.Status();
        // bzip2 holds input back until a block is full, so a refusing sink may show in any of
        // these writes or only in Finish.
        for (int round = 0; round < 3 && result == BZ_OK; ++round)
            result = compressor.Write(data.data(), data.size());
        if (result == BZ_OK)
            result = compressor.Finish();
        EXPECT_EQ(result, c.error) << c.name;
        EXPECT_EQ(compressor.Status(), c.error) << c.name;
        // Even a harmless call must return the first error, not BZ_OK or a sequence error.
        EXPECT_EQ(compressor.Write("x", 1), c.error) << c.name;
        EXPECT_EQ(compressor.Finish(), c.error) << c.name;
        EXPECT_EQ(compressor.MemoryInUse(), 0u) << c.name;
    }
}

TEST(Bzip2CompressorTest, ARestoreBeyondItsBudgetIsAMemoryError) {
    std::string packed;
    Bzip2Compressor compressor(9, 0, [&](const char* data, size_t size) {
        packed.append(data, size);
        return true;
    });
    // The small input does not help the restore: bzip2 sizes its memory by the block size in the
    // stream's header, not by the data.
    const std::string data = Text(20000);
    ASSERT_EQ(compressor.Write(data.data(), data.size()), BZ_OK);
    ASSERT_EQ(compressor.Finish(), BZ_OK);

    Bzip2Allocator allocator(1u << 20); // block size 9 restores through 3.6 MB
    std::string restored;
    // The decoder's small state fits the budget, so the init succeeds and the failure comes once
    // the header is read. Decompress still ends the stream, which is what brings InUse back to 0.
    EXPECT_EQ(Decompress(packed, restored, allocator), BZ_MEM_ERROR);
    EXPECT_EQ(allocator.InUse(), 0u);
}

} // namespace
