// The transfer manager: runs one upload or one download between the agent and the server. It
// holds the transfer's identity and the values the server hands out at set-up, the job queues and
// kept jobs of the run, and its logger; the upload run (UploadRun) and the download run
// (DownloadRun) are classes of their own that it makes for each run. The worker thread that
// creates it fills the public fields directly, calls SetupTransfer and then hands the manager to
// the upload run (TransferFiles) or the download run (StartDownload).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "DovrelBase/cpp/FileHandle.h"
#include "platform/core/ScratchFolder.h"
#include "platform/win/Window.h"
#include "transfer/http/CZantroConnect.h"
#include "transfer/http/ConnectionSource.h"
#include "transfer/jobs/ReadyBlockBound.h"
#include "transfer/jobs/TransferJobOwner.h"
#include "transfer/manager/DownloadRunState.h"
#include "transfer/manager/UploadStudyMap.h"

class CLog;
class CJob;
class CActionEvent;
class CMThreadedJobQ;
class CZantroTransferPolicy;
class XferParameters;
class DicomTagModifications;
class DownloadOutputActions;
class DownloadRun;
class UploadRun;
class EventManagementBlock;

// One file of an upload, as the upload thread hands it to TransferFiles.
class UploadFileItem {
public:
    UploadFileItem() = default;
    UploadFileItem(std::string filePath, std::string meta, bool isManualFile, UploadStudyLabel study = {})
        : FilePath(std::move(filePath)), Meta(std::move(meta)), IsManualFile(isManualFile),
          Study(std::move(study)) {}
    UploadFileItem(const UploadFileItem&) = default;
    UploadFileItem& operator=(const UploadFileItem&) = default;
    ~UploadFileItem() = default;

    // Full path of the file.
    std::string FilePath;
    // Empty for a DICOM file; "<meta type=\"sf\">...</meta>" for a file of a manual study entry.
    std::string Meta;
    // True for the files of a manual study entry.
    bool IsManualFile = false;
    // The study the file belongs to, as the progress window names it.
    UploadStudyLabel Study;
};

// Results of TransferFiles.
inline constexpr int kTransferFilesCompleted = 0;
inline constexpr int kTransferFilesNoParameters = 2;
inline constexpr int kTransferFilesInputUnreadable = 5;
inline constexpr int kTransferFilesTrackerFailed = 6;
// The run ended failed: a block could not be delivered. Nothing is completed on the server and
// the block tracker with the undelivered blocks stays for a later resume.
inline constexpr int kTransferFilesBlockFailed = 7;
// The run ended failed: a file could not be added to the upload. Nothing is completed on the server
// (it was told the error); the blocks packed before it are sent, and a later run packs again from
// the file that failed.
inline constexpr int kTransferFilesItemFailed = 8;
// The run ended failed: every block arrived but the server did not confirm the completion. The
// tracker and the block files stay, so that a later run only completes the transfer.
inline constexpr int kTransferFilesCompletionFailed = 9;
inline constexpr int kTransferFilesNotCompleted = 999;

// Values of State.
inline constexpr int kStateTransferring = 1;
inline constexpr int kStatePaused = 3;
inline constexpr int kStateEnded = 4;
// The upload run ended without delivering every file (kTransferFilesBlockFailed,
// kTransferFilesItemFailed).
inline constexpr int kStateFailed = 5;

// The manager is the owner its jobs know (TransferJobOwner: logging flags, IsRunning, the
// "Transfer" and "PostProcessing" queues, the post-processing templates, the events and the
// environment name are fields of that part) and the source of the connections it makes.
class CZantroConnectMgr : public TransferJobOwner, public ConnectionSource {
    // The runs work on the manager's settings, queues and reports.
    friend class DownloadRun;
    friend class UploadRun;

public:
    // `logLevel` is stored and at once replaced by "INFO". Makes the "Compression" and then the
    // "Transfer" queue.
    explicit CZantroConnectMgr(const std::string& logLevel);
    // Deletes the policy, the parameters, the three queues (each waits for its running jobs; the
    // queues that feed others go first), then ends the download run's state, the tag modifications, the kept
    // jobs, the block status map, what the run leaves in the scratch folder and the own logger; then waits 5
    // s on the platform clock.
    ~CZantroConnectMgr() override;
    CZantroConnectMgr(const CZantroConnectMgr&) = delete;
    CZantroConnectMgr& operator=(const CZantroConnectMgr&) = delete;

    // A new logger of category "ZantroConnectMgr" at level info; the caller owns it.
    static ::CLog* GetLogger();

