// The drives: pseudo-drives named by PEROVEX_DISC_DRIVE and the machine's optical drives.
#include <glob.h>

#include <cstdlib>
#include <sstream>

#include "platform/core/FileStream.h"
#include "platform/disc/DriveInfo.h"

namespace platform::disc {

namespace {

// Mount points of `device` from /proc/mounts (octal escapes of blanks decoded).
std::vector<std::string> MountPointsOf(const std::string& device) {
    std::vector<std::string> points;
    InputFileStream mounts("/proc/mounts");
    std::string line;
    while (std::getline(mounts, line)) {
        std::istringstream fields(line);
        std::string source, target;
        // The source must equal the device path exactly. A device mounted in several places gives
        // one entry for each mount.
        if (!(fields >> source >> target) || source != device)
            continue;
        std::string decoded;
        for (size_t i = 0; i < target.size(); ++i) {
            // A backslash and three octal digits stand for one byte: in "/media/My\040Disc" the
            // digits 040 are 32, a blank, giving "/media/My Disc/". Skipping three here plus the
            // loop's own step passes the whole escape.
            if (target[i] == '\\' && i + 3 < target.size()) {
                decoded += static_cast<char>(std::strtol(target.substr(i + 1, 3).c_str(), nullptr, 8));
                i += 3;
            } else {
                decoded += target[i];
            }
        }
        points.push_back(decoded + "/");
    }
    return points;
}

// Takes the first line only and cuts trailing blanks, so "ACME    " becomes "ACME".
std::string ReadSysText(const std::string& path) {
    InputFileStream in(path);
    std::string text;
    std::getline(in, text);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\n'))
        text.pop_back();
    return text;
}

} // namespace

std::vector<DriveInfo> EnumerateDrives() {
    std::vector<DriveInfo> drives;
    if (const char* configured = std::getenv("PEROVEX_DISC_DRIVE")) {
        std::string list = configured;
        size_t start = 0;
        // For "stdio:/a;stdio:/b" the entries start at 0 and 9; the last end is the length, 17, so
        // start becomes 18 and the loop stops.
        while (start <= list.size()) {
            size_t end = list.find(';', start);
            if (end == std::string::npos)
                end = list.size();
            std::string entry = list.substr(start, end - start);
            // The prefix is six characters long, so a bare "stdio:" without a path is passed over,
            // as are empty entries.
            if (entry.rfind("stdio:", 0) == 0 && entry.size() > 6) {
                DriveInfo drive;
                drive.UniqueId = entry;
                drive.Vendor = "Perovex";
                drive.Product = "Image file";
                drive.IsPseudoDrive = true;
                drives.push_back(drive);
            }
            start = end + 1;
        }
    }
    glob_t found{};
    if (glob("/dev/sr[0-9]*", 0, nullptr, &found) == 0) {
        for (size_t i = 0; i < found.gl_pathc; ++i) {
            DriveInfo drive;
            drive.UniqueId = found.gl_pathv[i];
            // Drops the five characters of "/dev/": "/dev/sr0" becomes "sr0", the name used under
            // /sys/block.
            const std::string name = drive.UniqueId.substr(5);
            drive.Vendor = ReadSysText("/sys/block/" + name + "/device/vendor");
            drive.Product = ReadSysText("/sys/block/" + name + "/device/model");
            drive.VolumePaths = MountPointsOf(drive.UniqueId);
            drives.push_back(drive);
        }
    }
    // Runs whether or not glob matched; `found` starts zeroed, so there is nothing to free when no
    // drive exists.
    globfree(&found);
    return drives;
}

} // namespace platform::disc
