/*
 * Maps errno values to Win32 error numbers through one switch and keeps the last error per thread,
 * so a failure in one thread never overwrites another's.
 */
#include "platform/core/Win32Error.h"

#include <cerrno>

namespace platform {

namespace {
thread_local uint32_t t_lastError = kErrorSuccess;
}

uint32_t Win32ErrorFromErrno(int err) {
    switch (err) {
    case 0:
        return kErrorSuccess;
    case ENOENT:
        return kErrorFileNotFound;
    case ENOTDIR:
    case ELOOP:
        return kErrorPathNotFound;
    case EMFILE:
    case ENFILE:
        return kErrorTooManyOpenFiles;
    case EACCES:
    case EPERM:
    case EROFS:
        return kErrorAccessDenied;
    case EBADF:
        return kErrorInvalidHandle;
    case ENOMEM:
        return kErrorNotEnoughMemory;
    case EIO:
        return kErrorWriteFault;
    case EBUSY:
    case ETXTBSY:
        return kErrorBusy;
    case EEXIST:
        return kErrorAlreadyExists;
    case EINVAL:
        return kErrorInvalidParameter;
    case EPIPE:
        return kErrorBrokenPipe;
    case ENOSPC:
    case EDQUOT:
        return kErrorDiskFull;
    case ENAMETOOLONG:
        return kErrorFilenameExcedRange;
    case ENOTEMPTY:
        return kErrorDirNotEmpty;
    // On Linux EAGAIN has the same value as EWOULDBLOCK, so it lands here too.
    case EWOULDBLOCK:
        return kErrorLockViolation;
    case ETIMEDOUT:
        return kErrorTimeout;
    case ECANCELED:
        return kErrorOperationAborted;
    case ENOTSUP:
        return kErrorNotSupported;
    case EISDIR:
        return kErrorAccessDenied;
    // An errno without a case still yields a nonzero number, so a failure is not reported as
    // success.
    default:
        return kErrorInvalidFunction;
    }
}

uint32_t GetLastError() { return t_lastError; }

void SetLastError(uint32_t error) { t_lastError = error; }

// Takes the value as an argument instead of reading errno, so a caller can save it before cleanup
// calls change it.
uint32_t SetLastErrorFromErrno(int err) {
    t_lastError = Win32ErrorFromErrno(err);
    return t_lastError;
}

} // namespace platform
