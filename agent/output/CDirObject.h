// A folder of the disc file tree; reads its whole subtree when it is built.
#pragma once

#include <vector>

#include "output/CBaseObject.h"
#include "output/CFileObject.h"

namespace platform {
class LinkBound;
class VisitedFolders;
} // namespace platform

class CDirObject : public CBaseObject {
public:
    // Scans the folder (hidden entries included): child folders become CDirObjects, anything
    // else CFileObjects, in enumeration order. A folder that cannot be read has no children. The
    // tree holds only what lies inside `root`, each real folder once: links that lead outside it,
    // to a folder or to nothing are left out with a warning, so the scan always ends.
    CDirObject(CLog* logger, std::string path, std::string root);
    // The same as one node of a larger tree, whose folders met so far `visited` holds (the caller
    // entered `path` there) and whose links `bound` judges.
    CDirObject(CLog* logger, std::string path, std::string root, platform::VisitedFolders& visited,
               const platform::LinkBound& bound);
    ~CDirObject() override;

    // Sum of the sizes of all child folders, then of all files.
    uint64_t GetSize() override;
    // Copies the folder (as a sub-storage named after it, or StorageName) and everything below it
    // into `parent`; false at the first part that fails.
    bool CopyToStorage(platform::disc::StagingStorage& parent, CLog* logger);

    // Child folders and files, owned.
    std::vector<CDirObject*> Directories;
    std::vector<CFileObject*> Files;
    // Replacement name of the folder's sub-storage; empty.
    std::string StorageName;

private:
    void Scan(CLog* logger, platform::VisitedFolders& visited, const platform::LinkBound& bound);
};
