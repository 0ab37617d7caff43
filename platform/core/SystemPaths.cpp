/*
 * Works out the folders a Linux program uses from environment variables with fixed fallbacks,
 * makes private and nested folders, and checks or joins path text. The private work folder is
 * built in steps: the process-wide setting, else the temporary folder, then a subfolder whose name
 * ends in the user's id. MakePrivateFolder and MakeFolders hand back an errno value, 0 being
 * success, and MakeFoldersFailure puts such a value into words. SafeRelativePath and JoinPath work
 * on the text alone and never look at the disk.
 */
#include "platform/core/SystemPaths.h"
#include "platform/core/FileDescriptor.h"
#include "platform/core/FileStream.h"
#include "platform/core/LocalFault.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <vector>

namespace platform {

namespace {
std::string EnvOr(const char* name, std::string fallback) {
    const char* value = std::getenv(name);
    // A variable that is set but empty counts as unset, so an empty TMPDIR still gives "/tmp".
    return value && *value ? std::string(value) : fallback;
}

std::string TrimTrailingSlashes(std::string path) {
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    return path;
}

std::string Home() {
    return EnvOr("HOME", "/root");
}

std::mutex g_privateTempLock;
std::string g_privateTemp; // empty: TempFolder()
} // namespace

std::string TempFolderForPrivateFiles() {
    {
        // The string is copied while the lock is held, since another thread may be replacing it.
        // TempFolder() does not use it and runs after the lock is released.
        std::lock_guard guard(g_privateTempLock);
        if (!g_privateTemp.empty())
            return g_privateTemp;
    }
    return TempFolder();
}

void UseTempFolderForPrivateFiles(const std::string& folder) {
    std::lock_guard guard(g_privateTempLock);
    g_privateTemp = TrimTrailingSlashes(folder);
}

std::string PrivateWorkFolder() {
    return PrivateFolderIn(TempFolderForPrivateFiles());
}

std::string TempFolder() {
    return TrimTrailingSlashes(EnvOr("TMPDIR", "/tmp"));
}

std::string DesktopFolder() {
    return TrimTrailingSlashes(EnvOr("XDG_DESKTOP_DIR", Home() + "/Desktop"));
}

std::string ConfigHome() {
    return TrimTrailingSlashes(EnvOr("XDG_CONFIG_HOME", Home() + "/.config"));
}

std::string RuntimeFolder() {
    std::string folder = PrivateFolderIn(EnvOr("XDG_RUNTIME_DIR", "/tmp"));
    MakePrivateFolder(folder);
    return folder;
}

int MakePrivateFolder(const std::string& path) {
    // Making first and looking only on EEXIST leaves no gap between a check and the making, and a
    // new folder has its narrow mode from the start.
    if (::mkdir(path.c_str(), 0700) == 0)
        return 0;
    if (errno != EEXIST)
        return errno;
    // There already: opened without following a link, it must be the user's own folder.
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return errno == ELOOP ? ENOTDIR : errno;
    // The checks from here on use the open descriptor, not the path: the folder whose owner is
    // checked is then the one whose mode is narrowed, even if the name is swapped meanwhile.
    struct stat info {};
    int result = 0;
    if (::fstat(fd, &info) != 0)
        result = errno;
    else if (info.st_uid != ::getuid())
        result = EPERM;
    else if ((info.st_mode & 077) != 0 && ::fchmod(fd, 0700) != 0)
        result = errno;
    ::close(fd);
    return result;
}

std::string PrivateFolderIn(const std::string& folder) {
    return TrimTrailingSlashes(folder) + "/perovex-" + std::to_string(::getuid());
}

int MakeFolders(const std::string& path, unsigned mode) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0)
        return S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
    // Trailing slashes are passed over before the separator is sought: for "/a/b//" the search
    // starts at "b", finds the slash at index 2 and gives the parent "/a".
    const size_t slash = path.find_last_of('/', path.find_last_not_of('/'));
    // With no slash, or only the one at index 0, the parent is the current folder or the root, and
    // the recursion has nothing more to make.
    if (slash != std::string::npos && slash > 0)
        if (const int parent = MakeFolders(path.substr(0, slash), mode))
            return parent;
    if (::mkdir(path.c_str(), mode) != 0)
        return errno == EEXIST ? 0 : errno;
    // The new name reaches the disk before anything is put in the folder: files synced in a folder
    // whose own name is lost are lost with it. A parent that cannot be synced fails the making.
    if (!SyncFolder(slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash)))
        return errno != 0 ? errno : EIO;
    return 0;
}

