// Whether a worker thread's transfers use RUFT at all: the policy must ask for it, the server's
// UDP port must answer (UDPTest) and the persistent session must start; otherwise the policy is
// switched to streaming and the dialog is told.
#pragma once

#include <string>

#include "platform/win/Window.h"
#include "ruft/session/TarvoJob.h"

class CLog;
class CZantroTransferPolicy;
class EventManagementBlock;
class PersistentTarvoConnection;
class XferParameters;

class PersistentManager {
public:
    // The UDP port of the reachability test.
    static constexpr int kUdpTestPort = 31002;

    // What InitializeTarvoIfAvailable returns when the dialog's window has gone (all bits set).
    static PersistentTarvoConnection* WindowGone();

    // The session for the thread's transfers, none (streaming), or WindowGone(). The caller
    // releases what it got with ReleasePersistentTarvoConnection. `cancel` (may be null) ends the
    // waits for tvcp at once.
    static PersistentTarvoConnection*
    InitializeTarvoIfAvailable(CZantroTransferPolicy* policy, platform::HWND window, CLog* logger,
                               const std::string& accessUrl, XferParameters* parameters, TarvoJobType type,
                               const EventManagementBlock* cancel = nullptr);
    // Opens the session; on any failure the policy streams and the dialog hears 10276 (lParam 0).
    static PersistentTarvoConnection* SessionInitialize(CLog* logger, platform::HWND window,
                                                        CZantroTransferPolicy* policy,
                                                        XferParameters* parameters, TarvoJobType type,
                                                        const EventManagementBlock* cancel = nullptr);
};
