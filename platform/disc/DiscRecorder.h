// One drive of the newer mastering, with exclusive access to it.
#pragma once

#include <string>
#include <vector>

#include "platform/disc/DiscTypes.h"
#include "platform/disc/DriveInfo.h"

namespace platform::disc {

// Stands for one drive, chosen by id in InitializeDiscRecorder after Create, and holds an open,
// locked file while it has exclusive access.
class DiscRecorder {
public:
    DiscRecorder();
    ~DiscRecorder();
    // A copy would share m_lockFd, and both destructors would then release the same lock.
    DiscRecorder(const DiscRecorder&) = delete;
    DiscRecorder& operator=(const DiscRecorder&) = delete;

    [[nodiscard]] HRESULT Create();
    [[nodiscard]] HRESULT InitializeDiscRecorder(const std::string& uniqueId);
    [[nodiscard]] HRESULT GetVolumePathNames(std::vector<std::string>& paths);
    [[nodiscard]] HRESULT AcquireExclusiveAccess(bool force, const std::string& clientName);
    [[nodiscard]] HRESULT ReleaseExclusiveAccess();
    [[nodiscard]] HRESULT GetExclusiveAccessOwner(std::string& owner);
    [[nodiscard]] HRESULT EjectMedia();

    const DriveInfo& Drive() const { return m_drive; }
    bool IsInitialized() const { return m_initialized; }
    bool HasExclusiveAccess() const { return m_lockFd >= 0; }

private:
    bool m_created = false;
    bool m_initialized = false;
    DriveInfo m_drive;
    // Descriptor of the locked file, or -1 while access is not held.
    int m_lockFd = -1;
};

} // namespace platform::disc
