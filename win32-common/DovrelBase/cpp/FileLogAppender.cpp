#include "DovrelBase/cpp/BaseSettings.h"
#include "DovrelBase/cpp/Log.h"
#include "DovrelBase/cpp/StringFormat.h"

#include "platform/core/Clock.h"
#include "platform/core/FileDescriptor.h"
#include "platform/core/SystemPaths.h"

#include <cerrno>
#include <fcntl.h>
#include <mutex>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Seconds between two size checks of the current file.
constexpr int64_t kRotationCheckSeconds = 300;

int64_t NowSeconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(platform::GetClock().Now().time_since_epoch())
        .count();
}

bool SameFile(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

} // namespace

struct CFileLogAppender::State {
    std::mutex mutex;
    int fd = -1;
    struct stat identity {}; // of the file open on fd
};

CFileLogAppender::CFileLogAppender(int level, std::string baseFileName, std::string layout)
    : CLogAppender(level, std::move(layout)), m_baseFileName(std::move(baseFileName)),
      m_state(std::make_unique<State>()) {
    BaseSettings settings(nullptr);
    m_fileCount = static_cast<int>(settings.ReadDWORD(kZantroKey, "LogFileCount", 4, kHKeyLocalMachine));
    m_maxSize = settings.ReadDWORD(kZantroKey, "MaxLogFileSize", 25000000, kHKeyLocalMachine);

    std::lock_guard lock(m_state->mutex);
    m_lastRotationCheck = 0;
    CheckRotationLocked(); // an oversized file left by an earlier run is rotated before the first line
    CloseLocked();
    OpenLocked(GetCurrentFileName());
}

CFileLogAppender::~CFileLogAppender() {
    std::lock_guard lock(m_state->mutex);
    CloseLocked();
}

std::string CFileLogAppender::GetCurrentFileName() const {
    return StringFormat("%s.0.log", m_baseFileName.c_str());
}

std::string CFileLogAppender::GetTempFilePath(const std::string& fileName) {
    return platform::TempFolder() + "/" + fileName;
}

bool CFileLogAppender::Open(const std::string& fileName) {
    std::lock_guard lock(m_state->mutex);
    return OpenLocked(fileName);
}

bool CFileLogAppender::Close() {
    std::lock_guard lock(m_state->mutex);
    return CloseLocked();
}

void CFileLogAppender::CheckRotation() {
    std::lock_guard lock(m_state->mutex);
    CheckRotationLocked();
}

bool CFileLogAppender::OpenLocked(const std::string& fileName) {
    if (m_open)
        return false;
    // Always append: a file that another logger has just started after its own rotation keeps
    // the lines already written to it.
    m_state->fd = platform::OpenPrivateFile(GetTempFilePath(fileName), O_APPEND);
    if (m_state->fd >= 0 && ::fstat(m_state->fd, &m_state->identity) != 0) {
        ::close(m_state->fd);
        m_state->fd = -1;
    }
    m_open = true; // also when the open failed: the lines are then dropped
    return true;
}

bool CFileLogAppender::CloseLocked() {
    bool wasOpen = m_open;
    if (m_state->fd >= 0) {
        ::close(m_state->fd);
        m_state->fd = -1;
    }
    m_open = false;
    return wasOpen;
}

void CFileLogAppender::ReopenIfMovedLocked() {
    struct stat current {};
    bool present = ::stat(GetTempFilePath(GetCurrentFileName()).c_str(), &current) == 0;
    if (m_state->fd >= 0 && present && SameFile(current, m_state->identity))
        return;
    // The file was rotated (renamed away) by another logger, removed, or never opened: start
    // writing to the current file again.
    CloseLocked();
    OpenLocked(GetCurrentFileName());
}

bool CFileLogAppender::WriteLocked(const std::string& text) {
    if (!m_open)
        return false;
    ReopenIfMovedLocked();
    if (m_state->fd < 0)
        return true; // unopenable file: the line is lost, as with a failed stream
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = ::write(m_state->fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        done += static_cast<size_t>(n);
    }
    CheckRotationLocked();
    return true;
}

bool CFileLogAppender::Append(int level, const std::string& message) {
    if (level < m_level)
        return true;
    std::string line;
    FormatLine(level, message, line);
    line += '\n';
    std::lock_guard lock(m_state->mutex);
    return WriteLocked(line);
}

bool CFileLogAppender::EndLine() {
    std::lock_guard lock(m_state->mutex);
    return WriteLocked("\n");
}

void CFileLogAppender::CheckRotationLocked() {
    int64_t now = NowSeconds();
    if (now < m_lastRotationCheck + kRotationCheckSeconds)
        return;
    m_lastRotationCheck = now;

    const std::string currentName = GetCurrentFileName();
    const std::string currentPath = GetTempFilePath(currentName);
    int probe = ::open(currentPath.c_str(), O_RDONLY | O_CLOEXEC);
    if (probe < 0)
        return;
    struct stat probed {};
    if (::fstat(probe, &probed) != 0 || static_cast<uint64_t>(probed.st_size) <= m_maxSize) {
        ::close(probe);
        return;
    }
    // One rotation at a time per file, across loggers and processes. A logger that waited here
    // while another rotated finds the name pointing at a new file and leaves it alone.
    while (::flock(probe, LOCK_EX) != 0 && errno == EINTR) {
    }
    struct stat named {};
    bool stillCurrent = ::stat(currentPath.c_str(), &named) == 0 && SameFile(named, probed);
    if (stillCurrent) {
        CloseLocked();
        if (m_fileCount > 1) {
            // Rename first, oldest first; the current file is never emptied, so a failed rename
            // keeps its lines in place (the next check tries again).
            for (int n = m_fileCount - 1; n >= 1; --n) {
                std::string from = GetTempFilePath(StringFormat("%s.%d.log", m_baseFileName.c_str(), n - 1));
                std::string to = GetTempFilePath(StringFormat("%s.%d.log", m_baseFileName.c_str(), n));
                ::rename(from.c_str(), to.c_str());
            }
        } else {
            // No older file is kept: the oversized file is emptied in place.
            (void)::truncate(currentPath.c_str(), 0);
        }
    }
    ::close(probe); // releases the lock
    if (stillCurrent)
        OpenLocked(currentName);
}
