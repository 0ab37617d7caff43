// Holds the calling thread to files' permission bits while it lives, also when the tests run as
// root (as CI runs them): it lowers the capabilities that let root read and search past them
// (CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH) from the thread's effective set and raises them again at
// the end. Threads the calling thread starts meanwhile inherit the lowered set. A file or folder
// of mode 0 is then unreadable to the thread, as it is to any other user.
#pragma once

#include <cstdint>
#include <string>

namespace testsupport {

class ScopedPermissionChecks {
public:
    ScopedPermissionChecks();
    ~ScopedPermissionChecks();
    ScopedPermissionChecks(const ScopedPermissionChecks&) = delete;
    ScopedPermissionChecks& operator=(const ScopedPermissionChecks&) = delete;

    // Whether permission bits now hold for the thread; when not, Why() says what failed.
    bool Active() const { return m_active; }
    const std::string& Why() const { return m_why; }

private:
    bool m_active = false;
    bool m_lowered = false;
    uint32_t m_effective = 0; // the effective set's first word before, restored at the end
    std::string m_why;
};

} // namespace testsupport
