/*
 * Records a folder's device and inode in a set, whose insert result tells a first visit from a
 * repeat.
 */
#include "platform/core/VisitedFolders.h"

#include <sys/stat.h>

namespace platform {

bool VisitedFolders::Enter(const std::string& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0 || !S_ISDIR(info.st_mode))
        return false;
    return m_entered.insert({static_cast<uint64_t>(info.st_dev), static_cast<uint64_t>(info.st_ino)}).second;
}

} // namespace platform
