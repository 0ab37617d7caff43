// The real folders a walk through a folder tree has entered, by device and inode: a link back into
// the tree (to "." or "..", or to a folder met before) is entered once, so no walk ever loops.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <utility>

namespace platform {

class VisitedFolders {
public:
    // True the first time the folder that `path` names (links followed) is met; false when the walk
    // entered it before, or when `path` names no folder.
    bool Enter(const std::string& path);

private:
    std::set<std::pair<uint64_t, uint64_t>> m_entered;
};

} // namespace platform
