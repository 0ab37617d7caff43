/*
 * Wraps POSIX file calls so that failures come back as error numbers. Both writers send their text
 * through one loop that completes partial writes, and both check close(), which can report a late
 * write error. Path cleaning works on the text alone and does not touch the file system.
 */
#include "platform/tarvo/Files.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace platform::tarvo {

namespace {

// Returns 0 or an error number. write() may accept fewer bytes than asked, so `done` moves forward
// until the whole text is out; empty text succeeds without a call.
int WriteAll(int fd, const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t written = ::write(fd, text.data() + done, text.size() - done);
        // Interrupted before any byte was written, so the same range is tried again.
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return errno != 0 ? errno : EIO;
        done += static_cast<size_t>(written);
    }
    return 0;
}

} // namespace

int as_file_write(const std::string& path, const std::string& text, unsigned mode) {
    // `mode` counts only when the file is created, and the process's umask still narrows it.
    // O_NOFOLLOW makes the open fail if the last part of the path is a symbolic link.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0)
        return errno;
    int result = WriteAll(fd, text);
    // The first error wins: a failing close is reported only when the writing succeeded.
    if (::close(fd) != 0 && result == 0)
        result = errno;
    return result;
}

std::optional<std::string> as_file_write_temp(const std::string& folder, const std::string& prefix,
                                              const std::string& suffix, const std::string& text) {
    std::string pattern = folder + "/" + prefix + "XXXXXX" + suffix;
    // Replaces the six X in place, so `pattern` afterwards holds the real path. The suffix length
    // tells it where the X end.
    const int fd = ::mkostemps(pattern.data(), static_cast<int>(suffix.size()), O_CLOEXEC);
    if (fd < 0)
        return std::nullopt;
    const int result = WriteAll(fd, text);
    const int closed = ::close(fd);
    if (result != 0 || closed != 0) {
        ::unlink(pattern.c_str());
        // Set after the unlink, which could overwrite errno with its own error.
        errno = result != 0 ? result : EIO;
        return std::nullopt;
    }
    return pattern;
}

int as_file_remove(const std::string& path) {
    return ::unlink(path.c_str()) == 0 ? 0 : errno;
}

// Splits at "/" and keeps a stack of names: "/a/./b/../c" gives "/a/c", "/../x" gives "/x", "../x"
// stays as it is, and an empty path gives ".".
std::string as_path_canonicalize(const std::string& path) {
    const bool absolute = !path.empty() && path.front() == '/';
    std::vector<std::string> parts;
    size_t start = 0;
    while (start <= path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string::npos)
            end = path.size();
        const std::string part = path.substr(start, end - start);
        if (part == "..") {
            // ".." removes a real name only. With none left it is kept in a relative path, so
            // "../.." survives, and dropped at the root.
            if (!parts.empty() && parts.back() != "..")
                parts.pop_back();
            else if (!absolute)
                parts.push_back(part);
        } else if (!part.empty() && part != ".") {
            parts.push_back(part);
        }
        start = end + 1;
    }
    std::string result = absolute ? "/" : "";
    for (size_t i = 0; i < parts.size(); ++i)
        result += (i ? "/" : "") + parts[i];
    return result.empty() ? "." : result;
}

int as_sock_close(int socket) {
    return ::close(socket) == 0 ? 0 : errno;
}

} // namespace platform::tarvo
