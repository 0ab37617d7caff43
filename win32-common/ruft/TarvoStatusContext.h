// The record through which the RUFT layer reports the progress of one transfer to a connection's
// windows and status callback. Made with new by its user, handed to the RUFT layer for one
// transfer call and deleted with TarvoStatusContext::Delete.
#pragma once

#include <cstdint>

#include "platform/win/Window.h"

class CLog;
class EventManagementBlock;

// Status callback: (job index, bytes done, total bytes, rate in KB/s, TransferState, text).
using ZantroConnectStatusFcnType = void (*)(int jobIndex, int64_t bytesDone, int64_t totalBytes, float rate,
                                            int state, const char* text);

struct TarvoStatusContext {
    // Both links and JobIndex cleared, both logging flags true, the given values stored.
    static void Init(TarvoStatusContext* context, ZantroConnectStatusFcnType callback, CLog* logger,
                     platform::HWND statusWindow, platform::HWND statusWindow2) {
        context->Logger = logger;
        context->ModerateLoggingEnabled = true;
        context->DetailedLoggingEnabled = true;
        context->RuftLink1 = nullptr;
        context->RuftLink2 = nullptr;
        context->ZantroConnectStatusFcn = callback;
        context->StatusWindow = statusWindow;
        context->StatusWindow2 = statusWindow2;
        context->JobIndex = 0;
        context->CancelEventManagementBlock = nullptr;
    }
    // Clears both links and frees the record; what they point to is not freed.
    static void Delete(TarvoStatusContext* context) {
        if (!context)
            return;
        context->RuftLink1 = nullptr;
        context->RuftLink2 = nullptr;
        delete context;
    }

    CLog* Logger = nullptr; // not owned
    bool ModerateLoggingEnabled = true;
    bool DetailedLoggingEnabled = true;
    void* RuftLink1 = nullptr; // left to the RUFT layer; not owned
    void* RuftLink2 = nullptr;
    ZantroConnectStatusFcnType ZantroConnectStatusFcn = nullptr;
    platform::HWND StatusWindow = 0;
    platform::HWND StatusWindow2 = 0;
    int JobIndex = 0;
    int TransferState = 0;
    // The size the engine knows for the file; the RUFT layer scales its progress to it.
    int64_t OriginalLength = 0;
    // The transfer's cancel event (not owned; may be null): a RUFT transfer that waits for tvcp
    // ends as soon as it is signalled.
    EventManagementBlock* CancelEventManagementBlock = nullptr;
};
