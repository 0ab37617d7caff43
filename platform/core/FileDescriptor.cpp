/*
 * Turns single system calls, which may move fewer bytes than asked or be interrupted, into
 * transfers of a whole count. Writes and sends share one loop, and the file copy and the read to
 * the end build on ReadUpTo, whose short count tells them that the input is over. The owning
 * descriptor type closes the files opened here on every return path.
 */
#include "platform/core/FileDescriptor.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include <cerrno>
#include <vector>

namespace platform {

namespace {

// Hands `length` bytes to `step` (a write or a send of the bytes left) until all went out.
template <typename Step> bool TransferAll(const void* data, size_t length, size_t* written, Step step) {
    const auto* bytes = static_cast<const unsigned char*>(data);
    size_t done = 0;
    bool ok = true;
    // With 10 bytes of which the first step takes 4, the second is offered the 6 left from offset
    // 4. A length of 0 succeeds without any call.
    while (done < length) {
        const ssize_t n = step(bytes + done, length - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            // A step that takes nothing sets no errno, so one is supplied here; trying again could
            // loop forever.
            if (n == 0)
                errno = ENOSPC;
            ok = false;
            break;
        }
        done += static_cast<size_t>(n);
    }
    // Set on failure as well, so the caller learns how much went out before the error.
    if (written)
        *written = done;
    return ok;
}

} // namespace

FileDescriptor& FileDescriptor::operator=(FileDescriptor&& other) noexcept {
    // Without this test a move onto itself would close the descriptor it is meant to keep.
    if (this != &other) {
        Close();
        m_fd = other.Release();
    }
    return *this;
}

int FileDescriptor::Release() noexcept {
    const int fd = m_fd;
    m_fd = -1;
    return fd;
}

bool FileDescriptor::Close() noexcept {
    if (m_fd < 0)
        return true;
    const bool ok = ::close(m_fd) == 0;
    // Forgotten even when close reports an error: Linux has freed the number by then, and a second
    // close could hit a file opened since under the same number.
    m_fd = -1;
    return ok;
}

bool WriteAll(int fd, const void* data, size_t length, size_t* written) {
    return TransferAll(data, length, written,
                       [fd](const unsigned char* bytes, size_t left) { return ::write(fd, bytes, left); });
}

bool SendAll(int socket, const void* data, size_t length) {
    return TransferAll(data, length, nullptr, [socket](const unsigned char* bytes, size_t left) {
        return ::send(socket, bytes, left, MSG_NOSIGNAL);
    });
}

int64_t ReadUpTo(int fd, void* buffer, size_t length) {
    auto* bytes = static_cast<unsigned char*>(buffer);
    size_t got = 0;
    while (got < length) {
        const ssize_t n = ::read(fd, bytes + got, length - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return -1;
        // The end of the input is no error: the count so far is returned, below `length`, and 0
        // when nothing was left.
        if (n == 0)
            break;
        got += static_cast<size_t>(n);
    }
    return static_cast<int64_t>(got);
}

bool ReadAll(int fd, void* buffer, size_t length) {
    return ReadUpTo(fd, buffer, length) == static_cast<int64_t>(length);
}

int64_t CopyFileInto(const std::string& from, int to) {
    const FileDescriptor source(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
    if (!source.Valid())
        return -1;
    std::vector<char> buffer(1 << 20);
    for (int64_t written = 0;;) {
        const int64_t got = ReadUpTo(source.Get(), buffer.data(), buffer.size());
        if (got < 0 || (got > 0 && !WriteAll(to, buffer.data(), static_cast<size_t>(got))))
            return -1;
        written += got;
        // A file of exactly two buffers needs a third read, which returns 0 and ends the loop
        // here.
        if (got < static_cast<int64_t>(buffer.size()))
            return written;
    }
}

bool ReadToEnd(int fd, std::string& text, size_t limit) {
    char buffer[65536];
    for (;;) {
        const int64_t n = ReadUpTo(fd, buffer, sizeof buffer);
        if (n < 0)
            return false;
        text.append(buffer, static_cast<size_t>(n));
        // The limit covers what `text` held before the call too. The piece that crossed it stays
        // appended, so on false the text may be partial.
        if (text.size() > limit)
            return false;
        if (n < static_cast<int64_t>(sizeof buffer))
            return true;
    }
}

int OpenPrivateFile(const std::string& path, int flags) {
    // Anything but O_RDWR becomes write-only, so flags that name no access mode still open for
    // writing.
    const int access = (flags & O_ACCMODE) == O_RDWR ? O_RDWR : O_WRONLY;
    const int fd = ::open(path.c_str(), (flags & ~O_ACCMODE) | access | O_CREAT | O_NOFOLLOW | O_CLOEXEC,
                          kPrivateFileMode);
    struct stat info {};
    // The mode given to open applies only to a file it creates, so an existing one is changed
    // here. Devices and pipes keep theirs, and so does a file opened without O_TRUNC.
    if (fd >= 0 && (flags & O_TRUNC) != 0 && ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode))
        ::fchmod(fd, kPrivateFileMode); // fails harmlessly on a file of another owner
    return fd;
}

bool SyncFolder(const std::string& folder) {
    const FileDescriptor handle(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    return handle.Valid() && ::fsync(handle.Get()) == 0;
}

} // namespace platform
