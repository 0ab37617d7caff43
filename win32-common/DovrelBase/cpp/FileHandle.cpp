/*
 * Offers Win32-style file calls on top of POSIX descriptors: a Handle is the descriptor itself,
 * and failures are reported through the platform's last error. CreateFile translates access and
 * disposition into open flags, then logs the outcome; the closing functions all end in one
 * CloseHandle that logs and closes. ReadFile and WriteFile loop over partial transfers, so callers
 * see whole counts. A successful open also sets the last error, so the returned handle, not the
 * error, tells whether it worked.
 */
#include "DovrelBase/cpp/FileHandle.h"

#include "DovrelBase/cpp/Log.h"
#include "DovrelBase/cpp/StringFormat.h"
#include "DovrelBase/cpp/SysUtil.h"

#include "platform/core/FileDescriptor.h"
#include "platform/core/Win32Error.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace FileHandle {

namespace {

// Generic all counts as both read and write. Access with none of the read, write or all bits, such
// as execute alone, opens for reading.
int OpenFlags(uint32_t access) {
    bool read = access & (kGenericRead | kGenericAll);
    bool write = access & (kGenericWrite | kGenericAll);
    if (read && write)
        return O_RDWR;
    if (write)
        return O_WRONLY;
    return O_RDONLY;
}

// Opens as the creation disposition says and leaves the last error as the original call does.
Handle OpenWithDisposition(const std::string& fileName, uint32_t access, uint32_t disposition,
                           uint32_t flags) {
    // O_CLOEXEC keeps the descriptor from leaking into programs started by exec.
    int mode = OpenFlags(access) | O_CLOEXEC;
    struct stat st {};
    // Has to be asked before the open, which may create the file itself. The answer only affects
    // the last error reported on success.
    bool existed = ::stat(fileName.c_str(), &st) == 0;
    switch (disposition) {
    case kCreateNew:
        mode |= O_CREAT | O_EXCL;
        break;
    case kCreateAlways:
        mode |= O_CREAT | O_TRUNC;
        break;
    case kOpenExisting:
        break;
    case kOpenAlways:
        mode |= O_CREAT;
        break;
    case kTruncateExisting:
        mode |= O_TRUNC;
        break;
    default:
        platform::SetLastError(platform::kErrorInvalidParameter);
        return kInvalidHandle;
    }
    // POSIX leaves O_TRUNC on a read-only open undefined, so the access is raised to writing. The
    // resulting handle is write-only.
    if ((mode & O_TRUNC) && (mode & O_ACCMODE) == O_RDONLY)
        mode = (mode & ~O_ACCMODE) | O_WRONLY;
    // A file this makes or empties holds study data, a tracker or a scratch copy: its owner's alone,
    // and never made through a link.
    if (mode & O_CREAT)
        mode |= O_NOFOLLOW;
    int fd = ::open(fileName.c_str(), mode, platform::kPrivateFileMode);
    struct stat opened {};
    // The mode given to open applies only to a file it creates, so an existing file that was just
    // emptied gets its permissions narrowed here. Only regular files are touched: a device such as
    // /dev/null keeps its mode. An existing file opened without truncation also keeps its
    // permissions.
    if (fd >= 0 && (mode & O_TRUNC) && ::fstat(fd, &opened) == 0 && S_ISREG(opened.st_mode))
        ::fchmod(fd, platform::kPrivateFileMode);
    if (fd < 0) {
        int err = errno;
        // EEXIST comes from kCreateNew and is a failure with its own code, distinct from
        // kErrorAlreadyExists, which accompanies a successful open below.
        uint32_t code = err == EEXIST ? platform::kErrorFileExists : platform::Win32ErrorFromErrno(err);
        if (err == ENOENT &&
            (disposition == kCreateNew || disposition == kCreateAlways || disposition == kOpenAlways))
            code = platform::kErrorPathNotFound; // only a missing folder stops a create
        platform::SetLastError(code);
        return kInvalidHandle;
    }
    if (flags & kFlagDeleteOnClose)
        ::unlink(fileName.c_str()); // the open handle keeps the data until it is closed
    // As in Win32, opening or emptying a file that was already there succeeds and still leaves
    // kErrorAlreadyExists.
    bool reportsExisting = existed && (disposition == kCreateAlways || disposition == kOpenAlways);
    platform::SetLastError(reportsExisting ? platform::kErrorAlreadyExists : platform::kErrorSuccess);
    return fd;
}

} // namespace

// Joins the names of the set bits, as in "GENERIC_READ | GENERIC_WRITE"; other bits are ignored,
// and with none of the four the text is empty.
std::string GetAccessText(uint32_t access) {
    std::string text;
    auto add = [&](uint32_t bit, const char* name) {
        if (!(access & bit))
            return;
        if (!text.empty())
            text += " | ";
        text += name;
    };
    add(kGenericRead, "GENERIC_READ");
    add(kGenericWrite, "GENERIC_WRITE");
    add(kGenericExecute, "GENERIC_EXECUTE");
    add(kGenericAll, "GENERIC_ALL");
    return text;
}

