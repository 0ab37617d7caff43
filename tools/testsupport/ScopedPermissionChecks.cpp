/*
 * Clears two capability bits from the calling thread's effective set and puts them back at the
 * end. The permitted set is left alone, which is what lets the destructor raise them again. Both
 * ends must run on the same thread.
 */
#include "tools/testsupport/ScopedPermissionChecks.h"

#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

namespace testsupport {

namespace {

// The two capabilities are numbers 1 and 2, so the mask is 6 and lies wholly in the first word,
// data[0].
constexpr uint32_t kOverrides = (1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH);

// The calling thread's capability sets (capget and capset act on the calling thread only).
bool GetCaps(std::array<__user_cap_data_struct, _LINUX_CAPABILITY_U32S_3>& data) {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    return ::syscall(SYS_capget, &header, data.data()) == 0;
}

bool SetCaps(std::array<__user_cap_data_struct, _LINUX_CAPABILITY_U32S_3>& data) {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    return ::syscall(SYS_capset, &header, data.data()) == 0;
}

} // namespace

ScopedPermissionChecks::ScopedPermissionChecks() {
    std::array<__user_cap_data_struct, _LINUX_CAPABILITY_U32S_3> data{};
    if (!GetCaps(data)) {
        m_why = std::string("capget: ") + std::strerror(errno);
        return;
    }
    m_effective = data[0].effective;
    if ((m_effective & kOverrides) != 0) {
        data[0].effective &= ~kOverrides;
        if (!SetCaps(data)) {
            m_why = std::string("capset: ") + std::strerror(errno);
            return;
        }
        m_lowered = true;
    }
    // Reads the set back even when nothing had to be lowered. If this fails after a lowering,
    // m_lowered still makes the destructor restore the bits.
    if (!GetCaps(data) || (data[0].effective & kOverrides) != 0) {
        m_why = "the thread still reads past permission bits";
        return;
    }
    m_active = true;
}

ScopedPermissionChecks::~ScopedPermissionChecks() {
    if (!m_lowered)
        return;
    std::array<__user_cap_data_struct, _LINUX_CAPABILITY_U32S_3> data{};
    if (GetCaps(data)) {
        // Adds only bits held at the start to the set as it is now, so other changes made
        // meanwhile stay.
        data[0].effective |= m_effective & kOverrides;
        SetCaps(data);
    }
}

} // namespace testsupport
