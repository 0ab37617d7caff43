// A node of the disc file tree: a file or a folder on disk that goes on a disc.
#pragma once

#include <cstdint>
#include <string>

class CLog;

class CBaseObject {
public:
    // With a logger, logs "<path> (<root>)".
    CBaseObject(CLog* logger, std::string path, std::string root);
    virtual ~CBaseObject();
    CBaseObject(const CBaseObject&) = delete;
    CBaseObject& operator=(const CBaseObject&) = delete;

    // The part of Path after its last separator (the whole path when it has none).
    virtual std::string GetName();
    // Size on the disc, rounded to whole sectors.
    virtual uint64_t GetSize() = 0;

    // Full path of the file or folder.
    std::string Path;
    // The folder the tree was started from.
    std::string Root;
};
