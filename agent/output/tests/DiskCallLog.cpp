/*
 * Stands in for the C library's sync, naming and send calls in the program it is linked into, so
 * that a test can check in what order data reached the disk. Each extern "C" function fetches the
 * real one through Real, takes a tick, makes the call and passes the outcome to SyncCall or
 * NameCall, which look up the file's identity and end in Append; send calls Append itself. The log
 * and the fault objects hold no state of their own: they switch globals that the wrappers read on
 * whatever thread makes the call. Whatever is recorded, the caller gets the real call's result and
 * errno.
 */
#include "output/tests/DiskCallLog.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <mutex>

namespace outputtest {

namespace {

// The request path that completes a transfer on the server.
constexpr std::string_view kCompleteRequest = "/Dovrel/API/Transfer/CompleteTransfer";

std::atomic<bool> g_recording{false};
std::atomic<uint64_t> g_clock{0};
std::mutex g_lock;

// Callers hold g_lock for as long as they use the reference.
std::vector<DiskCall>& Recorded() {
    static std::vector<DiskCall> calls;
    return calls;
}

// The first tick is 1, which leaves 0 free to mean "no log was open" in BeginIfRecording and
// NameCall.
uint64_t Tick() {
    return ++g_clock;
}

// The C library's own function of that name.
template <typename Function> Function Real(const char* name) {
    // RTLD_NEXT searches after the object that holds this code; a plain lookup could find the
    // wrapper itself, which would then call itself without end.
    void* found = ::dlsym(RTLD_NEXT, name);
    if (found == nullptr) {
        ::fprintf(stderr, "DiskCallLog: no %s in the C library\n", name);
        std::abort();
    }
    return reinterpret_cast<Function>(found);
}

FileId IdOf(const struct stat& info) {
    return {static_cast<uint64_t>(info.st_dev), static_cast<uint64_t>(info.st_ino)};
}

std::string LinkTarget(const std::string& link) {
    char buffer[4096];
    const ssize_t length = ::readlink(link.c_str(), buffer, sizeof buffer);
    // readlink adds no terminating zero, so the length it returns bounds the text. A failure gives
    // an empty string.
    return length > 0 ? std::string(buffer, static_cast<size_t>(length)) : std::string();
}

// A path given relative to a folder descriptor, made whole (for messages).
std::string WholePath(int folderFd, const char* path) {
    // For example, "sub/x" with a descriptor open on /out becomes "/out/sub/x".
    if (path[0] == '/')
        return path;
    const std::string base = folderFd == AT_FDCWD ? LinkTarget("/proc/self/cwd")
                                                  : LinkTarget("/proc/self/fd/" + std::to_string(folderFd));
    return base + "/" + path;
}

void Append(DiskCall call) {
    std::lock_guard<std::mutex> guard(g_lock);
    // The end tick is taken under the same lock as the insertion, so the list is in order of
    // `ended` even when threads finish together. The flag is read again because the log may have
    // closed while the call ran.
    call.ended = Tick();
    if (g_recording)
        Recorded().push_back(std::move(call));
}

void RecordSync(int fd, uint64_t begun) {
    struct stat info {};
    if (::fstat(fd, &info) != 0)
        return;
    DiskCall call;
    call.kind = DiskCall::Kind::Sync;
    call.begun = begun;
    call.file = IdOf(info);
    call.folder = S_ISDIR(info.st_mode);
    call.path = LinkTarget("/proc/self/fd/" + std::to_string(fd));
    Append(std::move(call));
}

// Runs after the call succeeded, so the new name already leads to the file that got it. A name
// that is gone again by then is not recorded.
void RecordName(DiskCall::Kind kind, int folderFd, const char* name, uint64_t begun) {
    struct stat file {};
    // A symbolic link is identified as itself, as FileIdOf does with lstat, so the two ids can be
    // compared.
    if (::fstatat(folderFd, name, &file, AT_SYMLINK_NOFOLLOW) != 0)
        return;
    std::string_view given(name);
    // Trailing slashes would hide the last component: "a/b/" is cut to "a/b", whose parent is "a".
    // A bare "b" has the parent "." and "/b" has "/".
    while (given.size() > 1 && given.back() == '/')
        given.remove_suffix(1);
    const size_t slash = given.rfind('/');
    const std::string parentName = slash == std::string_view::npos ? "."
                                   : slash == 0                    ? "/"
                                                                   : std::string(given.substr(0, slash));
    struct stat parent {};
    // Links are followed here, since the parent wanted is the real folder that holds the entry.
    if (::fstatat(folderFd, parentName.c_str(), &parent, 0) != 0)
        return;
    DiskCall call;
    call.kind = kind;
    call.begun = begun;
    call.file = IdOf(file);
    call.parent = IdOf(parent);
    call.path = WholePath(folderFd, name);
    Append(std::move(call));
}

std::atomic<bool> g_faulty{false};
std::function<bool(const std::string&)> g_fails;
int g_faultError = 0;

// Whether the sync of `fd` is to fail (errno then set).
bool SyncFails(int fd) {
    struct stat info {};
    if (!g_faulty || ::fstat(fd, &info) != 0 || !S_ISDIR(info.st_mode))
        return false;
    const std::string folder = LinkTarget("/proc/self/fd/" + std::to_string(fd));
    // The predicate runs with g_lock held, so it must not sync a folder or read the log, or it
    // would wait for itself. It is tested for null because the fault may have ended since g_faulty
    // was read.
    std::lock_guard<std::mutex> guard(g_lock);
    if (!g_fails || !g_fails(folder))
        return false;
    errno = g_faultError;
    return true;
}

int SyncCall(int (*real)(int), int fd) {
    // An injected failure never reaches the disk and is not recorded.
    if (SyncFails(fd))
        return -1;
    if (!g_recording)
        return real(fd);
    const uint64_t begun = Tick();
    const int result = real(fd);
    // Recording makes system calls of its own that can change errno, so the real call's value is
    // saved first and put back last.
    const int err = errno;
    if (result == 0)
        RecordSync(fd, begun);
    errno = err;
    return result;
}

// `result` is the real call made as an argument, so errno is still that call's on entry. `begun`
// must come from an earlier statement, because the order in which arguments are evaluated is not
// fixed.
int NameCall(DiskCall::Kind kind, int folderFd, const char* name, int result, uint64_t begun) {
    const int err = errno;
    if (result == 0 && begun != 0)
        RecordName(kind, folderFd, name, begun);
    errno = err;
    return result;
}

uint64_t BeginIfRecording() {
    return g_recording ? Tick() : 0;
}

} // namespace

FileId FileIdOf(const std::string& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0 ? IdOf(info) : FileId{};
}

DiskCallLog::DiskCallLog() {
    std::lock_guard<std::mutex> guard(g_lock);
    // Only the calls are cleared; the clock runs on, so ticks keep growing from one log to the
    // next.
    Recorded().clear();
    g_recording = true;
}

DiskCallLog::~DiskCallLog() {
    std::lock_guard<std::mutex> guard(g_lock);
    g_recording = false;
    Recorded().clear();
}

FolderSyncFault::FolderSyncFault(std::function<bool(const std::string& folder)> fails, int err) {
    std::lock_guard<std::mutex> guard(g_lock);
    g_fails = std::move(fails);
    g_faultError = err;
    // Set last, once the predicate and the error are in place.
    g_faulty = true;
}

FolderSyncFault::~FolderSyncFault() {
    g_faulty = false;
    // Waits for a predicate still running on another thread, so what it captured may be destroyed
    // once this returns.
    std::lock_guard<std::mutex> guard(g_lock);
    g_fails = nullptr;
}

std::vector<DiskCall> DiskCallLog::Calls() const {
    std::lock_guard<std::mutex> guard(g_lock);
    return Recorded();
}

} // namespace outputtest