    // ---- Settings ----
    void SetUserName(const std::string& value) { UserName = value; }
    void SetApiUrl(const std::string& value) { ApiUrl = value; }
    void SetApiKey(const std::string& value) { ApiKey = value; }
    void SetPrepXML(const std::string& value) { PrepXML = value; }
    void SetProxyHost(const std::string& value) { ProxyHost = value; }
    void SetDownloadCode(const std::string& value) { DownloadCode = value; }
    // Trailing separators removed.
    void SetScratchDir(const std::string& value);
    // Logs a change when DetailedLoggingEnabled is set.
    void SetTrackingId(const std::string& value);
    std::string GetUserName() const { return UserName; }
    std::string GetProxyHost() const { return ProxyHost; }
    std::string GetDownloadCode() const { return DownloadCode; }
    std::string GetStreamAccessUrl() const { return StreamAccessUrl; }
    std::string GetTarvoAccessUrl() const { return TarvoAccessUrl; }
    std::string GetTrackingId() const { return TrackingId; }
    std::string GetEnvironmentName() const { return EnvironmentName; }
    // Clears IsRunning (once, logged); never sets it back.
    void SetRunning(const std::string& caller);

    // ---- Set-up ----
    // SetupTransfer or CheckTransfer with the server; a new XferParameters the caller owns, or
    // null when the server answered 401 or 404.
    ::XferParameters* SetupTransfer(const std::string& moduleName);
    // Why the last SetupTransfer gave nothing: the socket kit's error when no server answered,
    // else 70000 + the server's HTTP status (a reply of 200 that named no transfer: 70200), or
    // kSetupErrorNotSecured for a reply that named a plain address for the study data.
    static constexpr uint32_t kSetupErrorNotSecured = kHttpResultBase + 999;
    uint32_t GetSetupError() const {
        if (SetupRefusedCleartext)
            return kSetupErrorNotSecured;
        return SetupHttpResult == 0 ? SetupLastError
                                    : kHttpResultBase + static_cast<uint32_t>(SetupHttpResult);
    }
    // The addresses of an access URL list ("pri=URL,bu=URL" or one URL) that are not https.
    static std::vector<std::string> CleartextAccessUrls(const std::string& list);
    // The list without its plain (not https) entries, each other item as written.
    static std::string SecuredAccessUrls(const std::string& list);
    // Registry overrides of InetBufferSize, ConcurrentSends and BlockingTimeout.
    void ApplyLocalOverrides(::CLog* logger, const std::string& caller);
    // One URL picked from TarvoAccessUrl (empty when none).
    std::string SelectTarvoAccessUrl(::CLog* logger);
    // "BZ2" 1, "ZLIB" 2, anything else 0.
    static int GetCompressionMode(const std::string& text);

    // ---- Reports to the server ----
    // Completes the transfer on the server; false (with the cause in CompletionFailure) when the
    // server did not take it within kEndReportAttempts attempts, kEndReportFirstWait apart and
    // doubling.
    static constexpr int kEndReportAttempts = 5;
    static constexpr std::chrono::milliseconds kEndReportFirstWait{2000};
    bool CompleteTransfer(bool isDownload, const std::string& transferMethod);
    // True once the server took the completion of this run's transfer: the run ends well, even
    // when a stop came while the server answered.
    std::atomic<bool> TransferCompleted{false};
    // Called on the completing thread as soon as the server took the completion, before the end
    // is shown: the run's owner records the delivery before a stop that follows the screen's
    // "FINISHED!" can be taken for an interruption.
    std::function<void()> OnTransferCompleted;
    std::string CompletionFailure;
    // The server refused the completion after an earlier one got no answer: whether it completed
    // the transfer cannot be learned from it, and a run again would end the same way.
    bool CompletionStateUnknown = false;
    // The server refused the completion with a reason of its own (CompletionFailure quotes it).
    bool CompletionRefused = false;
    // The wParam of MSGB_TRANSFER_FAILURE that tells a failed completion's kind (0 when it was not
    // confirmed, or when the completion is not what failed).
    uint32_t CompletionFailureKind() const;
    // The end line of the DICOMDIR this run wrote when it leaves images out ("DICOMDIR: 31 of 81
    // images; 50 refused by the General Purpose profile, see the log"); empty otherwise. The
    // dialog gets it with the transfer's end.
    std::string DicomDirSummary;
    // The cancel event is set (by the user, a stop signal or a failure), looked at without a side
    // effect.
    bool CancelRequested() const;
    void CancelTransfer(const std::string& transferMethod);
    void NotifyServerOfTransferError(const std::string& errorText);

