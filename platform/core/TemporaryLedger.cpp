#include "platform/core/TemporaryLedger.h"

#include "platform/core/FileDescriptor.h"
#include "platform/core/StopRequest.h"
#include "platform/core/SystemPaths.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace platform {

namespace {

constexpr size_t kRandomLength = 6;
constexpr const char kOwnerPrefix[] = "owner-";
constexpr unsigned long long kNotMadeYet = TemporaryLedger::kNotMadeYet;
// No record is longer: an owner, two numbers and a path with every byte escaped.
constexpr size_t kLongestRecord = 64 + 2 * PATH_MAX;

// Whether `path` names (without following a link) the file open as `fd`.
bool IsSameFile(const std::string& path, int fd) {
    struct stat named {
    }, held{};
    return ::lstat(path.c_str(), &named) == 0 && ::fstat(fd, &held) == 0 && named.st_dev == held.st_dev &&
           named.st_ino == held.st_ino;
}

// Takes the exclusive lock on `fd`, waiting while another process holds it, but not past a stop
// signal: false with errno ECANCELED then (or with the error of the lock).
bool LockUnlessStopped(int fd) {
    auto pause = std::chrono::milliseconds(1);
    for (;;) {
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0)
            return true;
        if (errno != EWOULDBLOCK && errno != EINTR)
            return false;
        if (StopRequested() != 0) {
            errno = ECANCELED;
            return false;
        }
        std::this_thread::sleep_for(pause);
        pause = std::min(pause * 2, std::chrono::milliseconds(100));
    }
}

// An owner's name as the ledger holds it: "owner-" and six letters or digits.
bool IsOwnerName(const std::string& name) {
    const size_t prefix = sizeof kOwnerPrefix - 1;
    return name.size() == prefix + kRandomLength && name.compare(0, prefix, kOwnerPrefix) == 0 &&
           std::all_of(name.begin() + prefix, name.end(), [](char c) {
               return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
           });
}

// This process's owner file in each private folder it recorded a temporary in: made and locked on
// first use, held while the process lives, and removed when it ends normally. A process started by
// fork shares its parent's lock, so it makes one of its own.
class Owners {
public:
    ~Owners() {
        std::lock_guard guard(m_lock);
        if (m_pid != ::getpid())
            return;
        for (auto& [folder, owner] : m_owners)
            if (IsSameFile(folder + "/" + owner.name, owner.file.Get()))
                ::unlink((folder + "/" + owner.name).c_str());
    }

    // This process's owner name in `folder`; empty (errno set) when its file cannot be made.
    std::string NameIn(const std::string& folder) {
        std::lock_guard guard(m_lock);
        if (m_pid != ::getpid()) {
            m_owners.clear();
            m_pid = ::getpid();
        }
        if (const auto found = m_owners.find(folder); found != m_owners.end())
            return found->second.name;
        // A run that is cleaning the ledger may take an owner file in the moment between its making
        // and its lock, to remove it: then another is made.
        for (int attempt = 0; attempt < 100; ++attempt) {
            std::string path = folder + "/" + kOwnerPrefix + "XXXXXX";
            FileDescriptor file(::mkostemp(path.data(), O_CLOEXEC));
            if (!file.Valid())
                return std::string();
            if (::flock(file.Get(), LOCK_EX | LOCK_NB) != 0 || !IsSameFile(path, file.Get()))
                continue;
            std::string name = path.substr(folder.size() + 1);
            m_owners[folder] = Owner{name, std::move(file)};
            return name;
        }
        errno = EAGAIN;
        return std::string();
    }

    // This process's owner name in `folder`; empty when it has none there.
    std::string ExistingNameIn(const std::string& folder) {
        std::lock_guard guard(m_lock);
        const auto found = m_owners.find(folder);
        return m_pid == ::getpid() && found != m_owners.end() ? found->second.name : std::string();
    }

    // Whether `name` is this process's own owner in `folder`.
    bool IsOwn(const std::string& folder, const std::string& name) {
        std::lock_guard guard(m_lock);
        const auto found = m_owners.find(folder);
        return m_pid == ::getpid() && found != m_owners.end() && found->second.name == name;
    }

private:
    struct Owner {
        std::string name;
        FileDescriptor file;
    };
    std::mutex m_lock;
    pid_t m_pid = 0;
    std::map<std::string, Owner> m_owners;
};

Owners& TheOwners() {
    static Owners owners;
    return owners;
}

// Whether the run that owns records under `name` still lives: its owner file is there and locked.
// An owner file whose run has ended is removed on the way (its records now tell an ended run by
// its absence).
bool OwnerLives(const std::string& folder, const std::string& name) {
    if (TheOwners().IsOwn(folder, name))
        return true;
    const std::string path = folder + "/" + name;
    FileDescriptor file(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!file.Valid())
        return false;
    if (::flock(file.Get(), LOCK_EX | LOCK_NB) != 0)
        return errno == EWOULDBLOCK || errno == EINTR;
    if (IsSameFile(path, file.Get()))
        ::unlink(path.c_str());
    return false;
}