// Share mode, security attributes and template file have no effect. A failed open is logged only
// when verbose, so the caller has to check for kInvalidHandle itself.
Handle CreateFile(CLog* log, bool verbose, const std::string& fileName, uint32_t access,
                  uint32_t /*shareMode*/, void* /*securityAttributes*/, uint32_t creationDisposition,
                  uint32_t flagsAndAttributes, Handle /*templateFile*/, const std::string& where) {
    Handle handle = OpenWithDisposition(fileName, access, creationDisposition, flagsAndAttributes);
    // Saved at once, because formatting and logging may change the last error; it is put back
    // before returning.
    uint32_t error = platform::GetLastError();
    if (log) {
        std::string accessText = GetAccessText(access);
        auto plainLine = [&] {
            return StringFormat("%s - FileHandle::calling CreateFile for <%s><%s><0x%08x>", where.c_str(),
                                fileName.c_str(), accessText.c_str(), static_cast<unsigned>(handle));
        };
        auto errorLine = [&] {
            return StringFormat("%s - FileHandle::calling CreateFile for <%s><%s><0x%08x> error %s",
                                where.c_str(), fileName.c_str(), accessText.c_str(),
                                static_cast<unsigned>(handle), SysUtil::GetErrorText(error).c_str());
        };
        if (handle == kInvalidHandle) {
            if (verbose)
                log->LogMessage(kLogInfo, StringFormat("%s - FileHandle::calling CreateFile for <%s><%s> "
                                                       "INVALID_HANDLE_VALUE error %s",
                                                       where.c_str(), fileName.c_str(), accessText.c_str(),
                                                       SysUtil::GetErrorText(error).c_str()));
        } else if (error == platform::kErrorSuccess) {
            if (verbose)
                log->LogMessage(kLogInfo, plainLine());
        } else if (error == platform::kErrorAlreadyExists) {
            // The access must be exactly kGenericRead. A reader finding an existing file is
            // ordinary, so the line carries no error text.
            if (access == kGenericRead && creationDisposition == kOpenAlways) {
                if (verbose)
                    log->LogMessage(kLogInfo, plainLine());
            } else if (creationDisposition == kCreateAlways) {
                if (verbose)
                    log->LogMessage(kLogInfo, errorLine());
            } else {
                // What remains is kOpenAlways on an existing file with more than plain read
                // access. It is logged even when not verbose, and the handle is valid despite the
                // error text.
                log->LogMessage(kLogInfo, errorLine());
            }
        } else {
            log->LogMessage(kLogInfo, errorLine());
        }
    }
    platform::SetLastError(error);
    return handle;
}

// Returns kInvalidHandle whether or not the close worked, so a caller can assign the result back
// to its handle variable. A failure shows only in the log and the last error, which a successful
// close leaves alone.
Handle CloseHandle(Handle handle, CLog* log, const std::string& where, bool verbose,
                   const std::string& fileName) {
    if (verbose && log)
        log->LogMessage(kLogInfo,
                        StringFormat("%s - FileHandle::calling CloseHandle for file <%s><0x%08x>",
                                     where.c_str(), fileName.c_str(), static_cast<unsigned>(handle)));
    if (handle < 0 || ::close(handle) != 0) {
        // The error is fixed before the logging below, which could overwrite errno.
        uint32_t error = handle < 0 ? platform::kErrorInvalidHandle : platform::Win32ErrorFromErrno(errno);
        if (log)
            log->LogMessage(kLogInfo,
                            StringFormat("%s - FileHandle::CloseHandle failed for handle <0x%08x> error %s",
                                         where.c_str(), static_cast<unsigned>(handle),
                                         SysUtil::GetErrorText(error).c_str()));
        platform::SetLastError(error);
    }
    return kInvalidHandle;
}

Handle CloseHandle(CLog* log, const std::string& where, bool verbose, const std::string& fileName,
                   Handle handle) {
    return CloseHandle(handle, log, where, verbose, fileName);
}

// The name is looked up first, because once closed the descriptor no longer leads to the file.
Handle CloseFileHandle(Handle handle, CLog* log, const std::string& where, bool verbose) {
    std::string name = SysUtil::GetFileNameFromHandle(handle);
    return CloseHandle(handle, log, where, verbose, name);
}

Handle CloseFileHandle(Handle handle, CLog* log, const std::string& where) {
    return CloseFileHandle(handle, log, where, true);
}

// Reads until count bytes have arrived or the file ends, and reaching the end is success: asking
// for 4096 with 1000 left returns true and sets bytesRead to 1000. On failure bytesRead still
// holds what arrived before it. bytesRead may be null.
bool ReadFile(Handle handle, void* buffer, uint32_t count, uint32_t* bytesRead) {
    uint32_t done = 0;
    while (done < count) {
        ssize_t n = ::read(handle, static_cast<char*>(buffer) + done, count - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            platform::SetLastErrorFromErrno(errno);
            if (bytesRead)
                *bytesRead = done;
            return false;
        }
        if (n == 0)
            break;
        done += static_cast<uint32_t>(n);
    }
    if (bytesRead)
        *bytesRead = done;
    return true;
}

// Returns true only when all count bytes were written; after a failure bytesWritten tells how many
// went out before it.
bool WriteFile(Handle handle, const void* buffer, uint32_t count, uint32_t* bytesWritten) {
    uint32_t done = 0;
    while (done < count) {
        ssize_t n = ::write(handle, static_cast<const char*>(buffer) + done, count - done);
        if (n < 0 && errno == EINTR)
            continue;
        // A write of zero bytes sets no errno and would keep the loop going forever, so it is
        // treated as a full disk.
        if (n <= 0) {
            platform::SetLastErrorFromErrno(n < 0 ? errno : ENOSPC);
            if (bytesWritten)
                *bytesWritten = done;
            return false;
        }
        done += static_cast<uint32_t>(n);
    }
    if (bytesWritten)
        *bytesWritten = done;
    return true;
}

// Asks the descriptor, not the name, so the file position stays put and a file opened with
// kFlagDeleteOnClose still has a size. Failure gives -1, which is distinct from 0 for an empty
// file.
int64_t GetFileSize64(Handle handle) {
    struct stat st {};
    if (handle < 0 || ::fstat(handle, &st) != 0) {
        platform::SetLastError(handle < 0 ? platform::kErrorInvalidHandle
                                          : platform::Win32ErrorFromErrno(errno));
        return -1;
    }
    return st.st_size;
}

} // namespace FileHandle
