// A folder of the disc file tree; reads its whole subtree when it is built.
#pragma once

#include <vector>

#include "output/CBaseObject.h"
#include "output/CFileObject.h"

class CDirObject : public CBaseObject {
public:
    // Scans the folder (hidden entries included): child folders become CDirObjects, anything
    // else CFileObjects, in enumeration order. A folder that cannot be read has no children.
    CDirObject(CLog* logger, std::string path, std::string root);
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
};
