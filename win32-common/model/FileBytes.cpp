/*
 * Serves reads at any offset from memory where it can: first from the head the caller supplied,
 * then from the one chunk the last pread left. Copy asks Fill for a new chunk only on a miss. Each
 * pread names its offset, so the descriptor's own position is never moved.
 */
#include "model/FileBytes.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace {

// Small enough that reading the header of each fragment of a long pixel sequence reads little of
// the fragments themselves.
constexpr size_t kChunk = 16 * 1024;

} // namespace

FileBytes::FileBytes(const std::string& path) : Owned(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {
    Open(Owned.Get());
}

FileBytes::FileBytes(int descriptor, std::string_view head) : Head(head) {
    Open(descriptor);
}

FileBytes::FileBytes(int descriptor, std::string_view head, uint64_t size)
    : File(descriptor), Head(head), Size(size) {}

bool FileBytes::Copy(uint64_t offset, unsigned char* out, uint64_t size) {
    // Comparing with what remains after the offset cannot overflow. With a head of 100 bytes, 10
    // bytes at 90 come from it; 11 take the loop below from their first byte.
    if (offset < Head.size() && size <= Head.size() - offset) {
        std::memcpy(out, Head.data() + offset, size);
        return true;
    }
    while (size > 0) {
        if (offset < CachedAt || offset >= CachedAt + Cached.size()) {
            if (!Fill(offset))
                return false;
        }
        const uint64_t from = offset - CachedAt;
        // A read across the chunk's end goes in pieces, each miss refilling at the offset reached.
        const uint64_t piece = std::min<uint64_t>(size, Cached.size() - from);
        std::memcpy(out, Cached.data() + from, piece);
        out += piece;
        offset += piece;
        size -= piece;
    }
    return true;
}

void FileBytes::Open(int descriptor) {
    File = descriptor;
    struct stat status {};
    if (File >= 0 && ::fstat(File, &status) == 0)
        Size = static_cast<uint64_t>(status.st_size);
}

bool FileBytes::Fill(uint64_t offset) {
    Cached.resize(kChunk);
    ssize_t got = -1;
    do {
        got = ::pread(File, Cached.data(), Cached.size(), static_cast<off_t>(offset));
    } while (got < 0 && errno == EINTR);
    // A short read keeps just the bytes that came; end of file or an error leaves the buffer
    // empty.
    Cached.resize(got > 0 ? static_cast<size_t>(got) : 0);
    CachedAt = offset;
    return got > 0;
}
