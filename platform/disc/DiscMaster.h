// The disc master of the newer mastering: the drives there are to write to.
#pragma once

#include <string>
#include <vector>

#include "platform/disc/DiscTypes.h"
#include "platform/disc/DriveInfo.h"

namespace platform::disc {

class DiscMaster {
public:
    [[nodiscard]] HRESULT Create();
    [[nodiscard]] HRESULT IsSupportedEnvironment(bool& supported);
    [[nodiscard]] HRESULT GetCount(int& count);
    [[nodiscard]] HRESULT GetItem(int index, std::string& uniqueId);

private:
    bool m_created = false;
    std::vector<DriveInfo> m_drives;
};

} // namespace platform::disc
