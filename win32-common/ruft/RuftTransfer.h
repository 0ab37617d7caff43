// File transfers over the RUFT session: one file up to or down from the RUFT server, one RUFT
// transfer at a time in the process. The calls go to the installed backend; until a backend is
// installed every call answers that RUFT is not available, so callers fall back to streaming.
#pragma once

#include <string>

#include "ruft/RuftError.h"

class CLog;
class XferParameters;
struct TarvoStatusContext;

// What carries out RUFT transfers. The RUFT session installs its own; tests install scripted ones.
class RuftTransferBackend {
public:
    virtual ~RuftTransferBackend() = default;
    virtual RuftError* UploadFile(CLog* logger, TarvoStatusContext* context, XferParameters* parameters,
                                  const std::string& cookie, const std::string& source,
                                  const std::string& destination) = 0;
    virtual RuftError* DownloadFile(CLog* logger, TarvoStatusContext* context, XferParameters* parameters,
                                    const std::string& trackingId, const std::string& remoteName,
                                    const std::string& localPath) = 0;
    // Whether the backend can carry transfers at all.
    virtual bool IsAvailable() { return true; }
};

class RuftTransfer {
public:
    // Sends `source` to the server; `cookie` (when not empty) becomes the session cookie. A new
    // RuftError the caller owns (Code 0 = success).
    static RuftError* UploadFile(CLog* logger, TarvoStatusContext* context, XferParameters* parameters,
                                 const std::string& cookie, const std::string& source,
                                 const std::string& destination);
    // Fetches `remoteName` into `localPath`. A new RuftError the caller owns (Code 0 = success).
    static RuftError* DownloadFile(CLog* logger, TarvoStatusContext* context, XferParameters* parameters,
                                   const std::string& trackingId, const std::string& remoteName,
                                   const std::string& localPath);
    // True when a backend that can carry transfers is installed.
    static bool IsAvailable();

    // Installs `backend` (not owned; null restores the default) and returns the previous one.
    static RuftTransferBackend* SetBackend(RuftTransferBackend* backend);
};

// Installs a backend for the lifetime of the object.
class ScopedRuftTransferBackend {
public:
    explicit ScopedRuftTransferBackend(RuftTransferBackend* backend)
        : m_previous(RuftTransfer::SetBackend(backend)) {}
    ~ScopedRuftTransferBackend() { RuftTransfer::SetBackend(m_previous); }
    ScopedRuftTransferBackend(const ScopedRuftTransferBackend&) = delete;
    ScopedRuftTransferBackend& operator=(const ScopedRuftTransferBackend&) = delete;

private:
    RuftTransferBackend* m_previous;
};
