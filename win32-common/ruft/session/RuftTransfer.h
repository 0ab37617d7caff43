// File transfers over the persistent RUFT session: one file up to or down from the RUFT server,
// one RUFT transfer at a time in the process. A transfer adds its file to the session's job order
// and waits until tvcp reports that file's end, its job's end, a silence longer than the stall
// limit, or the transfer's cancel event.
#pragma once

#include <chrono>
#include <mutex>
#include <string>

#include "ruft/RuftError.h"
#include "ruft/session/RuftCallback.h"
#include "ruft/session/TarvoJob.h"

class CLog;
class PersistentTarvoConnection;
class XferParameters;
struct TarvoStatusContext;

// What carries out RUFT file transfers in place of the persistent session; for tests of the
// layers above, which script the RUFT side.
class RuftTransferBackend {
public:
    virtual ~RuftTransferBackend() = default;
    virtual RuftError UploadFile(CLog* logger, TarvoStatusContext* context, XferParameters* parameters,
                                 const std::string& cookie, const std::string& source,
                                 const std::string& destination) = 0;
    virtual RuftError DownloadFile(CLog* logger, TarvoStatusContext* context, XferParameters* parameters,
                                   const std::string& trackingId, const std::string& remoteName,
                                   const std::string& localPath) = 0;
};

class RuftTransfer {
public:
    // Without a report of the file for this long after it was added, an upload adds it again.
    static constexpr std::chrono::milliseconds kStallLimit{50000};
    // Without any report of the file or its job for this long, a transfer ends with
    // ERR_DATA_TRANSFER_TIMEOUT (retryable) and the session's jobs are discarded.
    static constexpr std::chrono::milliseconds kSilenceLimit{150000};

    // Sends `source` to the RUFT server; `cookie` becomes the session cookie of a job order this
    // call launches. The file's result (Code 0 = success); failures may also be thrown
    // (TarvoException).
    static RuftError UploadFile(CLog* logger, TarvoStatusContext* context, XferParameters* parameters,
                                const std::string& cookie, const std::string& source,
                                const std::string& destination);
    // Fetches `remoteName` from the RUFT server into `localPath`; the tracking id is the cookie.
    static RuftError DownloadFile(CLog* logger, TarvoStatusContext* context, XferParameters* parameters,
                                  const std::string& trackingId, const std::string& remoteName,
                                  const std::string& localPath);
    static RuftError UploadFileUsingPersistentTarvoConnection(CLog* logger, TarvoStatusContext* context,
                                                              XferParameters* parameters,
                                                              const std::string& cookie,
                                                              const std::string& source,
                                                              const std::string& destination);
    static RuftError DownloadFileUsingPersistentTarvoConnection(CLog* logger, TarvoStatusContext* context,
                                                                XferParameters* parameters,
                                                                const std::string& cookie,
                                                                const std::string& source,
                                                                const std::string& destination);

    // Ends the job of the type and resets the RUFT manager.
    static RuftError StopAndReset(TarvoJobType type, PersistentTarvoConnection* session, CLog* logger);
    // True for the failure of a file whose tvcp went away in the middle of it (killed, crashed):
    // the file may be sent again through a fresh tvcp.
    static bool IsLostTvcp(const RuftError& error);
    static RuftError ValidateXferParameters(XferParameters* parameters, CLog* logger,
                                            const std::string& source, const std::string& destination);
    // The outcome of the file from the callback's snapshots: the file's error, else the
    // session's, else success.
    static RuftError GetRuftResultCode(RuftCallback* callback, CLog* logger, bool verbose,
                                       const std::string& source, const std::string& destination);
    // The same choice, logging the session's error.
    static RuftError GetRuftErrorCode(RuftCallback* callback, CLog* logger);

    // The process-wide lock that lets one RUFT transfer (and one session change) run at a time.
    static std::recursive_mutex& TransferLock();

    // Installs `backend` (not owned; null restores the persistent session) and returns the
    // previous one.
    static RuftTransferBackend* SetBackend(RuftTransferBackend* backend);

private:
    struct Call;
    static RuftError TransferUsingPersistentTarvoConnection(Call& call);
    static RuftError RunFile(Call& call);
    static RuftWaitEnd WaitForFile(Call& call);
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
