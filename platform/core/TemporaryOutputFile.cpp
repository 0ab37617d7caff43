#include "platform/core/TemporaryOutputFile.h"

#include "platform/core/SystemPaths.h"
#include "platform/core/TemporaryLedger.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>

namespace platform {

namespace {

constexpr size_t kRandomLength = 6;

std::atomic<bool> g_namedOnly{false};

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
    std::string name = folder + "/" + TemporaryLedger::kHiddenPrefix;
    for (unsigned char byte : bytes)
        name += kLetters[byte % (sizeof kLetters - 1)];
    return name;
}

// The folder itself when it exists (or cannot be looked at: making the file there tells why), else
// the nearest folder above it that exists.
std::string NearestExistingFolder(std::string folder) {
    for (;;) {
        struct stat info {};
        const std::string parent = ParentFolder(folder);
        if (::lstat(folder.c_str(), &info) == 0 || errno != ENOENT || parent == folder)
            return folder;
        folder = parent;
    }
}

} // namespace

std::string TemporaryOutputFile::LedgerPath() {
    return TemporaryLedger::Path();
}

bool TemporaryOutputFile::RemoveRecordedLeftovers(const std::set<std::string>& folders) {
    return TemporaryLedger::RemoveLeftovers(folders);
}

TemporaryOutputFile::TemporaryOutputFile(TemporaryOutputFile&& other) noexcept
    : m_fd(std::move(other.m_fd)), m_target(std::move(other.m_target)), m_named(std::move(other.m_named)),
      m_durability(other.m_durability), m_synced(other.m_synced), m_makeFolders(other.m_makeFolders),
      m_setAside(other.m_setAside) {
    other.m_named.clear();
    other.m_synced = false;
    other.m_setAside = false;
}

TemporaryOutputFile& TemporaryOutputFile::operator=(TemporaryOutputFile&& other) noexcept {
    if (this != &other) {
        Discard();
        m_fd = std::move(other.m_fd);
        m_target = std::move(other.m_target);
        m_named = std::move(other.m_named);
        m_durability = other.m_durability;
        m_synced = other.m_synced;
        m_makeFolders = other.m_makeFolders;
        m_setAside = other.m_setAside;
        other.m_named.clear();
        other.m_synced = false;
        other.m_setAside = false;
    }
    return *this;
}

bool TemporaryOutputFile::Create(const std::string& target, Durability durability,
                                 TargetFolder targetFolder) {
    Discard();
    m_durability = durability;
    m_makeFolders = targetFolder == TargetFolder::MadeOnCommit;
    // A file whose folders are made only when it takes its name waits in the nearest folder that
    // exists: the folders it goes to are on the same file system.
    const std::string folder =
        m_makeFolders ? NearestExistingFolder(ParentFolder(target)) : ParentFolder(target);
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
    for (int attempt = 0; attempt < 100; ++attempt) {
        const std::string name = RandomNameIn(folder);
        struct stat info {};
        if (::lstat(name.c_str(), &info) == 0)
            continue; // taken: never recorded, never touched
        if (errno != ENOENT)
            return false;
        // The name is recorded before the file is made, and the file once made: a kill between
        // any two steps leaves nothing that a later run's clean-up does not remove. A name that
        // cannot be recorded gets no file.
        if (!TemporaryLedger::Record(name, TemporaryLedger::kNotMadeYet, TemporaryLedger::kNotMadeYet))
            return false;
        const int fd =
            ::open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kPrivateFileMode);
        if (fd < 0) {
            // No file of ours has that name: its record goes.
            const int err = errno;
            TemporaryLedger::Forget(name);
            if (err == EEXIST)
                continue;
            errno = err;
            return false;
        }
        m_fd = FileDescriptor(fd);
        m_named = name;
        if (!TemporaryLedger::RecordOpenFile(name, fd)) {
            const int err = errno;
            Discard();
            errno = err;
            return false;
        }
        return true;
    }
    errno = EEXIST;
    return false;
}

std::string TemporaryOutputFile::PathForWriters() const {
    return m_fd.Valid() ? FdPath(m_fd.Get()) : std::string();
}

// Gives the unnamed file the target name: directly where the name is free, else under a fresh
// hidden name that then replaces the target in one step. The hidden name is recorded before it is
// made, so that a kill before the replacement leaves nothing the next clean-up does not remove.
bool TemporaryOutputFile::LinkUnnamed() {
    const std::string source = FdPath(m_fd.Get());
    if (::linkat(AT_FDCWD, source.c_str(), AT_FDCWD, m_target.c_str(), AT_SYMLINK_FOLLOW) == 0)
        return true;
    if (errno != EEXIST)
        return false;
    return LinkUnnamedThrough(source);
}

bool TemporaryOutputFile::LinkUnnamedThrough(const std::string& source) {
    const std::string folder = ParentFolder(m_target);
    for (int attempt = 0; attempt < 100; ++attempt) {
        const std::string between = RandomNameIn(folder);
        if (!TemporaryLedger::RecordOpenFile(between, m_fd.Get()))
            return false;
        if (::linkat(AT_FDCWD, source.c_str(), AT_FDCWD, between.c_str(), AT_SYMLINK_FOLLOW) != 0) {
            const int err = errno;
            TemporaryLedger::Forget(between);
            if (err == EEXIST)
                continue;
            errno = err;
            return false;
        }
        const bool placed = std::rename(between.c_str(), m_target.c_str()) == 0;
        const int err = errno;
        if (!placed)
            ::unlink(between.c_str());
        TemporaryLedger::Forget(between);
        errno = err;
        return placed;
    }
    errno = EEXIST;
    return false;
}

