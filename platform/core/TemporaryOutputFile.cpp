#include "platform/core/TemporaryOutputFile.h"

#include "platform/core/SystemPaths.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <sstream>
#include <vector>

namespace platform {

namespace {

constexpr const char* kNamePrefix = ".pvx-";
constexpr size_t kRandomLength = 6;

std::atomic<bool> g_namedOnly{false};

std::string FolderOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string FdPath(int fd) {
    return "/proc/self/fd/" + std::to_string(fd);
}

// A fresh ".pvx-XXXXXX" name in the folder (not checked for existence).
std::string RandomNameIn(const std::string& folder) {
    static constexpr char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    unsigned char bytes[kRandomLength] = {};
    if (::getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes)) {
        for (unsigned char& byte : bytes)
            byte = static_cast<unsigned char>(std::rand());
    }
    std::string name = folder + "/" + kNamePrefix;
    for (unsigned char byte : bytes)
        name += kLetters[byte % (sizeof kLetters - 1)];
    return name;
}

// The ledger, opened (made when missing, private, never through a link) and locked for the
// caller; invalid when it cannot be.
FileDescriptor OpenLedger() {
    const std::string folder = PrivateFolderIn(TempFolder());
    if (MakePrivateFolder(folder) != 0)
        return FileDescriptor();
    FileDescriptor ledger(::open(TemporaryOutputFile::LedgerPath().c_str(),
                                 O_RDWR | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, kPrivateFileMode));
    if (ledger.Valid() && ::flock(ledger.Get(), LOCK_EX) != 0)
        return FileDescriptor();
    return ledger;
}

// One line of the ledger: "<device> <inode> <path>".
struct LedgerEntry {
    unsigned long long device = 0;
    unsigned long long inode = 0;
    std::string path;
};

void Record(const std::string& path, int fd) {
    struct stat info {};
    if (::fstat(fd, &info) != 0)
        return;
    FileDescriptor ledger = OpenLedger();
    if (!ledger.Valid())
        return;
    const std::string line = std::to_string(static_cast<unsigned long long>(info.st_dev)) + " " +
                             std::to_string(static_cast<unsigned long long>(info.st_ino)) + " " + path + "\n";
    (void)WriteAll(ledger.Get(), line.data(), line.size());
}

} // namespace

std::string TemporaryOutputFile::LedgerPath() {
    return PrivateFolderIn(TempFolder()) + "/temporaries";
}

int64_t TemporaryOutputFile::NowAsFileTimeNs() {
    struct timespec now {};
    ::clock_gettime(CLOCK_REALTIME, &now);
    return int64_t(now.tv_sec) * 1000000000 + now.tv_nsec;
}

void TemporaryOutputFile::RemoveRecordedLeftovers(const std::set<std::string>& folders, int64_t beforeNs) {
    FileDescriptor ledger = OpenLedger();
    if (!ledger.Valid())
        return;
    std::string text;
    char buffer[65536];
    for (off_t at = 0;;) {
        const ssize_t got = ::pread(ledger.Get(), buffer, sizeof buffer, at);
        if (got <= 0)
            break;
        text.append(buffer, static_cast<size_t>(got));
        at += got;
    }
    std::string kept;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        LedgerEntry entry;
        std::istringstream fields(line);
        if (!(fields >> entry.device >> entry.inode) || fields.get() != ' ' ||
            !std::getline(fields, entry.path))
            continue;
        struct stat info {};
        if (::lstat(entry.path.c_str(), &info) != 0 || !S_ISREG(info.st_mode) ||
            static_cast<unsigned long long>(info.st_dev) != entry.device ||
            static_cast<unsigned long long>(info.st_ino) != entry.inode)
            continue; // gone, or no longer the file recorded
        const int64_t changedNs = int64_t(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec;
        if (folders.count(FolderOf(entry.path)) != 0 && changedNs < beforeNs &&
            ::unlink(entry.path.c_str()) == 0)
            continue;
        kept += line + "\n";
    }
    if (::ftruncate(ledger.Get(), 0) == 0)
        (void)WriteAll(ledger.Get(), kept.data(), kept.size());
}