using outputtest::DiskCall;

extern "C" {

int fsync(int fd) {
    // Looked up once, at the first call; the initialisation of a local static is safe between
    // threads.
    static const auto real = outputtest::Real<int (*)(int)>("fsync");
    return outputtest::SyncCall(real, fd);
}

int fdatasync(int fd) {
    static const auto real = outputtest::Real<int (*)(int)>("fdatasync");
    return outputtest::SyncCall(real, fd);
}

int linkat(int fromFolder, const char* from, int toFolder, const char* to, int flags) noexcept {
    static const auto real = outputtest::Real<int (*)(int, const char*, int, const char*, int)>("linkat");
    const uint64_t begun = outputtest::BeginIfRecording();
    return outputtest::NameCall(DiskCall::Kind::Link, toFolder, to,
                                real(fromFolder, from, toFolder, to, flags), begun);
}

int rename(const char* from, const char* to) noexcept {
    static const auto real = outputtest::Real<int (*)(const char*, const char*)>("rename");
    const uint64_t begun = outputtest::BeginIfRecording();
    // AT_FDCWD makes the later lookup resolve a relative name against the working directory, as
    // rename itself does.
    return outputtest::NameCall(DiskCall::Kind::Rename, AT_FDCWD, to, real(from, to), begun);
}

int renameat(int fromFolder, const char* from, int toFolder, const char* to) noexcept {
    static const auto real = outputtest::Real<int (*)(int, const char*, int, const char*)>("renameat");
    const uint64_t begun = outputtest::BeginIfRecording();
    return outputtest::NameCall(DiskCall::Kind::Rename, toFolder, to, real(fromFolder, from, toFolder, to),
                                begun);
}

int renameat2(int fromFolder, const char* from, int toFolder, const char* to, unsigned int flags) noexcept {
    static const auto real =
        outputtest::Real<int (*)(int, const char*, int, const char*, unsigned int)>("renameat2");
    const uint64_t begun = outputtest::BeginIfRecording();
    return outputtest::NameCall(DiskCall::Kind::Rename, toFolder, to,
                                real(fromFolder, from, toFolder, to, flags), begun);
}

int mkdir(const char* path, mode_t mode) noexcept {
    static const auto real = outputtest::Real<int (*)(const char*, mode_t)>("mkdir");
    const uint64_t begun = outputtest::BeginIfRecording();
    return outputtest::NameCall(DiskCall::Kind::Mkdir, AT_FDCWD, path, real(path, mode), begun);
}

int mkdirat(int folder, const char* path, mode_t mode) noexcept {
    static const auto real = outputtest::Real<int (*)(int, const char*, mode_t)>("mkdirat");
    const uint64_t begun = outputtest::BeginIfRecording();
    return outputtest::NameCall(DiskCall::Kind::Mkdir, folder, path, real(folder, path, mode), begun);
}

ssize_t send(int fd, const void* data, size_t length, int flags) {
    static const auto real = outputtest::Real<ssize_t (*)(int, const void*, size_t, int)>("send");
    // The buffer is not zero-terminated text, hence memmem. The path is recognised only when it
    // lies whole within one send, and the flag is tested first so that nothing is searched while
    // no log is open.
    const bool complete = outputtest::g_recording && data != nullptr &&
                          ::memmem(data, length, outputtest::kCompleteRequest.data(),
                                   outputtest::kCompleteRequest.size()) != nullptr;
    if (!complete)
        return real(fd, data, length, flags);
    DiskCall call;
    call.kind = DiskCall::Kind::Complete;
    call.begun = outputtest::Tick();
    const ssize_t result = real(fd, data, length, flags);
    const int err = errno;
    outputtest::Append(std::move(call));
    errno = err;
    return result;
}

} // extern "C"
