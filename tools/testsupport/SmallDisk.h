// A disk that fills up, for tests of what the system does when a disk is full: a tmpfs of a few
// kilobytes mounted in a private mount namespace of a child process, which nobody else sees and
// which goes with the child.
#pragma once

#include <cstddef>
#include <functional>
#include <string>

namespace testsupport {

struct SmallDiskRun {
    bool ran = false;   // false: this machine gives no private mount namespace; `why` tells why
    std::string report; // what the body returned
    std::string why;
};

// Runs `body` in a child process that sees a tmpfs of `bytes` (rounded up to whole pages) mounted
// on `folder` (made when missing), empty at the start. The child cannot assert: the body checks
// what it needs and describes it in the text it returns. A body that throws reports
// "exception: <what>". Needs root or unprivileged user namespaces.
SmallDiskRun RunOnSmallDisk(const std::string& folder, size_t bytes,
                            const std::function<std::string()>& body);

// A tmpfs of `size` (the mount's size option, such as "5m") mounted on `folder` in this process for
// the object's life, where the test itself writes through the code it tests. Root only: mounted()
// tells whether the mount was made.
class MountedSmallDisk {
public:
    MountedSmallDisk(const std::string& folder, const std::string& size);
    ~MountedSmallDisk();
    MountedSmallDisk(const MountedSmallDisk&) = delete;
    MountedSmallDisk& operator=(const MountedSmallDisk&) = delete;
    bool mounted() const { return m_mounted; }

private:
    std::string m_folder;
    bool m_mounted = false;
};

} // namespace testsupport
