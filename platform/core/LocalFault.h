// Faults of this machine's own storage that waiting does not mend: a full disk, a used-up quota,
// a read-only file system, a permission refused. A transfer that meets one ends instead of trying
// again, and names the cause in words with the folder or file it concerns, the same for upload and
// download, on the screen and in the log.
#pragma once

#include <cstdint>
#include <string>

namespace platform {

enum class LocalFault {
    None,
    DiskFull,         // ENOSPC (ERROR_DISK_FULL)
    QuotaExceeded,    // EDQUOT (read from a Win32 code: a full disk)
    ReadOnly,         // EROFS (read from a Win32 code: a permission refused)
    PermissionDenied, // EACCES, EPERM (ERROR_ACCESS_DENIED)
};

// The fault an errno value stands for; None for anything else.
LocalFault LocalFaultFromErrno(int err);
// The fault a Win32 error number stands for (ERROR_DISK_FULL, ERROR_ACCESS_DENIED); None for
// anything else, network and server errors included.
LocalFault LocalFaultFromCode(uint32_t code);
// True when the Win32 error number is such a fault.
inline bool IsLocalFault(uint32_t code) {
    return LocalFaultFromCode(code) != LocalFault::None;
}

// The fault in words, with the place it concerns: "the disk holding <folder> is full", "the disk
// quota for <folder> is used up", "the file system holding <folder> is read-only", "permission
// denied: <path>". A full disk names the folder of `path` (`path` itself when it is a folder).
// Empty for None.
std::string DescribeLocalFault(LocalFault fault, const std::string& path);
// The same from an errno value or a Win32 error number; empty when it is no such fault.
std::string DescribeErrnoFault(int err, const std::string& path);
std::string DescribeCodeFault(uint32_t code, const std::string& path);

// Any system error met on `path`, in words with that path, never as a number: the faults above as
// they read, a used-up limit of open files with what to raise ("too many open files ..."), else the
// system's own words for the error and the path.
std::string DescribeSystemFault(int err, const std::string& path);
// The words for the limit of open files of this process (EMFILE) or of the machine (ENFILE), with
// the limit and what to raise; empty for any other error.
std::string DescribeOpenFileLimit(int err);

} // namespace platform