void TemporaryOutputFile::StartWriteback() noexcept {
    if (m_fd.Valid() && m_durability == Durability::Durable) {
        const int err = errno;
        ::sync_file_range(m_fd.Get(), 0, 0, SYNC_FILE_RANGE_WRITE);
        errno = err;
    }
}

bool TemporaryOutputFile::SetAside() {
    if (!m_fd.Valid()) {
        errno = EBADF;
        return false;
    }
    // A close reports a write that did not reach the file: such a file is given up here.
    if ((m_named.empty() && !NameUnnamed()) || !m_fd.Close()) {
        const int err = errno;
        Discard();
        errno = err;
        return false;
    }
    m_setAside = true;
    return true;
}

bool TemporaryOutputFile::NameUnnamed() {
    const std::string folder =
        m_makeFolders ? NearestExistingFolder(ParentFolder(m_target)) : ParentFolder(m_target);
    const std::string source = FdPath(m_fd.Get());
    for (int attempt = 0; attempt < 100; ++attempt) {
        const std::string name = RandomNameIn(folder);
        if (!TemporaryLedger::RecordOpenFile(name, m_fd.Get()))
            return false;
        if (::linkat(AT_FDCWD, source.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) == 0) {
            m_named = name;
            return true;
        }
        const int err = errno;
        TemporaryLedger::Forget(name);
        if (err != EEXIST) {
            errno = err;
            return false;
        }
    }
    errno = EEXIST;
    return false;
}

bool TemporaryOutputFile::SyncSetAside() {
    if (m_synced || m_durability == Durability::NotNeeded)
        return true;
    FileDescriptor file(::open(m_named.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!file.Valid() || ::fsync(file.Get()) != 0)
        return false;
    m_synced = true;
    return true;
}

bool TemporaryOutputFile::SyncData() {
    if (m_setAside)
        return SyncSetAside();
    if (!m_fd.Valid()) {
        errno = EBADF;
        return false;
    }
    if (m_durability == Durability::Durable && ::fdatasync(m_fd.Get()) != 0)
        return false;
    m_synced = true;
    return true;
}

bool TemporaryOutputFile::Commit() {
    return CommitTo(nullptr);
}

bool TemporaryOutputFile::Commit(std::set<std::string>& records) {
    return CommitTo(&records);
}

bool TemporaryOutputFile::ForgetRecords(const std::set<std::string>& records) {
    return TemporaryLedger::Forget(records);
}

bool TemporaryOutputFile::CommitTo(std::set<std::string>* records) {
    if (m_setAside) {
        const bool placed = SyncSetAside() && (!m_makeFolders || MakeTargetFolders()) &&
                            std::rename(m_named.c_str(), m_target.c_str()) == 0;
        if (!placed) {
            const int err = errno;
            Discard();
            errno = err;
            return false;
        }
        if (records != nullptr)
            records->insert(m_named);
        else
            TemporaryLedger::Forget(m_named);
        m_named.clear();
        m_synced = false;
        m_setAside = false;
        return true;
    }
    if (!m_fd.Valid()) {
        errno = EBADF;
        return false;
    }
    // Before the file takes its name its data reach the disk (after a power cut a final name never
    // holds less than was written), and it is closed (on a copy), since a close reports a write that
    // did not reach the file: a damaged file never takes the name. A file that needs no durability
    // skips only the sync.
    FileDescriptor kept(::fcntl(m_fd.Get(), F_DUPFD_CLOEXEC, 0));
    const bool synced =
        m_synced || m_durability == Durability::NotNeeded || (kept.Valid() && ::fsync(kept.Get()) == 0);
    if (!kept.Valid() || !synced || !m_fd.Close()) {
        const int err = errno;
        Discard();
        errno = err;
        return false;
    }
    m_fd = std::move(kept);
    const bool placed =
        (!m_makeFolders || MakeTargetFolders()) &&
        (m_named.empty() ? LinkUnnamed() : std::rename(m_named.c_str(), m_target.c_str()) == 0);
    if (!placed) {
        const int err = errno;
        Discard();
        errno = err;
        return false;
    }
    if (!m_named.empty() && records != nullptr)
        records->insert(m_named);
    else if (!m_named.empty())
        TemporaryLedger::Forget(m_named); // kept on a failure: the next clean-up finds the name gone
    m_named.clear();
    m_synced = false;
    m_fd.Close();
    return true;
}

void TemporaryOutputFile::Discard() noexcept {
    const int err = errno;
    if (!m_named.empty()) {
        ::unlink(m_named.c_str());
        try {
            TemporaryLedger::Forget(m_named); // kept on a failure: the next clean-up finds the name gone
        } catch (...) {
        }
        m_named.clear();
    }
    m_synced = false;
    m_setAside = false;
    m_fd.Close();
    errno = err;
}

bool TemporaryOutputFile::MakeTargetFolders() {
    if (const int err = MakeFolders(ParentFolder(m_target), kPrivateFolderMode); err != 0) {
        errno = err;
        return false;
    }
    return true;
}

void TemporaryOutputFile::UseNamedFilesOnly(bool namedOnly) {
    g_namedOnly.store(namedOnly);
}

} // namespace platform
