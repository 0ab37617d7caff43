#include "transfer/blocks/BlockItemCopier.h"

#include "platform/core/FileDescriptor.h"
#include "transfer/blocks/FileMD5.h"

#include <algorithm>
#include <cerrno>
#include <memory>
#include <unistd.h>

BlockItemCopier::BlockItemCopier(int64_t chunkSize, int64_t itemSize, Way way)
    : m_chunkSize(std::max<int64_t>(1, std::min(chunkSize, itemSize))), m_inKernel(way == Way::InKernel) {}

int64_t BlockItemCopier::CopyChunk(int in, int out, int64_t left, MD5Context* digest) {
    FailedSide = Side::None;
    Unwritten = 0;
    const size_t want = static_cast<size_t>(std::max<int64_t>(1, std::min(m_chunkSize, left)));
    if (m_inKernel) {
        const int64_t moved = CopyInKernel(in, out, want, digest);
        if (moved >= 0 || FailedSide != Side::None) {
            return moved;
        }
    }
    return CopyThroughBuffer(in, out, want, digest);
}

int64_t BlockItemCopier::CopyInKernel(int in, int out, size_t want, MD5Context* digest) {
    // Where the chunk starts in the block file, for reading it back to hash it.
    const off_t at = digest != nullptr ? ::lseek(in, 0, SEEK_CUR) : 0;
    if (at < 0) {
        m_inKernel = false;
        return -1;
    }
    for (;;) {
        const ssize_t moved = ::copy_file_range(in, nullptr, out, nullptr, want, 0);
        if (moved >= 0) {
            if (digest != nullptr && moved > 0 && !HashCopied(in, at, static_cast<size_t>(moved), *digest)) {
                FailedSide = Side::Read;
                return -1;
            }
            return moved;
        }
        if (errno != EINTR) {
            // Files the kernel cannot copy between (another file system, a pipe, a file opened for
            // appending), or a failure: the buffer takes over, and names the side of a failure.
            m_inKernel = false;
            return -1;
        }
    }
}

// Reads [at, at + length) of the block file, which the kernel has just copied, into the buffer
// and adds it to the digest. The file's position stays where the copy left it.
bool BlockItemCopier::HashCopied(int in, off_t at, size_t length, MD5Context& digest) {
    unsigned char* buffer = Buffer(length);
    size_t done = 0;
    while (done < length) {
        const ssize_t got = ::pread(in, buffer + done, length - done, at + static_cast<off_t>(done));
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            // The bytes just copied are gone from the file: it changed under the copy.
            if (got == 0) {
                errno = EIO;
            }
            return false;
        }
        done += static_cast<size_t>(got);
    }
    digest.MD5Update(buffer, length);
    return true;
}

int64_t BlockItemCopier::CopyThroughBuffer(int in, int out, size_t want, MD5Context* digest) {
    unsigned char* buffer = Buffer(want);
    ssize_t got = -1;
    do {
        got = ::read(in, buffer, want);
    } while (got < 0 && errno == EINTR);
    if (got < 0) {
        FailedSide = Side::Read;
        return -1;
    }
    if (got == 0) {
        return 0;
    }
    if (digest != nullptr) {
        digest->MD5Update(buffer, static_cast<size_t>(got));
    }
    size_t written = 0;
    if (!platform::WriteAll(out, buffer, static_cast<size_t>(got), &written)) {
        FailedSide = Side::Write;
        Unwritten = got - static_cast<int64_t>(written);
        return -1;
    }
    return got;
}

// Every byte of the buffer is read into before it is used, so it is never filled first.
unsigned char* BlockItemCopier::Buffer(size_t size) {
    if (m_bufferSize < size) {
        m_buffer = std::make_unique_for_overwrite<unsigned char[]>(size);
        m_bufferSize = size;
    }
    return m_buffer.get();
}
