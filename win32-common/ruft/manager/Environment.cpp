/*
 * Finds the tvcp program and works out the port file's path from where tvcp lies. Both results sit
 * in one process-wide record behind one mutex, so the searches and the user lookup run again only
 * while nothing has been found or after ForgetPaths. GetPortFilePath builds on GetRuft2TvcpPath,
 * which takes and releases the mutex itself before the caller may lock it.
 */
#include "ruft/manager/Environment.h"

#include "platform/tarvo/Files.h"
#include "platform/tarvo/System.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>

namespace Tarvo::RuftManager {

namespace {

struct Remembered {
    std::mutex mutex;
    std::optional<std::string> tvcpPath;
    std::optional<std::string> portFilePath;
};

// Made on first use and never deleted, so lookups made while static objects are being destroyed
// still find a live mutex.
Remembered& Paths() {
    static Remembered* paths = new Remembered;
    return *paths;
}

bool IsExecutableFile(const std::string& path) {
    struct stat info {};
    // A folder usually has its execute bit set too, so access alone would accept a folder named
    // "tvcp".
    return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// The folder with repeated slashes collapsed and trailing ones removed, then "/tvcp".
std::string Candidate(std::string folder) {
    std::string collapsed;
    for (const char c : folder)
        if (!(c == '/' && !collapsed.empty() && collapsed.back() == '/'))
            collapsed.push_back(c);
    while (collapsed.size() > 1 && collapsed.back() == '/')
        collapsed.pop_back();
    return (collapsed == "/" ? "" : collapsed) + "/tvcp";
}

std::string ProgramFolder() {
    char path[4096];
    const ssize_t length = ::readlink("/proc/self/exe", path, sizeof path - 1);
    // readlink writes no terminating NUL, so the string is built from the returned length.
    if (length <= 0)
        return {};
    const std::string program(path, static_cast<size_t>(length));
    const size_t slash = program.rfind('/');
    return slash == std::string::npos ? std::string() : program.substr(0, slash);
}

std::optional<std::string> SearchTvcp() {
    // Only absolute PATH entries: an empty or relative entry would mean the working folder, and
    // whatever "tvcp" lies there would be given the RUFT password.
    const char* path = std::getenv("PATH");
    const std::string entries = path ? path : "";
    size_t start = 0;
    // For "/a:/b" the start positions are 0 and 3; the last entry ends at the text's end, 5, so
    // start becomes 6 and the loop stops.
    while (start <= entries.size()) {
        size_t end = entries.find(':', start);
        if (end == std::string::npos)
            end = entries.size();
        const std::string folder = entries.substr(start, end - start);
        if (!folder.empty() && folder.front() == '/' && IsExecutableFile(Candidate(folder)))
            return Candidate(folder);
        start = end + 1;
    }
    const std::string own = ProgramFolder();
    if (!own.empty() && IsExecutableFile(Candidate(own)))
        return Candidate(own);
    return std::nullopt;
}

} // namespace

std::optional<std::string> Environment::GetRuft2TvcpPath() {
    Remembered& paths = Paths();
    std::lock_guard guard(paths.mutex);
    if (!paths.tvcpPath)
        paths.tvcpPath = SearchTvcp();
    return paths.tvcpPath;
}

void Environment::ForgetPaths() {
    Remembered& paths = Paths();
    std::lock_guard guard(paths.mutex);
    paths.tvcpPath.reset();
    paths.portFilePath.reset();
}

std::optional<std::string> GetPortFilePath() {
    // Must come before the lock below: GetRuft2TvcpPath locks the same mutex, which is not
    // recursive.
    const std::optional<std::string> tvcp = Environment::GetRuft2TvcpPath();
    Remembered& paths = Paths();
    std::lock_guard guard(paths.mutex);
    if (paths.portFilePath)
        return paths.portFilePath;
    if (!tvcp || tvcp->size() <= 1)
        return std::nullopt;
    // For "/opt/x/bin/tvcp" the last slash is at 10 and the one before at 6, which leaves
    // "/opt/x/". "/tvcp" has no second folder level and gives nothing.
    const size_t last = tvcp->rfind('/');
    if (last == std::string::npos || last == 0)
        return std::nullopt;
    const size_t secondLast = tvcp->rfind('/', last - 1);
    if (secondLast == std::string::npos)
        return std::nullopt;
    const std::string folder = tvcp->substr(0, secondLast + 1);
    const std::optional<std::string> user = platform::tarvo::as_user_name();
    if (!user)
        return std::nullopt;
    const platform::tarvo::TimeValue now = platform::tarvo::as_gettimeofday();
    const std::string path =
        folder + "var/run/tarvo/ruftmgr." + *user + "." + std::to_string(now.microseconds) + ".optport";
    if (path.size() > 518)
        return std::nullopt;
    paths.portFilePath = platform::tarvo::as_path_canonicalize(path);
    return paths.portFilePath;
}

} // namespace Tarvo::RuftManager
