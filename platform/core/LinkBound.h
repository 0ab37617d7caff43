// How a walk through a folder tree treats the links it meets: a folder handed over (a disc, a
// DICOMDIR) holds only what lies inside it. A link to a file inside the folder is followed; a link
// that leads outside it, a link to a folder and a link to nothing are not. A folder reached through
// a link inside the tree is met again under its own name, so a walk that enters no folder link
// neither loops nor lists a folder twice.
#pragma once

#include <string>

namespace platform {

enum class LinkVerdict {
    NoLink,     // a file or folder of its own
    FileInside, // a link to a file inside the folder: followed
    Outside,    // a link to a file or folder outside the folder
    FolderLink, // a link to a folder inside the folder: not entered
    Broken,     // a link to nothing, or a loop of links
};

class LinkBound {
public:
    // Links are judged against `folder` (links in its own path are followed once, here).
    explicit LinkBound(const std::string& folder);

    // What the entry at `path` is.
    LinkVerdict Judge(const std::string& path) const;
    // True when the walk takes the entry (NoLink or FileInside).
    static bool Follows(LinkVerdict verdict) {
        return verdict == LinkVerdict::NoLink || verdict == LinkVerdict::FileInside;
    }
    // Why an entry is left out, for the log ("leads outside <folder>", ...).
    std::string Reason(LinkVerdict verdict) const;
    const std::string& Folder() const { return m_folder; }

private:
    std::string m_folder; // the real path, without a trailing "/"
};

} // namespace platform
