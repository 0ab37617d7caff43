/*
 * Decides whether a path is a link and, if so, whether its target lies within one folder. The
 * folder is resolved once at construction and each link when judged, so the comparison is between
 * real paths.
 */
#include "platform/core/LinkBound.h"

#include <sys/stat.h>

#include <climits>
#include <cstdlib>
#include <memory>

namespace platform {

namespace {

// The real path of `path` (every link resolved); empty when it names nothing.
std::string RealPath(const std::string& path) {
    std::unique_ptr<char, decltype(&std::free)> real(::realpath(path.c_str(), nullptr), &std::free);
    return real ? std::string(real.get()) : std::string();
}

bool IsInside(const std::string& path, const std::string& folder) {
    // The root already ends in the slash that the test below looks for after the folder's name.
    // That slash keeps "/data/ab" out of "/data/a", though the prefix matches.
    if (folder == "/")
        return true;
    return path == folder || (path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 &&
                              path[folder.size()] == '/');
}

} // namespace

LinkBound::LinkBound(const std::string& folder) : m_folder(RealPath(folder)) {
    if (m_folder.empty()) {
        // A folder that does not exist holds nothing a link could lead to.
        m_folder = folder;
    }
}

LinkVerdict LinkBound::Judge(const std::string& path) const {
    // lstat describes the link itself where stat would follow it. A path that names nothing is
    // also NoLink.
    struct stat own {};
    if (::lstat(path.c_str(), &own) != 0 || !S_ISLNK(own.st_mode))
        return LinkVerdict::NoLink;
    const std::string target = RealPath(path);
    struct stat info {};
    if (target.empty() || ::stat(target.c_str(), &info) != 0)
        return LinkVerdict::Broken;
    // Tested before the kind of target, so a link to an outside folder is Outside, not FolderLink.
    if (!IsInside(target, m_folder))
        return LinkVerdict::Outside;
    return S_ISDIR(info.st_mode) ? LinkVerdict::FolderLink : LinkVerdict::FileInside;
}

std::string LinkBound::Reason(LinkVerdict verdict) const {
    switch (verdict) {
    case LinkVerdict::Outside:
        return "is a link that leads outside <" + m_folder + ">";
    case LinkVerdict::FolderLink:
        return "is a link to a folder inside <" + m_folder + ">, which is taken under its own name";
    case LinkVerdict::Broken:
        return "is a link to nothing";
    default:
        return "is taken";
    }
}

} // namespace platform
