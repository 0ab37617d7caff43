/*
 * Turns the bytes written into one bzip2 stream. Write and Finish both work through Run, which
 * lends bzip2 the output buffer and passes what it filled to the sink until the action is done.
 * The first error goes through Fail, which keeps it in m_status and frees the stream.
 */
#include "transfer/blocks/Bzip2Compressor.h"

#include <algorithm>
#include <utility>

namespace {

// The most input handed to bzip2 in one call (its counts are unsigned int).
constexpr size_t kInputStep = size_t{1} << 30;

} // namespace

Bzip2Compressor::Bzip2Compressor(int blockSize, int workFactor, Sink sink, size_t budget)
    : m_allocator(budget), m_sink(std::move(sink)) {
    // Must come before the init call, which already takes work areas through the allocator.
    m_allocator.Attach(m_stream);
    const int started = BZ2_bzCompressInit(&m_stream, blockSize, 0, workFactor);
    if (started != BZ_OK) {
        Fail(started);
        return;
    }
    m_open = true;
    m_output.resize(kOutputPiece);
}

Bzip2Compressor::~Bzip2Compressor() {
    End();
}

int Bzip2Compressor::Write(const void* data, size_t size) {
    if (m_status != BZ_OK)
        return m_status;
    if (m_finished)
        return Fail(BZ_SEQUENCE_ERROR);
    const char* next = static_cast<const char*>(data);
    while (size > 0) {
        // avail_in is 32 bits wide: 4 GiB handed over whole would become 0, but goes in as four
        // steps.
        const size_t step = std::min(size, kInputStep);
        // bzip2 reads the input and never writes to it.
        m_stream.next_in = const_cast<char*>(next);
        m_stream.avail_in = static_cast<unsigned int>(step);
        if (Run(BZ_RUN) != BZ_OK)
            return m_status;
        next += step;
        size -= step;
    }
    return BZ_OK;
}

int Bzip2Compressor::Finish() {
    if (m_status != BZ_OK || m_finished)
        return m_status;
    m_stream.next_in = nullptr;
    m_stream.avail_in = 0;
    if (Run(BZ_FINISH) != BZ_OK)
        return m_status;
    m_finished = true;
    End();
    return BZ_OK;
}

int Bzip2Compressor::Run(int action) {
    for (;;) {
        m_stream.next_out = m_output.data();
        m_stream.avail_out = static_cast<unsigned int>(m_output.size());
        const int result = BZ2_bzCompress(&m_stream, action);
        const size_t produced = m_output.size() - m_stream.avail_out;
        if (result < 0)
            return Fail(result);
        if (produced > 0 && !m_sink(m_output.data(), produced))
            return Fail(BZ_IO_ERROR);
        // Bytes bzip2 still holds back come out in a later call. BZ_FINISH instead loops until
        // BZ_STREAM_END.
        if (action == BZ_RUN && m_stream.avail_in == 0)
            return BZ_OK;
        if (action == BZ_FINISH && result == BZ_STREAM_END)
            return BZ_OK;
    }
}

int Bzip2Compressor::Fail(int error) {
    m_status = error;
    End();
    return error;
}

void Bzip2Compressor::End() {
    if (m_open)
        BZ2_bzCompressEnd(&m_stream);
    m_open = false;
    // Swapping releases the capacity, which clear() would keep.
    std::vector<char>().swap(m_output);
}
