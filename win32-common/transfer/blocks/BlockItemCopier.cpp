#include "transfer/blocks/BlockItemCopier.h"

#include "platform/core/FileDescriptor.h"
#include "transfer/blocks/FileMD5.h"

#include <algorithm>
#include <cerrno>
#include <unistd.h>

BlockItemCopier::BlockItemCopier(int64_t chunkSize, int64_t itemSize)
    : m_chunkSize(std::max<int64_t>(1, std::min(chunkSize, itemSize))) {}

int64_t BlockItemCopier::CopyChunk(int in, int out, int64_t left, MD5Context* digest) {
    FailedSide = Side::None;
    Unwritten = 0;
    const size_t want = static_cast<size_t>(std::max<int64_t>(1, std::min(m_chunkSize, left)));
    while (m_inKernel && digest == nullptr) {
        const ssize_t moved = ::copy_file_range(in, nullptr, out, nullptr, want, 0);
        if (moved >= 0) {
            return moved;
        }
        if (errno != EINTR) {
            // Files the kernel cannot copy between (another kind of file system, a pipe), or a
            // failure: the buffer takes over, and names the side of a failure.
            m_inKernel = false;
        }
    }
    return CopyThroughBuffer(in, out, want, digest);
}

int64_t BlockItemCopier::CopyThroughBuffer(int in, int out, size_t want, MD5Context* digest) {
    if (m_buffer.size() < want) {
        m_buffer.resize(want);
    }
    ssize_t got = -1;
    do {
        got = ::read(in, m_buffer.data(), want);
    } while (got < 0 && errno == EINTR);
    if (got < 0) {
        FailedSide = Side::Read;
        return -1;
    }
    if (got == 0) {
        return 0;
    }
    if (digest != nullptr) {
        digest->MD5Update(m_buffer.data(), static_cast<size_t>(got));
    }
    size_t written = 0;
    if (!platform::WriteAll(out, m_buffer.data(), static_cast<size_t>(got), &written)) {
        FailedSide = Side::Write;
        Unwritten = got - static_cast<int64_t>(written);
        return -1;
    }
    return got;
}
