/*
 * Passes a disc write's progress on to a window and lets the window's reply stop the write. The
 * writer calls the function from Handler, which calls Update; Update packs the event into a
 * DiscWriteProgress and sends it to StatusWindow. ConnectDiscFormatData stores only the writer's
 * pointer and a cookie, so the caller still has to set StatusWindow and give the handler to the
 * writer.
 */
#include "output/CDiscFormatDataEvent.h"

#include <atomic>

#include "DovrelBase/cpp/WindowMessages.h"
#include "output/DiscWriteProgress.h"

using namespace platform::disc;

namespace {
// Starts at 1, so the first connected sink differs from the 0 of an unconnected one; atomic
// because sinks may be connected from several threads.
std::atomic<uint32_t> g_nextCookie{1};
}

CDiscFormatDataEvent* CDiscFormatDataEvent::CreateEventSink() {
    return new CDiscFormatDataEvent();
}

bool CDiscFormatDataEvent::ConnectDiscFormatData(CDiscFormatDataEvent* sink, DataWriter* formatData) {
    if (!sink || !formatData)
        return false;
    sink->FormatData = formatData;
    sink->Cookie = g_nextCookie++;
    return true;
}

CDiscFormatDataEvent::~CDiscFormatDataEvent() {
    Cookie = 0;
    FormatData = nullptr;
}

HRESULT CDiscFormatDataEvent::Update(WriteAction action, const WriteProgress& progress) {
    DiscWriteProgress record;
    if (action == kActionWritingData || action == kActionFinalization) {
        record.ElapsedTime = progress.ElapsedTime;
        record.RemainingTime = progress.RemainingTime;
        record.TotalTime = progress.TotalTime;
    }
    if (action == kActionWritingData) {
        record.StartLba = progress.StartLba;
        record.SectorCount = progress.SectorCount;
        record.LastReadLba = progress.LastReadLba;
        record.LastWrittenLba = progress.LastWrittenLba;
        record.TotalSystemBuffer = progress.TotalSystemBuffer;
        record.UsedSystemBuffer = progress.UsedSystemBuffer;
        record.FreeSystemBuffer = progress.FreeSystemBuffer;
    }
    // The message carries the address of a local record, so the receiver must copy what it needs
    // before it replies.
    const LRESULT reply = LoggedSendMessage(nullptr, "CDiscFormatDataEvent::XFormatDataEvents::Update",
                                            StatusWindow, MSGB_CD_BURNER_PROGRESS,
                                            static_cast<WPARAM>(action), reinterpret_cast<LPARAM>(&record));
    if (reply == 0 && FormatData)
        FormatData->CancelWrite();
    return kOk;
}

DataWriter::ProgressHandler CDiscFormatDataEvent::Handler() {
    // The lambda holds a bare `this`: the sink must outlive each use of the handler. It returns
    // true even after a reply of 0, as cancelling goes through CancelWrite.
    return [this](WriteAction action, const WriteProgress& progress) {
        Update(action, progress);
        return true;
    };
}