    // ---- Checks ----
    bool CheckForCancelEvent();
    bool CheckForPause();
    void CheckProtectedMode();
    void RestoreStatusWindow2(const std::string& caller);
    uint32_t LogErrorCode(uint32_t code);
    // Sets the transfer's cancel event (when there is one).
    void DeclareCancelEvent();
    // Ends the run through the cancel event because of a failure, not the user: the run ends
    // failed and keeps what a later run needs to resume.
    void StopAfterFailure(const std::string& why);

    // ---- Statistics and dump ----
    void LogPassStatistics(const std::string& step, int pass) override;
    // The download run's (DownloadRunState); none once the manager is being deleted.
    DownloadBlockFailures::State* BlockFailureState() const override;
    DownloadSplitFiles::State* SplitFileState() const override;
    // A connection made from the manager: its logging flags, windows, events, log level, server
    // URLs, proxy, account and environment.
    void ConfigureConnection(CZantroConnect& connection) override;
    std::string Dump(const std::string& indent);

    // ---- Upload run ----
    // The whole upload, run by a new UploadRun; returns one of the kTransferFiles* results. May
    // throw the Win32 code ERROR_DISK_FULL (uint32_t 112).
    int TransferFiles(::CZantroTransferPolicy* policy, const std::string& setupText,
                      const std::vector<UploadFileItem>& items);
    // The block writer of the upload run (UploadRun::AddToBlockFile, UploadRun::CreateFileParts), of
    // the last run or, before the first, of the one the manager keeps for it.
    void AddToBlockFile(const std::string& path, int64_t size, const std::string& meta, int index, int count);
    void CreateFileParts(const UploadFileItem& item, int64_t size);
    // The last upload run or, before the first, the one the manager keeps; its packing state is
    // shown in the dump.
    UploadRun& CurrentUploadRun() { return *m_uploadRun; }
    // Called by a transfer job when its block could not be delivered: the run then ends failed.
    void ReportBlockFailed(const std::string& file);
    // The block files whose upload failed in this run.
    std::vector<std::string> GetFailedBlocks();
    // Upload blocks queued whose transfer job has not ended yet (waiting, running, or being handed
    // from the "Compression" to the "Transfer" queue). The transfer job counts itself out when it
    // is destroyed, whether it ran or not.
    int GetOutstandingUploadJobs() const { return OutstandingUploadJobs.load(); }
    void UploadJobEnded();

    // ---- Download run ----
    // The whole download, run by a new DownloadRun (a missing policy is refused by the last one,
    // before any run begins); its store, disc and DICOMDIR output come from OutputActions.
    int StartDownload(::CZantroTransferPolicy* policy, const std::string& caller);
    // The block queueing of the download run (DownloadRun::StartDownloadJobForEachBlock), of the
    // last run or, before the first, of the one the manager keeps for it.
    int64_t StartDownloadJobForEachBlock(const std::string& transferMethod, const std::string& localStorage,
                                         const std::set<std::string>* only = nullptr);

