// The log bundle: the system's log files and a block of system information gathered into one
// text file, compressed with zlib and uploaded to the server so that support can read what
// happened on a site. Each run works on a worker thread, "LogTransferThread", and reports its
// steps to the owner's window with MSGB_LOG_TRANSFER_STATUS. Secrets are masked in the bundle.
// The bundle files live in a private folder of the run and are removed at its end; a failed
// upload leaves a copy on the user's desktop so that it can be sent by other means.
#pragma once

#include "DovrelBase/cpp/WindowMessages.h"
#include "platform/sync/Thread.h"
#include "transfer/logbundle/SecretMasker.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class CLog;
class ConnectionCancel;
class CZantroTransferPolicy;

class CLogTransfer {
public:
    // lParam of MSGB_LOG_TRANSFER_STATUS (its wParam in brackets).
    static constexpr LPARAM kStatusProgress = 100;     // (percent) the bundle grows
    static constexpr LPARAM kStatusBundleFailed = 101; // (0) no bundle could be made; nothing is sent
    static constexpr LPARAM kStatusSendFailed = 102;   // (0) the upload failed; GetErrorText tells why
    static constexpr LPARAM kStatusCompressing = 103;  // (103)
    static constexpr LPARAM kStatusSending = 104;      // (104)
    static constexpr LPARAM kStatusSent = 105;         // (0)
    // (the number of retries so far) a send failed and is tried again after a wait:
    // LastRetryCode and LastRetryWaitMs say why and how long, while the message is handled.
    static constexpr LPARAM kStatusRetrying = 106;

    static constexpr const char* kBundleFailedText = "Failed to create log bundle file";
    static constexpr const char* kDesktopCopyName = "PerovexLogBundle.vrk";

    CLogTransfer();
    // Cancels a run that is still under way and waits for its thread.
    virtual ~CLogTransfer();
    CLogTransfer(const CLogTransfer&) = delete;
    CLogTransfer& operator=(const CLogTransfer&) = delete;

    virtual std::string GetLogCategory() { return "LogTransfer"; }
    CLog* GetLogger();

    // Starts "LogTransferThread" on RunTransferThread; the caller has set StatusWindow, RemoteName
    // and the access-URL lists. False (logged) when a run is still under way or no thread could be
    // made.
    bool CreateSendInThread();
    static uint32_t LogTransferThreadProc(void* parameter);
    // The whole run: bundle, upload, desktop copy after a failure, final status. The error text,
    // or kBundleFailedText when no bundle was made.
    std::string RunTransferThread();
    // Writes and compresses the bundle; false (logged) when any step failed.
    bool CreateBundle();
    // Uploads BundleFile; the failure text, empty on success.
    std::string SendBundle(CZantroTransferPolicy* policy);

    // True while the worker thread runs.
    bool IsRunning() const;
    // Cancels the run under way (its upload included) and waits for the thread, serving messages
    // sent to the calling thread meanwhile. Does nothing when no thread runs.
    void StopTransferThread();

    std::string GetErrorText() const { return ErrorText; }
    std::string GetTarvoAccessUrl() const { return TarvoAccessUrl; }
    void SetProxyHost(const std::string& proxy) { ProxyHost = proxy; }
    // Where a failed upload leaves its copy.
    static std::string GetDesktopCopyPath();

    std::string RemoteName;      // placed in the upload path
    std::string ProxyHost;       // empty or "NOPROXY": a direct connection
    std::string StreamAccessUrl; // access-URL list of the upload; named in the failure text
    std::string TarvoAccessUrl;
    std::string BundleFile;     // the compressed bundle while a run sends it
    HWND StatusWindow = 0;      // receives MSGB_LOG_TRANSFER_STATUS; 0 sends nothing
    std::string ErrorText;      // empty after a good send, else the failure text
    uint32_t LastRetryCode = 0; // the failure of the send that is tried again (an HTTP result or an error)
    int LastRetryWaitMs = 0;    // and the wait before its next try
    platform::ThreadHandle TransferThread;
    std::string LogDirectory;  // the working temporary folder: holds the run's private folder
    std::string TempDirectory; // the machine's TEMP folder (the temporary folder when unset)
    uint32_t BundleSize = 0;   // bytes of the uncompressed bundle once complete

private:
    bool IsCancelled() const;
    void SendStatus(LPARAM status, WPARAM argument);
    // Makes the run's private folder and creates the bundle file in it.
    bool OpenBundleFile();
    // Learns the secrets to mask: the settings' and those the log files name.
    void CollectSecrets();
    void WriteBundleText(const std::string& text);
    void WriteHeader();
    void AddCategoryLogs(const std::string& category);
    void AddLog(const std::string& category, const std::string& path);
    // Copies the first `size` bytes of the log file open on `file` into the bundle, masked line by
    // line. A failed read ends the copy (logged); a failed write marks the bundle failed.
    void CopyMasked(int file, int64_t size, const std::string& path);
    bool CloseBundleFile(const std::string& path);
    bool CompressBundle(const std::string& source, const std::string& destination);
    void LeaveDesktopCopy();
    void RemoveBundleFiles();
    // The current log files of a category: in TempDirectory, then in LogDirectory (once when the
    // two are the same folder).
    std::vector<std::string> LogFilesOf(const std::string& category) const;

    std::unique_ptr<CLog> m_logger;
    std::unique_ptr<ConnectionCancel> m_cancel;
    int m_bundleHandle = -1;
    bool m_writeFailed = false;
    std::string m_bundleFolder;
    SecretMasker m_secrets;
};
