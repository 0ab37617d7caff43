/*
 * Sorts errno values and Win32 error numbers into one small set of storage faults and puts them
 * into words. Both kinds of number become a LocalFault first, and DescribeLocalFault alone holds
 * the wording, so a full disk reads the same from either source. An empty string means "not such a
 * fault", and DescribeSystemFault relies on that to try its sources in turn.
 */
#include "platform/core/LocalFault.h"

#include "platform/core/SystemPaths.h"
#include "platform/core/Win32Error.h"

#include <cerrno>
#include <cstring>
#include <sys/resource.h>
#include <sys/stat.h>

namespace platform {

namespace {

// The path itself when it names a folder on the disk, else the folder it lies in; without a
// trailing "/".
std::string FolderOrItsParent(const std::string& path) {
    std::string folder = path;
    // The size check keeps the root "/" whole; "/data/in//" becomes "/data/in", so that
    // ParentFolder cuts off a real name and not an empty one.
    while (folder.size() > 1 && folder.back() == '/')
        folder.pop_back();
    struct stat info {};
    // stat follows links, so a link to a folder counts as that folder. A file not made yet fails
    // here, and the folder above it is named instead.
    if (::stat(folder.c_str(), &info) == 0 && S_ISDIR(info.st_mode))
        return folder;
    return ParentFolder(folder);
}

} // namespace

LocalFault LocalFaultFromErrno(int err) {
    switch (err) {
    case ENOSPC:
        return LocalFault::DiskFull;
    case EDQUOT:
        return LocalFault::QuotaExceeded;
    case EROFS:
        return LocalFault::ReadOnly;
    case EACCES:
    case EPERM:
        return LocalFault::PermissionDenied;
    default:
        return LocalFault::None;
    }
}

LocalFault LocalFaultFromCode(uint32_t code) {
    switch (code) {
    case kErrorDiskFull:
        return LocalFault::DiskFull;
    case kErrorAccessDenied:
        return LocalFault::PermissionDenied;
    default:
        return LocalFault::None;
    }
}

std::string DescribeLocalFault(LocalFault fault, const std::string& path) {
    switch (fault) {
    case LocalFault::DiskFull:
        return "the disk holding " + FolderOrItsParent(path) + " is full";
    case LocalFault::QuotaExceeded:
        return "the disk quota for " + FolderOrItsParent(path) + " is used up";
    case LocalFault::ReadOnly:
        return "the file system holding " + FolderOrItsParent(path) + " is read-only";
    case LocalFault::PermissionDenied:
        return "permission denied: " + path;
    case LocalFault::None:
        break;
    }
    // Reached for None only; callers test for this empty text.
    return {};
}

std::string DescribeErrnoFault(int err, const std::string& path) {
    return DescribeLocalFault(LocalFaultFromErrno(err), path);
}

std::string DescribeCodeFault(uint32_t code, const std::string& path) {
    return DescribeLocalFault(LocalFaultFromCode(code), path);
}

std::string DescribeOpenFileLimit(int err) {
    if (err == ENFILE)
        return "too many open files on this machine: raise the system's limit (the sysctl fs.file-max) or "
               "end programs that hold many files, then run the transfer again";
    if (err != EMFILE)
        return {};
    struct rlimit limit {};
    // The number shown is the soft limit, the one an open runs into. It is left out when it cannot
    // be read or is unlimited.
    const std::string count = ::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY
                                  ? " (this program may hold " +
                                        std::to_string(static_cast<unsigned long long>(limit.rlim_cur)) + ")"
                                  : std::string();
    return "too many open files" + count +
           ": raise the hard limit of open files of the user who runs it (\"nofile\" in "
           "/etc/security/limits.conf, LimitNOFILE= for a service; \"ulimit -Hn\" shows it, the agent "
           "takes all of it), then run the transfer again";
}

std::string DescribeSystemFault(int err, const std::string& path) {
    if (std::string words = DescribeErrnoFault(err, path); !words.empty())
        return words;
    if (std::string words = DescribeOpenFileLimit(err); !words.empty())
        return words + " (while opening " + path + ")";
    // An err of 0 would read as a success, so EIO stands in and the message still tells of a
    // failure.
    return std::string(std::strerror(err != 0 ? err : EIO)) + ": " + path;
}

} // namespace platform