    // ---- Fields (in the order of the dump, which shows the upload run's packing state among them) ----
    // Threads: the worker thread that creates the manager (the upload or download thread) sets
    // the fields and then runs TransferFiles or StartDownload on itself; the executer threads of
    // the three queues run the jobs. Unless a group says otherwise, a field is written only by
    // the worker thread, and only before the run queues its first job (set-up, settings,
    // overrides): queuing a job hands it to an executer under the queue's lock, which publishes
    // everything written before, and the executers only read it. The destructor runs after the
    // queues have ended their executers.
    //
    // Set-up: written before the run, read by jobs (through the copies they take when made).
    // Policy of the last set-up reply; owned. The member shares its type's name, so inside this
    // class the type is written ::CZantroTransferPolicy (likewise XferParameters and CLog).
    ::CZantroTransferPolicy* CZantroTransferPolicy = nullptr;
    // Parameters of the run's own set-up; owned.
    ::XferParameters* XferParameters = nullptr;
    // Atomic: the run and the executers (CheckForPause) both write it.
    std::atomic<int> State{0};
    // What the last set-up's exchange with the server gave, so that a failed set-up can be told
    // apart: the reply's status (0: no reply came) and the connection's last error code. Worker
    // thread only.
    int SetupHttpResult = 0;
    uint32_t SetupLastError = 0;
    // The last set-up's reply named a plain (not https) address for the study data: refused.
    bool SetupRefusedCleartext = false;
    // Why the server refused the last set-up (or a download's block list), in words for the box:
    // its status and its own words, bounded and made visible ("the server answered 403
    // (Forbidden): \"Access code expired\""). Empty when GetSetupError alone tells it.
    std::string SetupRefusalText;
    // Settings: written before the run, only read while it goes on.
    bool Verbose = false;
    bool Managed = false;
    bool BlockTranscodingOnDownload = false;
    bool ForceDICOMDIR = false;
    bool OverrideLocalStorageFinish = false;
    std::string LocalStorage;
    std::string HoldingDir;
    // A disc download's copy of the study: a private scratch folder of this run's, removed with the
    // manager whatever the run's end (one a killed run left goes when the next one is made).
    platform::ScratchFolder DiscCopyFolder;
    std::string CompressionOverride;
    // Owned queues (with TransferCMThreadedJobQ and PostProcessingCMThreadedJobQ).
    CMThreadedJobQ* CompressionCMThreadedJobQ = nullptr;
    int ConcurrentCompressions = 0;
    int ConcurrentSends = 0;
    bool TestMode = false;
    int CompVar_Blocks = 9;
    int CompVar_WorkFactor = 0;
    int CompressionFlag = 0;
    // The account and server: written before the run; ConfigureConnection reads them on the
    // executers for every connection a job makes.
    std::string UserName;
    std::string ApiUrl;
    // Access code: masked in every dump and log line.
    std::string ApiKey;
    std::string PrepXML;
    // The loggers: set before the run; CLog is shared by the executers (the logger has a lock
    // of its own).
    ::CLog* ParentCLog = nullptr;
    ::CLog* CLog = nullptr;
    bool CLogIsLocal = true;
    std::string LogLevel = "INFO";
    // Owned.
    DicomTagModifications* TagModifications = nullptr;
    // Where the upload notes the studies of each queued block (shared with the progress window,
    // the map has a lock of its own); none: not noted.
    std::shared_ptr<UploadStudyMap> BlockStudies;
    // Written before the run (set-up and local overrides), then only read.
    int64_t BlockSize = 10000000;
    std::string ScratchDir;
    std::string TrackingId;
    int FileReadBufferSize = 1024;
    int InetReadBufferSize = 0;
    int ErrorLimit = -1;
    int BlockingTimeout = 60;
    // The server's URLs and the transfer's codes: written by set-up, then only read.
    std::string StreamAccessUrl;
    std::string TarvoAccessUrl;
    std::string ProxyHost;
    std::string DownloadCode;
    std::vector<std::string> UrlVector;
    // Kept jobs; the manager deletes every job they hold. Filled and read by the worker thread
    // only (the queues hold their own pointers to the same jobs).
    std::vector<CJob*>* CTransferJobVector = nullptr;
    std::vector<CJob*>* CServerDownloadJobVector = nullptr;
    std::vector<CJob*>* CTarvoDownloadJobVector = nullptr;
    std::vector<CJob*>* CTarvoDownloadSetupJobVector = nullptr;
    // Numbers the jobs the worker thread queues; worker thread only (each job keeps its number).
    int JobIndex = 1;
    // The dialog's callback and windows: set before the run, then only read (on every thread
    // that reports progress).
    ZantroConnectStatusFcnType ZantroConnectStatusFcn = nullptr;
    platform::HWND StatusWindow = 0;
    platform::HWND StatusWindow2 = 0;
    // The set-up reply's block list and what it tells: worker thread only.
    std::string Blocks;
    // Block key ("7" or "7/2") -> reported complete by the server; owned.
    std::map<std::string, bool>* BlockStatusMap = nullptr;
    // PostProcessingCActionEventVector (TransferJobOwner) is owned too.
    // What makes a download's store, disc and DICOMDIR output; not owned. The download thread sets
    // it before StartDownload.
    DownloadOutputActions* OutputActions = nullptr;

    // Outstanding upload blocks (see GetOutstandingUploadJobs); atomic: transfer jobs count
    // themselves out on the executers.
    std::atomic<int> OutstandingUploadJobs{0};

