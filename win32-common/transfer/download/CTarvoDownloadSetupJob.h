// The job that asks the server to prepare the RUFT download of one block.
#pragma once

#include <string>

#include "transfer/download/CDownloadJob.h"

// Asks the server to prepare a RUFT download of one block, then queues its transfer job.
class CTarvoDownloadSetupJob : public CDownloadJob {
public:
    void Execute() override;
    std::string GetJobType() override { return "CTarvoDownloadSetupJob"; }
    std::string GetLogCategory() override { return "ZantroConnectMgr"; }
    std::string Dump(const std::string& indent) override;
};