// The ledger's lock (a file beside it, so that the ledger itself can be replaced whole), held for
// the caller; invalid (errno set) when the private folder or the lock cannot be had.
FileDescriptor LockLedger(const std::string& folder) {
    if (const int err = MakePrivateFolder(folder); err != 0) {
        errno = err;
        return FileDescriptor();
    }
    const std::string path = folder + "/temporaries.lock";
    for (;;) {
        FileDescriptor lock(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, kPrivateFileMode));
        if (!lock.Valid() || !LockUnlessStopped(lock.Get()))
            return FileDescriptor();
        // The run that left no ledger removed the lock file as it let go of it: a lock taken on that
        // file while waiting for it locks nothing, so the file the name holds now is taken.
        if (IsSameFile(path, lock.Get()))
            return lock;
    }
}

// Lets go of the ledger's lock; where no ledger is left, its lock file goes too (removed while
// held: a run waiting for it then takes the lock file made anew), so that nothing stays that the
// next run does not need.
void LetGoOfLedger(const std::string& folder, FileDescriptor& lock) {
    struct stat info {};
    if (lock.Valid() && ::lstat((folder + "/temporaries").c_str(), &info) != 0 && errno == ENOENT)
        ::unlink((folder + "/temporaries.lock").c_str());
    lock.Close();
}

// Removes the owner files of runs that have ended, whether or not the ledger still holds records
// of theirs (a run killed after its records went leaves its owner file alone).
void RemoveEndedOwners(const std::string& folder) {
    std::vector<std::string> owners;
    if (DIR* listing = ::opendir(folder.c_str())) {
        while (const dirent* entry = ::readdir(listing))
            if (IsOwnerName(entry->d_name))
                owners.emplace_back(entry->d_name);
        ::closedir(listing);
    }
    for (const std::string& name : owners)
        OwnerLives(folder, name);
}

// A path as one field of a record: "\\" and "\n" stand for a backslash and a line end.
std::string EscapedPath(const std::string& path) {
    std::string text;
    for (char c : path) {
        if (c == '\\')
            text += "\\\\";
        else if (c == '\n')
            text += "\\n";
        else
            text += c;
    }
    return text;
}

bool UnescapePath(const std::string& text, std::string& path) {
    path.clear();
    for (size_t at = 0; at < text.size(); ++at) {
        if (text[at] != '\\') {
            path += text[at];
            continue;
        }
        if (++at == text.size())
            return false;
        if (text[at] == '\\')
            path += '\\';
        else if (text[at] == 'n')
            path += '\n';
        else
            return false;
    }
    return !path.empty();
}

// One record of the ledger: "<owner> <device> <inode> <path>" (a record of an older agent has no
// owner: its run has ended).
struct LedgerEntry {
    std::string owner;
    unsigned long long device = 0;
    unsigned long long inode = 0;
    std::string path;
};

bool ParseNumber(const std::string& text, size_t& at, unsigned long long& value) {
    const size_t end = text.find(' ', at);
    if (end == std::string::npos || end == at || end - at > 20)
        return false;
    value = 0;
    for (size_t i = at; i < end; ++i) {
        if (text[i] < '0' || text[i] > '9')
            return false;
        value = value * 10 + static_cast<unsigned>(text[i] - '0');
    }
    at = end + 1;
    return true;
}

bool ParseRecord(const std::string& line, LedgerEntry& entry) {
    size_t at = 0;
    if (line.compare(0, sizeof kOwnerPrefix - 1, kOwnerPrefix) == 0) {
        const size_t end = line.find(' ');
        if (end == std::string::npos)
            return false;
        entry.owner = line.substr(0, end);
        if (!IsOwnerName(entry.owner))
            return false;
        at = end + 1;
    }
    if (!ParseNumber(line, at, entry.device) || !ParseNumber(line, at, entry.inode))
        return false;
    if (entry.owner.empty()) {
        entry.path = line.substr(at);
        return !entry.path.empty();
    }
    return UnescapePath(line.substr(at), entry.path);
}

