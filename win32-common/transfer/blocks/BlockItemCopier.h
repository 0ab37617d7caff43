// Copies the data of one item of a download block from the block file into the item's file, a chunk
// at a time: inside the kernel where the two files allow it (the data do not pass through this
// process, and are read once), else through a buffer. A chunk is never larger than the chunk size
// nor than what is left of the item, so the block is never read past the item. A copy that
// checks the data against a digest goes through the buffer, which the digest reads on the way.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

class MD5Context;

class BlockItemCopier {
public:
    enum class Side { None, Read, Write };

    // `chunkSize`: the largest chunk (the item's size when smaller, at least 1).
    BlockItemCopier(int64_t chunkSize, int64_t itemSize);

    // Moves up to min(chunk size, `left`) bytes from `in` to `out` at their file positions: the bytes
    // moved (> 0), 0 at the end of the input, or -1 with errno set, FailedSide naming the side that
    // failed and Unwritten the bytes read that were not written. With `digest`, the bytes read
    // are added to it (through the buffer, never inside the kernel).
    int64_t CopyChunk(int in, int out, int64_t left, MD5Context* digest = nullptr);

    int64_t ChunkSize() const { return m_chunkSize; }
    // Makes later chunks `size` bytes (the final chunk of an item).
    void SetChunkSize(int64_t size) { m_chunkSize = size > 0 ? size : 1; }

    Side FailedSide = Side::None;
    int64_t Unwritten = 0;

private:
    int64_t CopyThroughBuffer(int in, int out, size_t want, MD5Context* digest);

    int64_t m_chunkSize;
    bool m_inKernel = true;
    std::vector<unsigned char> m_buffer;
};
