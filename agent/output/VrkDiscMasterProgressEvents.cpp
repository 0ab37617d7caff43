/*
 * Turns the callbacks of a disc burn into log lines, and block progress also into a window message
 * with time estimates. Callbacks hands out functions that hold a bare pointer to the sink and take
 * no reference, so a reference must be held until the burn can no longer call them. Every block
 * report refills the same Progress record.
 */
#include "output/VrkDiscMasterProgressEvents.h"

#include "DovrelBase/cpp/Log.h"
#include "DovrelBase/cpp/StringFormat.h"
#include "DovrelBase/cpp/WindowMessages.h"
#include "platform/core/Clock.h"

using namespace platform::disc;

HRESULT VrkDiscMasterProgressEvents::CreateInstance(VrkDiscMasterProgressEvents** out) {
    if (!out)
        return kPointer;
    auto* sink = new VrkDiscMasterProgressEvents();
    // The count starts at 0; this first reference belongs to the caller, who gives it up with
    // Release.
    sink->AddRef();
    *out = sink;
    return kOk;
}

int32_t VrkDiscMasterProgressEvents::AddRef() {
    return ++m_references;
}

int32_t VrkDiscMasterProgressEvents::Release() {
    // The count is kept in a local because the object may be gone by the time it is returned.
    const int32_t count = --m_references;
    if (count == 0)
        delete this;
    return count;
}

HRESULT VrkDiscMasterProgressEvents::QueryCancel(bool*) {
    return kNotImplemented;
}
HRESULT VrkDiscMasterProgressEvents::NotifyPnPActivity() {
    return kNotImplemented;
}
HRESULT VrkDiscMasterProgressEvents::NotifyAddProgress(int32_t, int32_t) {
    return kNotImplemented;
}

HRESULT VrkDiscMasterProgressEvents::NotifyBlockProgress(int32_t completed, int32_t total) {
    const uint32_t now = static_cast<uint32_t>(platform::GetClock().MonotonicMs());
    // The clock may itself read 0, so the flag, not the tick alone, tells whether a first block
    // was seen.
    if (FirstBlockTick == 0 && !m_firstBlockSeen)
        FirstBlockTick = now;
    m_firstBlockSeen = true;
    // Unsigned subtraction stays right when the 32-bit tick wraps: from 4294967000 to 704 is 1000
    // ms, so 1 s.
    const uint32_t elapsed = (now - FirstBlockTick) / 1000;
    Progress.ElapsedTime = static_cast<int32_t>(elapsed);
    // No estimate before the first block is done.
    Progress.TotalTime =
        completed > 0 ? static_cast<int32_t>(static_cast<double>(elapsed) / completed * total) : 0;
    // With 200 of 1000 blocks done in 10 s, the total is 50 s and 40 s remain.
    Progress.RemainingTime = completed > 0 ? Progress.TotalTime - static_cast<int32_t>(elapsed) : 0;
    Progress.StartLba = 0;
    Progress.SectorCount = total;
    Progress.LastReadLba = completed;
    Progress.LastWrittenLba = completed;
    Progress.TotalSystemBuffer = 0;
    Progress.UsedSystemBuffer = 0;
    Progress.FreeSystemBuffer = 0;
    LogTo(Logger, kLogInfo, StringFormat("Block <%d> out of <%d>", completed, total));
    LoggedSendMessage(Logger, "VrkDiscMasterProgressEvents::NotifyBlockProgress", StatusWindow,
                      MSGB_CD_BURNER_PROGRESS, static_cast<WPARAM>(kActionWritingData),
                      reinterpret_cast<LPARAM>(&Progress));
    return kNotImplemented;
}

HRESULT VrkDiscMasterProgressEvents::NotifyTrackProgress(int32_t, int32_t) {
    return kNotImplemented;
}
HRESULT VrkDiscMasterProgressEvents::NotifyPreparingBurn(int32_t) {
    return kNotImplemented;
}

HRESULT VrkDiscMasterProgressEvents::NotifyClosingDisc(int32_t) {
    LogTo(Logger, kLogInfo, "Closing Disc...");
    return kNotImplemented;
}

HRESULT VrkDiscMasterProgressEvents::NotifyBurnComplete(HRESULT) {
    LogTo(Logger, kLogInfo, "Burn Completed");
    return kNotImplemented;
}

HRESULT VrkDiscMasterProgressEvents::NotifyEraseComplete(HRESULT) {
    return kNotImplemented;
}

JolietDiscMaster::Progress VrkDiscMasterProgressEvents::Callbacks() {
    JolietDiscMaster::Progress callbacks;
    // The handlers' result codes are dropped here, so their kNotImplemented does not reach the
    // disc master.
    callbacks.BlockProgress = [this](int completed, int total) { NotifyBlockProgress(completed, total); };
    callbacks.ClosingDisc = [this] { NotifyClosingDisc(0); };
    callbacks.BurnComplete = [this] { NotifyBurnComplete(kOk); };
    return callbacks;
}
