#include "platform/core/LocalFault.h"

#include "platform/core/SystemPaths.h"
#include "platform/core/Win32Error.h"

#include <cerrno>
#include <sys/stat.h>

namespace platform {

namespace {

// The path itself when it names a folder on the disk, else the folder it lies in; without a
// trailing "/".
std::string FolderOrItsParent(const std::string& path) {
    std::string folder = path;
    while (folder.size() > 1 && folder.back() == '/')
        folder.pop_back();
    struct stat info {};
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
    return {};
}

std::string DescribeErrnoFault(int err, const std::string& path) {
    return DescribeLocalFault(LocalFaultFromErrno(err), path);
}

std::string DescribeCodeFault(uint32_t code, const std::string& path) {
    return DescribeLocalFault(LocalFaultFromCode(code), path);
}

} // namespace platform