std::string MakeFoldersFailure(int err, const std::string& path) {
    if (err == ENOTDIR) {
        // The first part of the path, from the top, that is there and no folder.
        for (size_t end = path.find('/', 1);; end = path.find('/', end + 1)) {
            // For "/a/f/b" where "f" is a file, the tries are "/a" and then "/a/f", which is
            // named. On the last round end is npos and substr gives the whole path.
            const std::string part = path.substr(0, end);
            struct stat st {};
            if (::stat(part.c_str(), &st) == 0 && !S_ISDIR(st.st_mode))
                return part + " is not a directory";
            if (end == std::string::npos)
                break;
        }
        return "a part of its path is not a directory";
    }
    if (std::string fault = DescribeErrnoFault(err, path); !fault.empty())
        return fault;
    return std::strerror(err);
}

std::optional<std::string> SafeRelativePath(std::string_view name) {
    std::string text(name);
    // A NUL would end the name early in a C file call, so the name opened would differ from the
    // one checked here.
    if (text.find('\0') != std::string::npos)
        return std::nullopt;
    // Backslashes are turned before the checks below, so that "\x" is caught as absolute and
    // "..\x" as climbing out.
    for (char& c : text)
        if (c == '\\')
            c = '/';
    if (text.empty() || text.front() == '/')
        return std::nullopt;
    if (text.size() >= 2 && text[1] == ':')
        return std::nullopt;
    std::string result;
    size_t start = 0;
    // After the last part end is size() and start becomes size() + 1, which ends the loop.
    // "a//./b/" splits into "a", "", ".", "b" and "", and the result is "a/b".
    while (start <= text.size()) {
        size_t end = text.find('/', start);
        if (end == std::string::npos)
            end = text.size();
        std::string_view part(text.data() + start, end - start);
        // No file system takes a name part longer than NAME_MAX; such a name is refused like one
        // that climbs out, before any file call sees it.
        if (part == ".." || part.size() > NAME_MAX)
            return std::nullopt;
        if (!part.empty() && part != ".") {
            if (!result.empty())
                result += '/';
            result += part;
        }
        start = end + 1;
    }
    if (result.empty())
        return std::nullopt;
    return result;
}

bool IsSafeNameComponent(std::string_view text) {
    if (text.empty() || text == "." || text == "..")
        return false;
    // The ranges are spelled out so that the locale has no say; the bytes of non-ASCII letters are
    // refused.
    for (char c : text) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                        c == '-' || c == '_' || c == '.';
        if (!ok)
            return false;
    }
    return true;
}

std::string ParentFolder(std::string_view path) {
    // A trailing slash is not passed over: "a/b/" gives "a/b", which is why FolderOrItsParent
    // strips such slashes before it calls this.
    const size_t slash = path.rfind('/');
    if (slash == std::string_view::npos)
        return ".";
    return slash == 0 ? "/" : std::string(path.substr(0, slash));
}

std::string FolderPartWithSlash(std::string_view path) {
    const size_t slash = path.rfind('/');
    return slash == std::string_view::npos ? std::string() : std::string(path.substr(0, slash + 1));
}

std::string JoinPath(std::string_view folder, std::string_view relative) {
    std::string result(folder);
    while (result.size() > 1 && result.back() == '/')
        result.pop_back();
    if (relative.empty())
        return result;
    // An empty folder gets no slash, so "" and "/x" join to "x" and the result stays relative,
    // while "/" and "x" join to "/x".
    if (!result.empty() && result.back() != '/')
        result += '/';
    size_t skip = 0;
    while (skip < relative.size() && relative[skip] == '/')
        ++skip;
    result.append(relative.substr(skip));
    return result;
}

uint32_t CurrentThreadId() {
    return static_cast<uint32_t>(::syscall(SYS_gettid));
}

uint32_t CurrentProcessId() {
    return static_cast<uint32_t>(::getpid());
}

std::string LoginName() {
    passwd entry{};
    passwd* found = nullptr;
    std::vector<char> buffer(16384);
    // The call also returns 0 when the user has no entry and then leaves found null, so both are
    // tested. The name lies in buffer and is copied into the returned string before buffer goes.
    if (::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found &&
        found->pw_name && *found->pw_name)
        return found->pw_name;
    return EnvOr("USER", "-");
}

std::string OperatingSystemName() {
    InputFileStream file("/etc/os-release");
    std::map<std::string, std::string> values;
    for (std::string line; std::getline(file, line);) {
        const size_t equals = line.find('=');
        if (equals == std::string::npos || line[0] == '#')
            continue;
        std::string value = line.substr(equals + 1);
        // Only a matching pair of quotes is taken off; the size check keeps a lone quote from
        // counting as both ends.
        if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
            value.back() == value.front())
            value = value.substr(1, value.size() - 2);
        values[line.substr(0, equals)] = value;
    }
    // Looking up a missing key yields an empty value, so a file that could not be read falls
    // through each step to an empty name.
    if (!values["PRETTY_NAME"].empty())
        return values["PRETTY_NAME"];
    std::string name = values["NAME"];
    if (!values["VERSION"].empty())
        name += (name.empty() ? "" : " ") + values["VERSION"];
    return name;
}

} // namespace platform
