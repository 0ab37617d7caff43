// The progress sink of a write through CDiscFormatData: turns each progress event into
// MSGB_CD_BURNER_PROGRESS for the status window; a reply of 0 cancels the write.
#pragma once

#include <cstdint>

#include "platform/disc/DiscMastering.h"
#include "platform/win/Window.h"

class CDiscFormatDataEvent {
public:
    // A new sink with all fields empty.
    static CDiscFormatDataEvent* CreateEventSink();
    // Makes `sink` listen to `formatData`'s write; false when either is missing.
    static bool ConnectDiscFormatData(CDiscFormatDataEvent* sink, platform::disc::DataWriter* formatData);

    ~CDiscFormatDataEvent();

    // One progress event: sends it and cancels the write on a reply of 0. Always kOk.
    platform::disc::HRESULT Update(platform::disc::WriteAction action,
                                   const platform::disc::WriteProgress& progress);

    // The handler to give the writer.
    platform::disc::DataWriter::ProgressHandler Handler();

    uint32_t Cookie = 0;
    platform::disc::DataWriter* FormatData = nullptr;
    platform::HWND StatusWindow = 0;
};
