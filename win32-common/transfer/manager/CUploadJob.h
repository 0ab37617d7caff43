// The base of the two jobs that carry one upload block or part file: CCompressionJob prepares the
// file and hands its CTransferJob to the "Transfer" queue, which sends it.
#pragma once

#include <string>

#include "transfer/http/CZantroConnect.h"
#include "transfer/jobs/CBlockJob.h"

class CUploadJob : public CBlockJob {
public:
    // No owning manager; fields at their initial values.
    CUploadJob();
    ~CUploadJob() override;

    std::string Dump(const std::string& indent) override;

    virtual ZantroConnectStatusFcnType GetZantroConnectStatusFcn() { return ZantroConnectStatusFcn; }
    virtual void SetZantroConnectStatusFcn(ZantroConnectStatusFcnType value) {
        ZantroConnectStatusFcn = value;
    }

    ZantroConnectStatusFcnType ZantroConnectStatusFcn = nullptr;
};
