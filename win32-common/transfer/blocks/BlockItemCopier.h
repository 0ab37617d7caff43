// Copies the data of one item of a download block from the block file into the item's file, a chunk
// at a time: inside the kernel where the two files allow it (the data never pass through this
// process on their way to the item's file), else through a buffer. A chunk is never larger than the
// chunk size nor than what is left of the item, so the block is never read past the item.
//
// A copy checked against a digest passes over the bytes once more, in this process, to hash them:
// after an in-kernel copy the chunk's range of the block file is read back from the cache into the
// buffer (never through the position the copy moves), so each chunk's bytes cross into this
// process once and out of it never. Side by side on ext4, hashing from a mapping of the block cost
// more processor time than that (a fault and an unmapping per chunk), and the hash itself is most
// of the cost either way; where the file system shares extents, the in-kernel copy writes no data.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <sys/types.h>

class MD5Context;

class BlockItemCopier {
public:
    enum class Side { None, Read, Write };
    // Through the kernel where the files allow it (falling back to the buffer where they do not),
    // or through the buffer only.
    enum class Way { InKernel, Buffer };

    // `chunkSize`: the largest chunk (the item's size when smaller, at least 1).
    BlockItemCopier(int64_t chunkSize, int64_t itemSize, Way way = Way::InKernel);

    // Moves up to min(chunk size, `left`) bytes from `in` to `out` at their file positions: the bytes
    // moved (> 0), 0 at the end of the input, or -1 with errno set, FailedSide naming the side that
    // failed and Unwritten the bytes read that were not written. With `digest`, the bytes moved
    // are added to it, exactly those and in their order.
    int64_t CopyChunk(int in, int out, int64_t left, MD5Context* digest = nullptr);

    int64_t ChunkSize() const { return m_chunkSize; }
    // Makes later chunks `size` bytes (the final chunk of an item).
    void SetChunkSize(int64_t size) { m_chunkSize = size > 0 ? size : 1; }

    Side FailedSide = Side::None;
    int64_t Unwritten = 0;

private:
    // -1: the kernel cannot copy between these files; the buffer takes over.
    int64_t CopyInKernel(int in, int out, size_t want, MD5Context* digest);
    bool HashCopied(int in, off_t at, size_t length, MD5Context& digest);
    int64_t CopyThroughBuffer(int in, int out, size_t want, MD5Context* digest);
    unsigned char* Buffer(size_t size);

    int64_t m_chunkSize;
    bool m_inKernel = true;
    std::unique_ptr<unsigned char[]> m_buffer;
    size_t m_bufferSize = 0;
};