// Reads a file line by line, each at most kLongestRecord bytes (a longer one is passed over), in
// memory of that size whatever the file's size. A last line without its line end was cut off by a
// kill while it was written: it is no record.
class LineReader {
public:
    explicit LineReader(int fd) : m_fd(fd) {}
    bool Next(std::string& line) {
        line.clear();
        bool tooLong = false;
        for (;;) {
            if (m_at == m_got) {
                const ssize_t got = ::read(m_fd, m_buffer, sizeof m_buffer);
                if (got < 0 && errno == EINTR)
                    continue;
                if (got <= 0) {
                    m_failed = got < 0;
                    return false;
                }
                m_at = 0;
                m_got = static_cast<size_t>(got);
            }
            const char* start = m_buffer + m_at;
            const void* end = std::memchr(start, '\n', m_got - m_at);
            const size_t length = end ? static_cast<const char*>(end) - start : m_got - m_at;
            if (!tooLong && line.size() + length <= kLongestRecord)
                line.append(start, length);
            else
                tooLong = true;
            m_at += length;
            if (end) {
                ++m_at;
                if (!tooLong)
                    return true;
                line.clear();
                tooLong = false;
            }
        }
    }
    bool Failed() const { return m_failed; }

private:
    int m_fd;
    char m_buffer[65536];
    size_t m_at = 0;
    size_t m_got = 0;
    bool m_failed = false;
};

// What a clean-up learns from the ledger beyond each record: the names live runs recorded, and
// the files an ended run made after recording their names but before recording the files.
struct CleanUp {
    std::set<std::string> liveNames;
    std::vector<std::string> unrecordedFiles;
};

bool IsHiddenName(const std::string& path) {
    const size_t slash = path.rfind('/');
    return path.compare(slash == std::string::npos ? 0 : slash + 1,
                        std::strlen(TemporaryLedger::kHiddenPrefix), TemporaryLedger::kHiddenPrefix) == 0;
}

// Whether the file lies in one of the folders cleaned, or in a folder above one of them (where a
// temporary waits while the folders of its name are not made yet).
bool InCleanedFolder(const std::string& path, const std::set<std::string>& folders) {
    const std::string folder = ParentFolder(path);
    return std::any_of(folders.begin(), folders.end(), [&](const std::string& cleaned) {
        return cleaned.compare(0, folder.size(), folder) == 0 &&
               (cleaned.size() == folder.size() || folder.back() == '/' || cleaned[folder.size()] == '/');
    });
}

