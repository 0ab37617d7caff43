// A file of the disc file tree.
#pragma once

#include "output/CBaseObject.h"

namespace platform::disc {
class StagingStorage;
}

class CFileObject : public CBaseObject {
public:
    CFileObject(std::string path, CLog* logger, std::string root);

    // 0 when the file cannot be read or is empty; otherwise (size / 2048 + 1) * 2048.
    uint64_t GetSize() override;
    // Copies the file into a stream of its name in `storage`. False (with an error line) when
    // the file cannot be read or the stream cannot be written, so that no file silently goes
    // missing from the disc.
    bool CopyToStorage(CLog* logger, platform::disc::StagingStorage& storage);
};
