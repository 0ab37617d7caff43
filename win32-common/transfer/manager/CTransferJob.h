// Sends one prepared upload block or part file to the server (CZantroConnect::TransferFile) on the
// manager's "Transfer" queue. A block that could not be delivered is reported to the manager and
// kept for a later resume.
#pragma once

#include <future>
#include <memory>

#include "transfer/jobs/ReadyBlockBound.h"
#include "transfer/manager/CUploadJob.h"

class CLog;
class CZantroTransferPolicy;
class XferParameters;
class EventManagementBlock;

class CZantroConnectMgr;

class CTransferJob : public CUploadJob {
public:
    // Takes the manager's policy and parameters (not owned). When `countedByManager` is set the
    // job is one of the manager's outstanding upload blocks and counts itself out when destroyed.
    explicit CTransferJob(::CZantroConnectMgr* manager, bool countedByManager = false);
    ~CTransferJob() override;

    void Execute() override;
    std::string GetJobType() override { return "CTransferJob"; }
    std::string GetLogCategory() override { return "ZantroConnectMgr"; }
    std::string Dump(const std::string& indent) override;

    // Clears every field it fills, its own and those of every upload job.
    void Reset();
    // The job's connection, made on the first call (the compression job prepares the file on it).
    ::CZantroConnect* GetConnection();
    // Logs the new value with `logger`, then sets it.
    void SetTrackingId(::CLog* logger, const std::string& value);
    using CUploadJob::SetTrackingId;

    // The job's own fields; those of every upload job (source file, job index, tracking id, API
    // values) are CUploadJob's. Not owned.
    ::CZantroTransferPolicy* TransferPolicy = nullptr;
    ::XferParameters* XferParameters = nullptr;
    // Owned; made on first use. Inside this class the type is written ::CZantroConnect.
    std::unique_ptr<::CZantroConnect> CZantroConnect;
    std::string LogLevel;
    std::string ScratchDir;
    std::string URI;
    std::string StreamAccessUrl;
    std::string TarvoAccessUrl;
    std::string EnvironmentName;
    std::string ProxyHost;
    int BlockingTimeout = 0;
    int ErrorLimit = 0;
    int FileReadBufferSize = 0;
    int InetReadBufferSize = 0;
    int CompressionFlag = 0;
    int DeleteOnFinish = 0;
    EventManagementBlock* PauseEventManagementBlock = nullptr; // shared, not owned
    bool TestMode = false;
    // The block's MD5 taken as it was written (none for parts and resumed blocks); handed to the
    // connection.
    std::shared_future<std::string> WrittenMD5;
    // The block's place among those ready for a sender (see ReadyBlockBound), taken by its
    // compression job; given back as the job starts sending, or when it goes unsent.
    ReadyBlockBound::Place ReadyPlace;

private:
    // Tells the manager the block was not delivered (unless the transfer was stopped).
    void ReportFailure(const char* why);

    bool m_countedByManager = false;
    // The manager that made the job, for what only a manager offers (the job's owner as a manager).
    ::CZantroConnectMgr* m_manager = nullptr;
};
