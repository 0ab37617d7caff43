// The base of the jobs that fetch the blocks of a server transfer: each fetches one block into a
// local file on an executer thread, reports the block to the server
// ("/Dovrel/API/Transfer/CompleteBlock") and hands the file to the post-processing actions of the
// transfer manager. CServerDownloadJob, CTarvoDownloadSetupJob and CTarvoDownloadTransferJob are its kinds.
#pragma once

#include <cstdint>
#include <string>

#include "transfer/http/CZantroConnect.h"
#include "transfer/jobs/CBlockJob.h"

class CZantroTransferPolicy;
class XferParameters;
class RuftError;

class CDownloadJob : public CBlockJob {
public:
    CDownloadJob();
    // Deletes the connection; the policy, parameters, events and callback are not owned.
    ~CDownloadJob() override;

    std::string Dump(const std::string& indent) override;

    std::string GetURI() { return URI; }
    std::string GetTmpFile() { return TmpFile; }
    std::string GetTarvoAccessUrl() { return TarvoAccessUrl; }
    std::string GetTransferCode() { return TransferCode; }

    // A connection set up with the job's values that writes a reply body into `fileName`.
    ::CZantroConnect* CreateConnection(const std::string& fileName);
    // Waits 5 s times the retry number (at most 180 s) on the platform clock, telling the dialog
    // first; returns the wait in milliseconds. The wait ends early when the transfer is cancelled.
    int WaitAndRetry(const std::string& reason, const RuftError& error);
    // The same with the failure's result code (70000 + an HTTP status, a socket-kit error; 0: none
    // to report).
    int WaitAndRetry(const std::string& reason, uint32_t code);
    // The transfer was cancelled: the job's cancel event is set (also for a job without a
    // manager), or the manager has stopped.
    bool IsCancelled();

    // The file the block is fetched into: TmpFile, or "<ScratchDir>/dl-<t>-<b>-<thread>.tmp", <t> and
    // <b> the name tokens of TrackingId and BlockId (both hold the transfer code).
    // Empty when the tracking id or block id is not a safe file-name part (logged).
    std::string MakeTemporaryFileName();
    // Takes the block's temporary file as the source file and replaces the connection with one that
    // writes into it. False (the block reported failed) when there is no safe file name.
    bool BeginBlockFile();
    // POST of "/Dovrel/API/Transfer/CompleteBlock" for the block (the connection must exist).
    void SendCompleteBlock(int milliseconds);
    // What the RUFT jobs append to their "called for" line: the dump (detailed logging) or the
    // source file, URI and item name.
    std::string CallDetail();
    // Tells the manager that this block was not delivered (the download then is not completed).
    void ReportBlockFailed(const std::string& reason);
    // Reports the block failed and removes what arrived of it.
    void FailBlock(::CLog* log, const std::string& reason);
    // Truncates what an earlier fetch left in the block's file.
    void EmptyBlockFile(::CLog* log);
    // Hands the arrived block to post-processing and waits while it is unpacked, then reports the
    // block complete (with `milliseconds`, the fetch's time) once it was unpacked. Returns the damage
    // found (the block is then neither placed nor reported complete: another fetch may mend it),
    // or empty (sound, or the transfer was cancelled meanwhile).
    std::string UnpackAndReportComplete(const std::string& caller, int milliseconds);
    // After an arrival of the block was unpacked with `damage` found (empty: sound, or the transfer
    // was cancelled): true when it is to be fetched again. A block that arrived damaged
    // kDamagedFetches times is reported failed, naming the damage.
    bool FetchAgainAfter(::CLog* log, const char* where, const std::string& damage, int& damagedFetches);

    // The values `other` was queued with (not its connection, retry counts or outcome), for a job
    // that goes on with its block.
    void TakeValuesOf(const CDownloadJob& other);

    // Fetches of a block that arrives damaged, the first included, before it fails.
    static constexpr int kDamagedFetches = 3;

    ::CZantroTransferPolicy* CZantroTransferPolicy = nullptr; // not owned
    ::XferParameters* XferParameters = nullptr;               // not owned
    ::CZantroConnect* CZantroConnect = nullptr;               // owned
    int RetryCount = 0;
    int RemainingErrorCount = 0;
    std::string TmpFile;
    std::string LogLevel;
    std::string ScratchDir;
    std::string URI;
    std::string DownloadUrl;
    std::string StreamAccessUrl;
    std::string TarvoAccessUrl;
    std::string TransferCode;
    std::string EnvironmentName;
    std::string ProxyHost;
    int64_t FileSize = 0;
    int ErrorLimit = 0;
    int FileReadBufferSize = 0;
    int InetReadBufferSize = 0;
    int BlockingTimeout = 0;
    int CompressionFlag = 0;
    int DeleteOnFinish = 0;
    EventManagementBlock* PauseEventManagementBlock = nullptr; // not owned
    ZantroConnectStatusFcnType ZantroConnectStatusFcn = nullptr;
    int BlockIndex = 0;
};