// What becomes of one record in a clean-up of `folders`: kept, or dropped (its file removed when
// it was a leftover in one of them).
bool KeepRecord(const LedgerEntry& entry, const std::set<std::string>& folders,
                const std::string& privateFolder, std::map<std::string, bool>& lives, CleanUp& cleanUp) {
    if (!entry.owner.empty()) {
        auto found = lives.find(entry.owner);
        if (found == lives.end())
            found = lives.emplace(entry.owner, OwnerLives(privateFolder, entry.owner)).first;
        if (found->second) {
            cleanUp.liveNames.insert(entry.path);
            return true; // a live run's file, made or about to be made
        }
    }
    struct stat info {};
    if (entry.device == kNotMadeYet && entry.inode == kNotMadeYet) {
        // A name recorded before its file was made. Its file, if the ended run made it, is one of
        // ours, hidden and still empty (a run writes only once the file is recorded); it goes
        // unless a live run recorded the same name meanwhile (known once the whole ledger is read).
        if (::lstat(entry.path.c_str(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_size != 0 ||
            info.st_uid != ::geteuid() || info.st_nlink != 1 || !IsHiddenName(entry.path))
            return false;
        if (!InCleanedFolder(entry.path, folders))
            return true;
        cleanUp.unrecordedFiles.push_back(entry.path);
        return false;
    }
    if (::lstat(entry.path.c_str(), &info) != 0 || !S_ISREG(info.st_mode) ||
        static_cast<unsigned long long>(info.st_dev) != entry.device ||
        static_cast<unsigned long long>(info.st_ino) != entry.inode)
        return false; // gone, or no longer the file recorded
    if (!InCleanedFolder(entry.path, folders))
        return true; // for a run that writes into that folder
    return ::unlink(entry.path.c_str()) != 0 && errno != ENOENT;
}

// Rewrites the ledger with the records `keep` keeps (lines that are no record go), the ledger's lock
// held by the caller: the records kept go into a new ledger that replaces the old one whole. A
// ledger left without a record is removed. False with errno set.
bool RewriteLedger(const std::string& privateFolder, const std::function<bool(const LedgerEntry&)>& keep) {
    const std::string path = privateFolder + "/temporaries";
    FileDescriptor ledger(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!ledger.Valid())
        return errno == ENOENT;
    const std::string kept = privateFolder + "/temporaries.new";
    FileDescriptor out(OpenPrivateFile(kept, O_TRUNC));
    if (!out.Valid())
        return false;
    LineReader lines(ledger.Get());
    std::string pending;
    bool written = true;
    bool empty = true;
    for (std::string line; written && lines.Next(line);) {
        LedgerEntry entry;
        if (!ParseRecord(line, entry) || !keep(entry))
            continue;
        empty = false;
        pending += line + "\n";
        if (pending.size() >= 65536) {
            written = WriteAll(out.Get(), pending.data(), pending.size());
            pending.clear();
        }
    }
    if (!written || lines.Failed() || !WriteAll(out.Get(), pending.data(), pending.size()) || !out.Close() ||
        (empty ? ::unlink(path.c_str()) != 0 && errno != ENOENT
               : std::rename(kept.c_str(), path.c_str()) != 0)) {
        const int err = errno;
        ::unlink(kept.c_str());
        errno = err;
        return false;
    }
    if (empty)
        ::unlink(kept.c_str());
    return true;
}

} // namespace

std::string TemporaryLedger::Path() {
    return PrivateWorkFolder() + "/temporaries";
}

bool TemporaryLedger::Record(const std::string& path, unsigned long long device, unsigned long long inode) {
    const std::string folder = PrivateWorkFolder();
    FileDescriptor lock = LockLedger(folder);
    if (!lock.Valid())
        return false;
    const std::string owner = TheOwners().NameIn(folder);
    if (owner.empty())
        return false;
    FileDescriptor ledger(::open((folder + "/temporaries").c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC,
                                 kPrivateFileMode));
    struct stat info {};
    if (!ledger.Valid() || ::fstat(ledger.Get(), &info) != 0)
        return false;
    // One whole line, after a line end of its own when a killed writer left its last line without
    // one.
    std::string line;
    char last = '\n';
    if (info.st_size > 0 && ::pread(ledger.Get(), &last, 1, info.st_size - 1) != 1)
        return false;
    if (last != '\n')
        line = "\n";
    line +=
        owner + " " + std::to_string(device) + " " + std::to_string(inode) + " " + EscapedPath(path) + "\n";
    return ::lseek(ledger.Get(), info.st_size, SEEK_SET) == info.st_size &&
           WriteAll(ledger.Get(), line.data(), line.size());
}

bool TemporaryLedger::RecordOpenFile(const std::string& path, int fd) {
    struct stat info {};
    if (::fstat(fd, &info) != 0)
        return false;
    return Record(path, info.st_dev, info.st_ino);
}

bool TemporaryLedger::Forget(const std::string& path) {
    const std::string folder = PrivateWorkFolder();
    const std::string owner = TheOwners().ExistingNameIn(folder);
    if (owner.empty())
        return true; // this run recorded nothing there
    FileDescriptor lock = LockLedger(folder);
    if (!lock.Valid())
        return false;
    const bool rewritten = RewriteLedger(
        folder, [&](const LedgerEntry& entry) { return entry.owner != owner || entry.path != path; });
    const int err = errno;
    LetGoOfLedger(folder, lock);
    errno = err;
    return rewritten;
}

bool TemporaryLedger::Forget(const std::set<std::string>& paths) {
    const std::string folder = PrivateWorkFolder();
    const std::string owner = TheOwners().ExistingNameIn(folder);
    if (owner.empty() || paths.empty())
        return true;
    FileDescriptor lock = LockLedger(folder);
    if (!lock.Valid())
        return false;
    const bool rewritten = RewriteLedger(
        folder, [&](const LedgerEntry& entry) { return entry.owner != owner || !paths.count(entry.path); });
    const int err = errno;
    LetGoOfLedger(folder, lock);
    errno = err;
    return rewritten;
}

bool TemporaryLedger::RemoveLeftovers(const std::set<std::string>& folders) {
    const std::string privateFolder = PrivateWorkFolder();
    RemoveEndedOwners(privateFolder);
    // No ledger, no record: nothing is made for nothing (a record made from here on is a live run's),
    // and a lock file an older run left goes.
    struct stat ledgerInfo {};
    if (::lstat(Path().c_str(), &ledgerInfo) != 0 && errno == ENOENT) {
        if (::lstat((privateFolder + "/temporaries.lock").c_str(), &ledgerInfo) == 0) {
            FileDescriptor lock = LockLedger(privateFolder);
            LetGoOfLedger(privateFolder, lock);
        }
        return true;
    }
    FileDescriptor lock = LockLedger(privateFolder);
    if (!lock.Valid())
        return false;
    std::map<std::string, bool> lives;
    CleanUp cleanUp;
    if (!RewriteLedger(privateFolder, [&](const LedgerEntry& entry) {
            return KeepRecord(entry, folders, privateFolder, lives, cleanUp);
        }))
        return false;
    bool removed = true;
    for (const std::string& file : cleanUp.unrecordedFiles) {
        if (cleanUp.liveNames.count(file) == 0 && ::unlink(file.c_str()) != 0 && errno != ENOENT)
            removed = false;
    }
    LetGoOfLedger(privateFolder, lock);
    return removed;
}

} // namespace platform
