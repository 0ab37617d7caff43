// An open POSIX file descriptor that closes itself, and the whole-count reads and writes the
// system makes on descriptors: each retries partial transfers and interrupted calls.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace platform {

// Owns an open file descriptor (or none, -1) and closes it when it goes out of scope.
class FileDescriptor {
public:
    explicit FileDescriptor(int fd = -1) noexcept : m_fd(fd) {}
    ~FileDescriptor() { Close(); }
    FileDescriptor(FileDescriptor&& other) noexcept : m_fd(other.Release()) {}
    FileDescriptor& operator=(FileDescriptor&& other) noexcept;
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;

    int Get() const { return m_fd; }
    bool Valid() const { return m_fd >= 0; }
    // Gives the descriptor up without closing it.
    int Release() noexcept;
    // Closes it now; false when the close reported an error (a write that did not reach the disk).
    bool Close() noexcept;

private:
    int m_fd;
};

// Writes all `length` bytes. False on an error, errno set (ENOSPC when the system took nothing
// more); `written`, when given, tells how many bytes went out. Safe in a signal handler.
[[nodiscard]] bool WriteAll(int fd, const void* data, size_t length, size_t* written = nullptr);
// The same on a connected socket, without SIGPIPE when the peer has gone.
[[nodiscard]] bool SendAll(int socket, const void* data, size_t length);
// Reads until `length` bytes have come or the input ends: the count read, or -1 on an error
// (errno set).
int64_t ReadUpTo(int fd, void* buffer, size_t length);
// Reads exactly `length` bytes; false on an error or when the input ends before.
[[nodiscard]] bool ReadAll(int fd, void* buffer, size_t length);
// Appends everything up to the end of the input to `text`; false on an error or once `text` has
// grown beyond `limit` bytes.
[[nodiscard]] bool ReadToEnd(int fd, std::string& text, size_t limit);
// Writes the whole file `from` into `to` at its position: the bytes written, or -1 (errno set) when
// `from` cannot be opened or read or `to` cannot be written.
int64_t CopyFileInto(const std::string& from, int to);

// Files that hold study data, a secret or a log are for their owner alone, and so are the folders
// made for them.
inline constexpr unsigned kPrivateFileMode = 0600;
inline constexpr unsigned kPrivateFolderMode = 0700;
// Opens `path` for writing (O_WRONLY plus `flags`: O_TRUNC, O_APPEND, O_EXCL, O_RDWR), creating it
// with kPrivateFileMode and never through a link in its last part. A file that is emptied (O_TRUNC)
// is made private as well, whatever mode an older file had. The descriptor, or -1 with errno set.
int OpenPrivateFile(const std::string& path, int flags);
// Makes the names given, replaced and removed in `folder` reach the disk (its files' data are each
// file's own to sync). False with errno set.
bool SyncFolder(const std::string& folder);

} // namespace platform