    // Upload blocks compressed or being compressed that no sender has taken yet: a compression
    // job waits for a place before it starts. Opened by the upload run with
    // GetReadyBlockBound(ConcurrentSends), widened while the sender finds nothing ready (up to
    // ConcurrentCompressions), closed when the run's job loop ends.
    ReadyBlockBound ReadyBlocks;
    // Blocks ready or in compression for each sender: one being compressed while the one before
    // waits, so that a sender finds its next block ready, and one more so that a compression that
    // ends later than the next does not leave it without.
    static constexpr int kReadyBlocksPerSender = 3;
    static int GetReadyBlockBound(int senders);
    // The window of download blocks fetched and waiting for their verdicts (DownloadRunState::
    // FetchedBlocks), as any thread may read it: the download run's going on, or the last one's as
    // it ended.
    DownloadRunState::Window FetchedBlocks;
    // Called by a transfer job when it has sent its block: a sender left without a ready block
    // while compressions wait for room widens the bound (see ReadyBlockBound).
    void SenderFinishedBlock();

private:
    // Set-up values: a server's blocking time-out kept within range (logged when it was not), and
    // a set-up reply refused when it names a plain address for the study data (false then).
    int TakeBlockingTimeout(const char* where, const std::string& text);
    // A text of the server's as a box shows it (ServerReason), the transfer's codes masked too.
    std::string ServerWords(const std::string& text) const;
    // A refusal's status and the server's own words, for SetupRefusalText ("" without a status).
    std::string RefusalText(int httpResult, const std::string& reply) const;
    // A list's plain entries are dropped (logged) where a secured one remains to be used, unless
    // plain addresses are allowed; a list of plain entries alone is refused (false then).
    static bool NamesAnAddress(const std::string& list);
    // True when the list names a primary (or unmarked) address, not backups alone.
    static bool NamesAPrimary(const std::string& list);
    bool CleartextAllowed();
    bool KeepSecuredAccessUrls(const char* where, std::string& list, int httpResult);
    // The same for the RUFT list; where no secured entry is left, RUFT is not used (the policy
    // streams), as where RUFT is not available.
    void KeepSecuredTarvoAccessUrls(const char* where);
    // Drops the list's addresses that name no host (logged): they reach nothing.
    void DropAddressesWithoutHost(const char* where, const char* listName, std::string& list);
    // A RUFT transfer whose list names no address to reach streams over https instead, logged.
    void StreamWithoutTarvoAddress(const char* where);
    bool RefuseCleartextAddresses(const char* where, const std::vector<std::string>& plain, int httpResult);

    // Wakes the job loop when an upload job ends, so the run completes as soon as the last one has;
    // the lock orders the count's change with the worker thread's wait.
    std::mutex m_uploadJobsLock;
    std::condition_variable m_uploadJobEnded;

    // MSG_TRANSFER_UPDATE (999) to StatusWindow and `message` (JobIndex) to StatusWindow2, as the
    // end of a run tells the dialogs.
    void ReportTransferEnded(const char* where, uint32_t message);
    // True (the dialogs told of the stopped pipeline) once the transfer's cancel event is set.
    bool StopOnCancel(const char* where);

    // The download run (DownloadRun, with what its jobs share): a new one for each StartDownload,
    // whose state ends as it returns, when only its window's figures stay to be read until the next
    // run or the manager's end; before the first run, one that StartDownloadJobForEachBlock called
    // alone uses. Replaced by the worker thread only while no job of the manager runs (the end of a
    // run waits for its jobs); its state is read by the jobs through the owner.
    std::unique_ptr<DownloadRun> m_downloadRun;
    // Ends the last run's state in place and puts a new run in its place (shown in FetchedBlocks).
    DownloadRun& BeginDownloadRun();
    // The upload run (UploadRun): a new one for each TransferFiles, kept until the next run or the
    // manager's end; before the first run, one that the block writer called alone uses. Worker
    // thread only.
    std::unique_ptr<UploadRun> m_uploadRun;
    // Returns once no job runs or waits on any of the manager's queues (looked at together, with no
    // job added while they were looked at: a job hands its block to another queue before it ends).
    void WaitUntilNoJobRuns();
    std::mutex m_failedBlocksLock;
    std::vector<std::string> m_failedBlocks; // guarded by m_failedBlocksLock

    // What the upload run leaves in the scratch folder for a later run, once its jobs are done.
    enum class UploadScratch {
        Untouched,     // no upload run packed or resumed here: whatever is there belongs to others
        KeepForResume, // the run failed: the tracker and its block files stay, nothing else
        KeepTracker,   // the run failed while packing: only the tracker stays (a later run packs
                       // again and sends only the blocks the server lacks)
        RemoveAll,     // completed, cancelled or stopped: nothing of the transfer is needed again
    };
    UploadScratch m_uploadScratch = UploadScratch::Untouched;
    // The cancel event was set by StopAfterFailure: the run ends failed, not cancelled.
    std::atomic<bool> m_stoppedByFailure{false};
    // Removes the run's leftovers from the scratch folder: a download's block files, and an upload's
    // copies, blocks and tracker as m_uploadScratch says. Called when no job runs any more.
    void RemoveScratchFiles();
};
