/*
 * Opens one recorder by its unique id, keeps its volume paths and takes exclusive access to it
 * under a checked client name. Initialize comes first: until it has set Recorder, access is
 * refused and the owner reads as empty.
 */
#include "output/CDiscRecorder.h"

#include <cctype>

using namespace platform::disc;

CDiscRecorder::CDiscRecorder() = default;
CDiscRecorder::~CDiscRecorder() = default;

bool CDiscRecorder::Initialize(const std::string& uniqueId) {
    UniqueId = uniqueId;
    auto recorder = std::make_unique<DiscRecorder>();
    Result = recorder->Create();
    if (Failed(Result))
        return false;
    Result = recorder->InitializeDiscRecorder(uniqueId);
    if (Failed(Result))
        return false;
    // Handed over only after both calls succeed, so Recorder never holds a half-opened one.
    Recorder = std::move(recorder);
    // A failure here shows only in Result: the recorder still counts as open, so true does not
    // promise any volume paths.
    Result = Recorder->GetVolumePathNames(VolumePaths);
    return true;
}

bool CDiscRecorder::IsValidClientName(const std::string& clientName) {
    if (clientName.empty() || clientName.size() > 63)
        return false;
    for (char c : clientName) {
        // The cast matters: a negative char passed to isalnum is undefined behaviour.
        if (std::isalnum(static_cast<unsigned char>(c)))
            continue;
        if (c == ' ' || c == ',' || c == '-' || c == '.' || c == ':' || c == ';' || c == '_')
            continue;
        return false;
    }
    return true;
}

bool CDiscRecorder::AcquireExclusiveAccess(const std::string& clientName) {
    // Refused before the recorder is asked, so Result keeps its earlier value.
    if (!IsValidClientName(clientName) || !Recorder)
        return false;
    Result = Recorder->AcquireExclusiveAccess(true, clientName);
    return Succeeded(Result);
}

std::string CDiscRecorder::ExclusiveAccessOwner() {
    std::string owner;
    if (!Recorder || Failed(Recorder->GetExclusiveAccessOwner(owner)))
        return {};
    return owner;
}

std::string CDiscRecorder::GetVolumePath(size_t index) {
    return index < VolumePaths.size() ? VolumePaths[index] : std::string();
}
