/*
 * Wraps POSIX file calls in Win32-style behaviour: errno values become Win32 codes, failures are
 * logged, and most are also left as the thread's last error. Path helpers clean or create folders,
 * while the handle helpers work on file descriptors, where a negative number means invalid.
 * Functions with a log parameter write to the caller's logger; those without one create a
 * short-lived logger through GetSysUtilLogger and delete it after the one message.
 */
#include "DovrelBase/cpp/SysUtil.h"

#include "DovrelBase/cpp/Log.h"
#include "DovrelBase/cpp/StringFormat.h"

#include "platform/core/Clock.h"
#include "platform/core/FileDescriptor.h"
#include "platform/core/SystemPaths.h"
#include "platform/core/Win32Error.h"

#include <cerrno>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

namespace SysUtil {

namespace {

// Seconds between two delete attempts, and how many further attempts a retry makes.
constexpr auto kDeleteRetryPause = std::chrono::milliseconds(1000);
// These come on top of the first attempt, so a retrying DeleteFile calls unlink at most six times.
constexpr int kDeleteRetries = 5;

// Makes one attempt and neither logs nor sets the last error; DeleteFile does both.
uint32_t TryDelete(const std::string& path) {
    if (::unlink(path.c_str()) == 0)
        return platform::kErrorSuccess;
    int err = errno;
    // unlink on a folder gives EISDIR on Linux and EPERM by POSIX. Both are reported as access
    // denied, the code Win32 gives when a folder is passed to its DeleteFile.
    return err == EISDIR || err == EPERM ? platform::kErrorAccessDenied : platform::Win32ErrorFromErrno(err);
}

} // namespace

std::string GetTempPath() {
    std::string path = platform::TempFolder();
    // The size test keeps a lone "/" intact, since stripping it would turn the root into an empty
    // path: "/tmp//" becomes "/tmp", but "/" stays "/".
    while (path.size() > 1 && (path.back() == '/' || path.back() == '\\'))
        path.pop_back();
    return path;
}

Outcome CreateDirectory(CLog* log, const std::string& where, const std::string& path) {
    // The folders receive study data: their owner's alone.
    const int err = path.empty() ? ENOENT : platform::MakeFolders(path, platform::kPrivateFolderMode);
    if (err == 0)
        return Outcome::Ok();
    // The code is kept in a variable because the result and the log line both need it, whatever
    // happens to the last error in between.
    const uint32_t code = platform::SetLastErrorFromErrno(err);
    Outcome failed = Outcome::Failure(platform::MakeFoldersFailure(err, path), code);
    LogTo(log, kLogError,
          StringFormat("%s - While creating directory <%s> - error %s: %s", where.c_str(), path.c_str(),
                       GetErrorText(code).c_str(), failed.Words().c_str()));
    return failed;
}

// Strips trailing slashes, adds one back, then removes blanks before slashes. "out " first becomes
// "out /" and then "out/", so a trailing blank goes as well. An empty path comes back as "/".
// Backslashes are left as they are.
std::string NormalizeOutputDirectory(CLog* log, const std::string& where, const std::string& path) {
    std::string result = path;
    while (!result.empty() && result.back() == '/')
        result.pop_back();
    result += '/';
    // One round removes just the last blank of a run, because each blank is tested against its
    // right neighbour in the uncleaned text: "a  /b/" (two blanks) becomes "a /b/", then "a/b/",
    // with two warnings. Every round drops at least one character, so the loop ends.
    while (result.find(" /") != std::string::npos) {
        LogTo(log, kLogWarn,
              StringFormat("%s - output directory contains an invalid path <%s>", where.c_str(),
                           result.c_str()));
        std::string cleaned;
        for (size_t i = 0; i < result.size(); ++i) {
            if (result[i] == ' ' && i + 1 < result.size() && result[i + 1] == '/')
                continue;
            cleaned += result[i];
        }
        result = cleaned;
    }
    return result;
}

FileHandle::Handle CloseHandle(FileHandle::Handle handle, CLog* log, const std::string& where,
                               const std::string& name) {
    // The order of the tests matters: a negative handle never reaches close, and errno is read
    // below only if close was really called and failed.
    if (handle < 0 || ::close(handle) != 0) {
        uint32_t error = handle < 0 ? platform::kErrorInvalidHandle : platform::Win32ErrorFromErrno(errno);
        LogTo(log, kLogInfo,
              StringFormat("%s - CloseHandle failed for handle <0x%08x> name <%s> error %s", where.c_str(),
                           static_cast<unsigned>(handle), name.c_str(), GetErrorText(error).c_str()));
        // Set after logging, so that work done for the log line cannot replace it. A successful
        // close leaves the last error untouched.
        platform::SetLastError(error);
    }
    // The invalid value is returned on success and failure alike, so a caller can assign the
    // result to its handle variable and not close the same number twice.
    return FileHandle::kInvalidHandle;
}

// Without retry there is one attempt and one log line. With retry the first failure is not logged;
// the numbered attempts that follow each log their own result. The last error ends up as the code
// of the final attempt, kErrorSuccess included.
bool DeleteFile(CLog* log, const std::string& where, const std::string& reason, const std::string& path,
                bool retry) {
    uint32_t error = TryDelete(path);
    if (error == platform::kErrorSuccess) {
        if (reason.empty())
            LogTo(log, kLogInfo, StringFormat("%s - Deleted <%s>", where.c_str(), path.c_str()));
        else
            LogTo(log, kLogInfo,
                  StringFormat("%s - Deleted <%s> Reason <%s>", where.c_str(), path.c_str(), reason.c_str()));
        platform::SetLastError(error);
        return true;
    }
    if (!retry) {
        if (reason.empty())
            LogTo(log, kLogWarn,
                  StringFormat("%s - Failed to delete <%s> error %s", where.c_str(), path.c_str(),
                               GetErrorText(error).c_str()));
        else
            LogTo(log, kLogWarn,
                  StringFormat("%s - Failed to delete <%s><%s> error %s", where.c_str(), path.c_str(),
                               reason.c_str(), GetErrorText(error).c_str()));
        platform::SetLastError(error);
        return false;
    }
    // Pauses block the calling thread: one here and one after every failed attempt in the loop, so
    // six in all, about six seconds, when the file cannot be deleted.
    platform::GetClock().Sleep(kDeleteRetryPause);
    for (int counter = 1; counter <= kDeleteRetries; ++counter) {
        error = TryDelete(path);
        if (error == platform::kErrorSuccess) {
            if (reason.empty())
                LogTo(log, kLogInfo,
                      StringFormat("%s - Deleted <%s> cntr <%d>", where.c_str(), path.c_str(), counter));
            else
                LogTo(log, kLogInfo,
                      StringFormat("%s - Deleted <%s><%s> cntr <%d>", where.c_str(), path.c_str(),
                                   reason.c_str(), counter));
            platform::SetLastError(error);
            return true;
        }
        if (reason.empty())
            LogTo(log, kLogWarn,
                  StringFormat("%s - Failed to delete <%s> cntr <%d> error %s", where.c_str(), path.c_str(),
                               counter, GetErrorText(error).c_str()));
        else
            LogTo(log, kLogWarn,
                  StringFormat("%s - Failed to delete <%s><%s> cntr <%d> error %s", where.c_str(),
                               path.c_str(), reason.c_str(), counter, GetErrorText(error).c_str()));
        platform::GetClock().Sleep(kDeleteRetryPause);
    }
    platform::SetLastError(error);
    return false;
}

// A result of 0 may also be an empty file. The last error is set only on failure, so it helps to
// tell the two apart only if the caller cleared it first.
uint32_t GetWinFileSize(FileHandle::Handle handle) {
    struct stat st {};
    if (handle < 0 || ::fstat(handle, &st) != 0) {
        std::unique_ptr<CLog> log(GetSysUtilLogger());
        log->LogMessage(kLogInfo, StringFormat("%s - called with an invalid handle <0x%08x>",
                                               "SysUtil::GetWinFileSize", static_cast<unsigned>(handle)));
        platform::SetLastError(platform::kErrorInvalidHandle);
        return 0;
    }
    // Larger sizes wrap: a file of 5 GiB (5368709120 bytes) gives 1073741824, and one of exactly 4
    // GiB gives 0.
    return static_cast<uint32_t>(static_cast<uint64_t>(st.st_size) & 0xFFFFFFFFu);
}

std::string GetFileNameFromHandle(FileHandle::Handle handle) {
    const char* function = "SysUtil::GetFileNameFromHandle";
    if (handle < 0) {
        std::unique_ptr<CLog> log(GetSysUtilLogger());
        log->LogMessage(kLogInfo, StringFormat("%s - called with an invalid handle <0x%08x>", function,
                                               static_cast<unsigned>(handle)));
        return {};
    }
    // On Linux this entry is a symbolic link to whatever the descriptor has open. For a pipe or
    // socket its text is a label such as "pipe:[123]" and not a path.
    std::string link = "/proc/self/fd/" + std::to_string(handle);
    std::string target(4096, '\0');
    for (;;) {
        ssize_t n = ::readlink(link.c_str(), target.data(), target.size());
        if (n < 0) {
            uint32_t error = platform::SetLastErrorFromErrno(errno);
            std::unique_ptr<CLog> log(GetSysUtilLogger());
            log->LogMessage(kLogInfo,
                            StringFormat("%s - no file name for handle <0x%08x> error %s", function,
                                         static_cast<unsigned>(handle), GetErrorText(error).c_str()));
            return {};
        }
        // readlink cuts a long target without an error and adds no terminator. Only a result
        // shorter than the buffer is surely complete; a full buffer of 4096 is doubled to 8192 and
        // read again.
        if (static_cast<size_t>(n) < target.size()) {
            target.resize(static_cast<size_t>(n));
            return target;
        }
        target.resize(target.size() * 2);
    }
}

CLog* GetSysUtilLogger() {
    return CreateLogger("SysUtil", GetLoggerName("SysUtil"), kLogInfo);
}

} // namespace SysUtil
