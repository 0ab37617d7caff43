// The disc master of the newer mastering calls: finds the machine's recorders.
#pragma once

#include <memory>
#include <string>

#include "platform/disc/DiscMastering.h"

class CDiscMaster {
public:
    CDiscMaster();
    ~CDiscMaster();

    // Sets up the master and checks that there is a writable device; false with ErrorText.
    bool Initialize();
    // Unique id of the recorder at `index`; empty (with ErrorText) on failure.
    std::string GetDeviceUniqueID(int index);

    std::unique_ptr<platform::disc::DiscMaster> Master;
    platform::disc::HRESULT Result = 0;
    std::string ErrorText;
};
