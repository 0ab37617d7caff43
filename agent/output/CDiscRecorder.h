// One recorder of the newer mastering calls.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/disc/DiscMastering.h"

class CDiscRecorder {
public:
    CDiscRecorder();
    ~CDiscRecorder();

    // Opens the recorder of that unique id and reads its volume paths; false with Result set.
    bool Initialize(const std::string& uniqueId);
    // Forced exclusive access under `clientName` (1 to 63 letters, digits, or " ,-.:;_").
    bool AcquireExclusiveAccess(const std::string& clientName);
    // Name of the current holder of exclusive access; empty when unknown.
    std::string ExclusiveAccessOwner();
    // The volume path at `index`; empty when there is none.
    std::string GetVolumePath(size_t index);

    // True for a client name the recorder accepts.
    static bool IsValidClientName(const std::string& clientName);

    std::unique_ptr<platform::disc::DiscRecorder> Recorder;
    std::vector<std::string> VolumePaths;
    platform::disc::HRESULT Result = 0;
    std::string UniqueId;
};
