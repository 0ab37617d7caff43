// The progress sink of the older (Joliet master) burn: block progress becomes
// MSGB_CD_BURNER_PROGRESS for the status window. Reference counted; Release deletes it at 0.
#pragma once

#include <atomic>
#include <cstdint>

#include "output/DiscWriteProgress.h"
#include "platform/disc/DiscMastering.h"
#include "platform/win/Window.h"

class CLog;

class VrkDiscMasterProgressEvents {
public:
    // A new sink with one reference in `out`; kPointer for a null `out`.
    static platform::disc::HRESULT CreateInstance(VrkDiscMasterProgressEvents** out);

    int32_t AddRef();
    int32_t Release();

    platform::disc::HRESULT QueryCancel(bool* cancel);
    platform::disc::HRESULT NotifyPnPActivity();
    platform::disc::HRESULT NotifyAddProgress(int32_t completedSteps, int32_t totalSteps);
    platform::disc::HRESULT NotifyBlockProgress(int32_t completed, int32_t total);
    platform::disc::HRESULT NotifyTrackProgress(int32_t currentTrack, int32_t totalTracks);
    platform::disc::HRESULT NotifyPreparingBurn(int32_t estimatedSeconds);
    platform::disc::HRESULT NotifyClosingDisc(int32_t estimatedSeconds);
    platform::disc::HRESULT NotifyBurnComplete(platform::disc::HRESULT status);
    platform::disc::HRESULT NotifyEraseComplete(platform::disc::HRESULT status);

    // The callbacks to give the Joliet master.
    platform::disc::JolietDiscMaster::Progress Callbacks();

    platform::HWND StatusWindow = 0;
    DiscWriteProgress Progress;
    CLog* Logger = nullptr; // not owned
    uint32_t FirstBlockTick = 0;

private:
    VrkDiscMasterProgressEvents() = default;
    ~VrkDiscMasterProgressEvents() = default;
    std::atomic<int32_t> m_references{0};
    bool m_firstBlockSeen = false;
};
