// The disc master of the newer mastering: the drives there are to write to.
#pragma once

#include <string>
#include <vector>

#include "platform/disc/DiscTypes.h"
#include "platform/disc/DriveInfo.h"

namespace platform::disc {

class DiscMaster {
public:
    HRESULT Create();
    HRESULT IsSupportedEnvironment(bool& supported);
    HRESULT GetCount(int& count);
    HRESULT GetItem(int index, std::string& uniqueId);

private:
    bool m_created = false;
    std::vector<DriveInfo> m_drives;
};

} // namespace platform::disc
