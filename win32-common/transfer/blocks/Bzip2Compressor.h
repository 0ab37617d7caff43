// Compresses a stream of bytes with bzip2, its memory from a Bzip2Allocator of its own, and hands the
// compressed bytes to a sink in pieces of up to kOutputPiece. The output is the stream that bzip2's
// file and buffer interfaces write for the same block size and work factor, however the input is cut
// into writes.
#pragma once

#include "transfer/blocks/Bzip2Allocator.h"

#include <bzlib.h>

#include <cstddef>
#include <functional>
#include <limits>
#include <vector>

class Bzip2Compressor {
public:
    // Takes compressed bytes; false when it could not keep them, which ends the compression.
    using Sink = std::function<bool(const char* data, size_t size)>;
    static constexpr size_t kOutputPiece = 64 * 1024;

    // Starts a stream at `blockSize` (1-9, hundreds of kilobytes) and `workFactor` (0-250). `budget`
    // bounds the bytes its allocator hands out (see Bzip2Allocator).
    Bzip2Compressor(int blockSize, int workFactor, Sink sink,
                    size_t budget = std::numeric_limits<size_t>::max());
    ~Bzip2Compressor();
    Bzip2Compressor(const Bzip2Compressor&) = delete;
    Bzip2Compressor& operator=(const Bzip2Compressor&) = delete;

    // BZ_OK while the stream goes on or after it ended well; otherwise the bzip2 error that stopped
    // it: BZ_MEM_ERROR when its work areas could not be had, BZ_PARAM_ERROR for a block size or work
    // factor out of range, BZ_IO_ERROR when the sink refused output, BZ_SEQUENCE_ERROR for a write
    // after the end. Once set, an error stays and every later call returns it.
    int Status() const { return m_status; }
    // Compresses `size` more bytes: BZ_OK or the error.
    int Write(const void* data, size_t size);
    // Ends the stream, hands the rest of it to the sink and gives the work areas back: BZ_OK or the
    // error.
    int Finish();
    // Bytes of memory the stream holds now: its work areas while it runs, nothing once it ended.
    size_t MemoryInUse() const { return m_allocator.InUse(); }

private:
    int Run(int action);
    int Fail(int error);
    void End();

    Bzip2Allocator m_allocator;
    bz_stream m_stream{};
    Sink m_sink;
    std::vector<char> m_output;
    bool m_open = false;
    bool m_finished = false;
    int m_status = BZ_OK;
};
