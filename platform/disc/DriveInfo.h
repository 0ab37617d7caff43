// The drives a disc can be written in: real drives (/dev/sr*) and the pseudo-drives, image files
// named by PEROVEX_DISC_DRIVE="stdio:/path/disc.iso" (several separated by ";").
#pragma once

#include <string>
#include <vector>

namespace platform::disc {

struct DriveInfo {
    std::string UniqueId; // the drive's address: "stdio:/path" or "/dev/srN"
    std::string Vendor;
    std::string Product;
    bool IsPseudoDrive = false;
    std::vector<std::string> VolumePaths; // where the drive's disc is mounted
};

// The pseudo-drives of PEROVEX_DISC_DRIVE first, then the real drives.
std::vector<DriveInfo> EnumerateDrives();

} // namespace platform::disc
