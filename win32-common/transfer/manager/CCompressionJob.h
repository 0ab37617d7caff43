// Prepares one upload block or part file for sending (compression) on the "Compression" queue,
// then hands its CTransferJob on to the manager's "Transfer" queue.
#pragma once

#include "transfer/manager/CUploadJob.h"

class CTransferJob;

class CZantroConnectMgr;
class CLog;

class CCompressionJob : public CUploadJob {
public:
    explicit CCompressionJob(::CZantroConnectMgr* manager);
    // Deletes a successor it still holds (one that was never handed over).
    ~CCompressionJob() override;

    void Execute() override;
    std::string GetJobType() override { return "CCompressionJob"; }
    std::string GetLogCategory() override { return "ZantroConnectMgr"; }
    std::string Dump(const std::string& indent) override;

    // The successor; owned until handed to the "Transfer" queue. The member shares its type's
    // name, so inside this class the type is written ::CTransferJob.
    ::CTransferJob* CTransferJob = nullptr;

private:
    bool TakeReadyPlace(::CLog* log);

    // The manager that made the job, for its bound of ready blocks.
    ::CZantroConnectMgr* m_manager = nullptr;
};