TemporaryOutputFile::TemporaryOutputFile(TemporaryOutputFile&& other) noexcept
    : m_fd(std::move(other.m_fd)), m_target(std::move(other.m_target)), m_named(std::move(other.m_named)) {
    other.m_named.clear();
}

TemporaryOutputFile& TemporaryOutputFile::operator=(TemporaryOutputFile&& other) noexcept {
    if (this != &other) {
        Discard();
        m_fd = std::move(other.m_fd);
        m_target = std::move(other.m_target);
        m_named = std::move(other.m_named);
        other.m_named.clear();
    }
    return *this;
}

bool TemporaryOutputFile::Create(const std::string& target) {
    Discard();
    const std::string folder = FolderOf(target);
    if (!g_namedOnly.load()) {
        const int fd = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, kPrivateFileMode);
        if (fd >= 0) {
            m_fd = FileDescriptor(fd);
            m_target = target;
            return true;
        }
        // A file system (or kernel) without unnamed files: a named one instead. Other failures (no
        // such folder, no room, no right) are the caller's to report.
        if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)
            return false;
    }
    if (!CreateNamed(folder))
        return false;
    m_target = target;
    return true;
}

bool TemporaryOutputFile::CreateNamed(const std::string& folder) {
    std::string name = folder + "/" + kNamePrefix + "XXXXXX";
    const int fd = ::mkostemp(name.data(), O_CLOEXEC); // mode 0600, never an existing file or link
    if (fd < 0)
        return false;
    m_fd = FileDescriptor(fd);
    m_named = name;
    // Recorded, so that a later run removes it when this one is killed before it is placed.
    Record(name, fd);
    return true;
}

std::string TemporaryOutputFile::PathForWriters() const {
    return m_fd.Valid() ? FdPath(m_fd.Get()) : std::string();
}

// Gives the unnamed file the target name: directly where the name is free, else under a fresh
// hidden name that then replaces the target in one step.
bool TemporaryOutputFile::LinkUnnamed() {
    const std::string source = FdPath(m_fd.Get());
    if (::linkat(AT_FDCWD, source.c_str(), AT_FDCWD, m_target.c_str(), AT_SYMLINK_FOLLOW) == 0)
        return true;
    if (errno != EEXIST)
        return false;
    const std::string folder = FolderOf(m_target);
    for (int attempt = 0; attempt < 100; ++attempt) {
        const std::string between = RandomNameIn(folder);
        if (::linkat(AT_FDCWD, source.c_str(), AT_FDCWD, between.c_str(), AT_SYMLINK_FOLLOW) != 0) {
            if (errno == EEXIST)
                continue;
            return false;
        }
        if (std::rename(between.c_str(), m_target.c_str()) != 0) {
            const int err = errno;
            ::unlink(between.c_str());
            errno = err;
            return false;
        }
        return true;
    }
    errno = EEXIST;
    return false;
}

bool TemporaryOutputFile::Commit() {
    if (!m_fd.Valid()) {
        errno = EBADF;
        return false;
    }
    // Before the file takes its name its data reach the disk (after a power cut a final name never
    // holds less than was written), and it is closed (on a copy), since a close reports a write that
    // did not reach the file: a damaged file never takes the name.
    FileDescriptor kept(::fcntl(m_fd.Get(), F_DUPFD_CLOEXEC, 0));
    if (!kept.Valid() || ::fsync(kept.Get()) != 0 || !m_fd.Close()) {
        const int err = errno;
        Discard();
        errno = err;
        return false;
    }
    m_fd = std::move(kept);
    const bool placed = m_named.empty() ? LinkUnnamed() : std::rename(m_named.c_str(), m_target.c_str()) == 0;
    if (!placed) {
        const int err = errno;
        Discard();
        errno = err;
        return false;
    }
    m_named.clear();
    m_fd.Close();
    return true;
}

void TemporaryOutputFile::Discard() noexcept {
    const int err = errno;
    if (!m_named.empty()) {
        ::unlink(m_named.c_str());
        m_named.clear();
    }
    m_fd.Close();
    errno = err;
}

void TemporaryOutputFile::UseNamedFilesOnly(bool namedOnly) {
    g_namedOnly.store(namedOnly);
}

} // namespace platform
