// A finished disc image, ready to be written once.
#pragma once

#include <cstdint>

#include "platform/disc/DiscTypes.h"

namespace platform::disc {

// A finished image, ready to be written once.
class ImageStream {
public:
    ~ImageStream();
    int64_t SectorCount() const { return m_sectors; }
    int64_t FileCount() const { return m_files; }
    // The libisofs image handle and its file systems (internal).
    void* Image() const { return m_image; }
    int FileSystems() const { return m_fileSystems; }

private:
    friend class FileSystemImage;
    void* m_image = nullptr; // IsoImage*
    int m_fileSystems = kFileSystemIso9660 | kFileSystemJoliet;
    int64_t m_sectors = 0;
    int64_t m_files = 0;
};

} // namespace platform::disc
