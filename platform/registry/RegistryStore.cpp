#include "platform/registry/RegistryStore.h"

#include "platform/core/FileDescriptor.h"
#include "platform/core/SystemPaths.h"
#include "platform/core/Utf8Text.h"
#include "platform/core/Win32Error.h"

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {

namespace {

// A hive file larger than this is taken as damaged rather than read into memory.
constexpr off_t kMaxHiveFileSize = 64 * 1024 * 1024;

// Seconds a file must be unchanged before its cached contents are trusted.
constexpr time_t kSettledSeconds = 2;

struct FileIdentity {
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    int64_t mtimeNs = 0;
    bool operator==(const FileIdentity&) const = default;
};

FileIdentity IdentityOf(const struct stat& st) {
    return FileIdentity{st.st_dev, st.st_ino, st.st_size,
                        static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
}

struct CacheEntry {
    FileIdentity identity;
    RegistryStore::Snapshot snapshot;
};

std::mutex g_cacheMutex;
std::map<std::string, CacheEntry> g_cache;

int MakeFolders(const std::string& folder) {
    if (folder.empty() || folder == "/" || folder == ".")
        return 0;
    struct stat st {};
    if (::stat(folder.c_str(), &st) == 0)
        return S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
    if (int err = MakeFolders(platform::ParentFolder(folder)))
        return err;
    if (::mkdir(folder.c_str(), 0755) != 0)
        return errno == EEXIST ? 0 : errno;
    // Readable by every user whatever the process's umask: the machine's settings are read by all.
    ::chmod(folder.c_str(), 0755);
    return 0;
}

// The whole hive file, no larger than any hive may be.
bool ReadHive(int fd, std::string& text, off_t expected) {
    text.clear();
    text.reserve(static_cast<size_t>(expected));
    return platform::ReadToEnd(fd, text, static_cast<size_t>(kMaxHiveFileSize));
}

// A file's name as a line of standard error shows it: its control characters (a line feed, an
// escape) as visible signs, never obeyed by the terminal.
std::string ShownName(const std::string& file) {
    return platform::VisibleLine(file);
}

void ReportDamage(const std::string& file, const std::string& fault) {
    std::fprintf(stderr, "registry: the file <%s> is damaged (%s); it is read as empty\n",
                 ShownName(file).c_str(), fault.c_str());
}

RegistryStore::Snapshot EmptySnapshot() {
    return RegistryStore::Snapshot{std::make_shared<const RegistryHive>(), false, {}};
}

} // namespace

RegistryStore::Snapshot RegistryStore::Read(const std::string& file) {
    platform::FileDescriptor fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.Get() < 0)
        return EmptySnapshot();
    struct stat st {};
    if (::fstat(fd.Get(), &st) != 0 || !S_ISREG(st.st_mode))
        return EmptySnapshot();
    FileIdentity identity = IdentityOf(st);
    // A file changed in place within the file system's timestamp granularity could look
    // unchanged, so the cache is trusted only for files that have been still for a while.
    struct timespec now {};
    ::clock_gettime(CLOCK_REALTIME, &now);
    bool settled = now.tv_sec - st.st_mtim.tv_sec > kSettledSeconds;
    if (settled) {
        std::lock_guard lock(g_cacheMutex);
        auto found = g_cache.find(file);
        if (found != g_cache.end() && found->second.identity == identity)
            return found->second.snapshot;
    }
    Snapshot snapshot;
    std::string text;
    if (st.st_size > kMaxHiveFileSize || !ReadHive(fd.Get(), text, st.st_size)) {
        snapshot = Snapshot{std::make_shared<const RegistryHive>(), true, "unreadable or too large"};
    } else {
        std::string fault;
        auto parsed = RegistryHive::Parse(text, fault);
        if (parsed)
            snapshot = Snapshot{std::make_shared<const RegistryHive>(std::move(*parsed)), false, {}};
        else
            snapshot = Snapshot{std::make_shared<const RegistryHive>(), true, fault};
    }
    if (snapshot.damaged) {
        std::lock_guard lock(g_cacheMutex);
        auto found = g_cache.find(file);
        if (found == g_cache.end() || !(found->second.identity == identity))
            ReportDamage(file, snapshot.fault); // once per version of the file
    }
    std::lock_guard lock(g_cacheMutex);
    g_cache[file] = CacheEntry{identity, snapshot};
    return snapshot;
}

uint32_t RegistryStore::Modify(const std::string& file, const std::string& title, uint32_t newFileMode,
                               const std::function<uint32_t(RegistryHive& hive, bool& changed)>& change) {
    std::string folder = platform::ParentFolder(file);
    if (int err = MakeFolders(folder))
        return Win32ErrorFromErrno(err);

    platform::FileDescriptor lockFd(::open((file + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
    if (lockFd.Get() < 0)
        return Win32ErrorFromErrno(errno);
    while (::flock(lockFd.Get(), LOCK_EX) != 0) {
        if (errno != EINTR)
            return Win32ErrorFromErrno(errno);
    }
    // The lock is released when lockFd closes.

    Snapshot current = Read(file);
    RegistryHive hive = current.damaged ? RegistryHive() : *current.hive;
    bool changed = false;
    uint32_t result = change(hive, changed);
    if (!changed)
        return result;

    uint32_t mode = newFileMode;
    struct stat st {};
    if (::stat(file.c_str(), &st) == 0)
        mode = st.st_mode & 07777;
    if (current.damaged) {
        std::string kept = file + ".damaged";
        if (::rename(file.c_str(), kept.c_str()) == 0)
            std::fprintf(stderr, "registry: the damaged file is kept as <%s>\n", ShownName(kept).c_str());
    }

    std::string temporary =
        file + ".tmp." + std::to_string(::getpid()) + "." + std::to_string(CurrentThreadId());
    platform::FileDescriptor out(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
    if (out.Get() < 0)
        return Win32ErrorFromErrno(errno);
    ::fchmod(out.Get(), mode);
    std::string text = hive.Format(title);
    if (!platform::WriteAll(out.Get(), text.data(), text.size()) || ::fsync(out.Get()) != 0) {
        uint32_t err = Win32ErrorFromErrno(errno);
        ::unlink(temporary.c_str());
        return err;
    }
    if (::close(out.Release()) != 0) {
        uint32_t err = Win32ErrorFromErrno(errno);
        ::unlink(temporary.c_str());
        return err;
    }
    if (::rename(temporary.c_str(), file.c_str()) != 0) {
        uint32_t err = Win32ErrorFromErrno(errno);
        ::unlink(temporary.c_str());
        return err;
    }
    platform::FileDescriptor dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.Get() >= 0)
        ::fsync(dir.Get());

    if (::stat(file.c_str(), &st) == 0) {
        std::lock_guard lock(g_cacheMutex);
        g_cache[file] = CacheEntry{
            IdentityOf(st), Snapshot{std::make_shared<const RegistryHive>(std::move(hive)), false, {}}};
    }
    return result;
}

} // namespace platform
