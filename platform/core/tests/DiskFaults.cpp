/*
 * Defines fsync, open and rename with C linkage in place of the C library's, so that calls from
 * the test program arrive here first. Each consults the atomic settings, then fails, ends the
 * process or passes the call on. A setting holds for all threads until it is set again.
 */
#include "platform/core/tests/DiskFaults.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace platformtest {

namespace {

std::atomic<int> g_folderSyncError{0};
std::atomic<int> g_fileSyncError{0};
std::atomic<bool> g_dieAtHiddenRename{false};
std::atomic<NamedTemporaryDeath> g_namedDeath{NamedTemporaryDeath::Never};

bool NameStartsWith(const char* path, const char* prefix) {
    const char* slash = std::strrchr(path, '/');
    return std::strncmp(slash ? slash + 1 : path, prefix, std::strlen(prefix)) == 0;
}

// The C library's own function of that name.
template <typename Function> Function Real(const char* name) {
    // RTLD_NEXT searches past this object; an ordinary lookup could find the replacement itself
    // and recurse without end.
    void* found = ::dlsym(RTLD_NEXT, name);
    if (found == nullptr) {
        ::fprintf(stderr, "DiskFaults: no %s in the C library\n", name);
        std::abort();
    }
    return reinterpret_cast<Function>(found);
}

} // namespace

void FailFolderSyncs(int err) {
    g_folderSyncError.store(err);
}

void FailFileSyncs(int err) {
    g_fileSyncError.store(err);
}

void DieAtHiddenNameRename(bool die) {
    g_dieAtHiddenRename.store(die);
}

void DieWhileMakingANamedTemporary(NamedTemporaryDeath moment) {
    g_namedDeath.store(moment);
}

} // namespace platformtest

extern "C" {

int fsync(int fd) {
    static const auto real = platformtest::Real<int (*)(int)>("fsync");
    struct stat info {};
    // fstat tells folders from regular files, so the two faults stay independent: with only the
    // folder fault set, a file's fsync still reaches the C library.
    if (const int err = platformtest::g_folderSyncError.load();
        err != 0 && ::fstat(fd, &info) == 0 && S_ISDIR(info.st_mode)) {
        errno = err;
        return -1;
    }
    if (const int err = platformtest::g_fileSyncError.load();
        err != 0 && ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode)) {
        errno = err;
        return -1;
    }
    return real(fd);
}

int open(const char* path, int flags, ...) {
    static const auto real = platformtest::Real<int (*)(const char*, int, ...)>("open");
    mode_t mode = 0;
    // O_TMPFILE contains the bits of O_DIRECTORY, so all its bits must match; otherwise a plain
    // folder open would have a mode read that was never passed.
    if ((flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE) {
        va_list arguments;
        va_start(arguments, flags);
        mode = static_cast<mode_t>(va_arg(arguments, int));
        va_end(arguments);
    }
    const auto death = platformtest::g_namedDeath.load();
    // Ends before the real open, so the ledger is untouched; _exit skips destructors and exit
    // handlers, so no cleanup runs.
    if (death == platformtest::NamedTemporaryDeath::AtTheLedgerWrite && (flags & O_CREAT) != 0 &&
        std::strcmp(std::strrchr(path, '/') ? std::strrchr(path, '/') + 1 : path, "temporaries") == 0)
        ::_exit(0);
    const int fd = real(path, flags, mode);
    // Tested after the real call, so the new file is already there when the process ends.
    if (death == platformtest::NamedTemporaryDeath::AfterTheFile && fd >= 0 && (flags & O_CREAT) != 0 &&
        platformtest::NameStartsWith(path, ".pvx-"))
        ::_exit(0);
    return fd;
}

int rename(const char* from, const char* to) noexcept {
    static const auto real = platformtest::Real<int (*)(const char*, const char*)>("rename");
    // Ends before the real rename, leaving the hidden name in place and the target as it was.
    if (platformtest::g_dieAtHiddenRename.load()) {
        const char* slash = std::strrchr(from, '/');
        if (std::strncmp(slash ? slash + 1 : from, ".pvx-", 5) == 0)
            ::_exit(0);
    }
    return real(from, to);
}

} // extern "C"
