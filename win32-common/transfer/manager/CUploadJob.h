// The base of the two jobs that carry one upload block or part file: CCompressionJob prepares the
// file and hands its CTransferJob to the "Transfer" queue, which sends it.
#pragma once

#include <string>

#include "transfer/http/CZantroConnect.h"
#include "transfer/jobs/CZantroConnectMgrJob.h"

class CUploadJob : public CZantroConnectMgrJob {
public:
    // No owning manager; fields at their initial values.
    CUploadJob();
    ~CUploadJob() override;

    std::string Dump(const std::string& indent) override;

    platform::HWND GetStatusWindow() override { return StatusWindow; }
    void SetStatusWindow(platform::HWND window) override { StatusWindow = window; }
    platform::HWND GetStatusWindow2() override { return StatusWindow2; }
    void SetStatusWindow2(platform::HWND window) override { StatusWindow2 = window; }
    std::string GetSourceFile() override { return SourceFile; }
    void SetSourceFile(std::string value) override { SourceFile = std::move(value); }
    int GetJobIndex() override { return JobIndex; }
    void SetJobIndex(int value) override { JobIndex = value; }
    std::string GetTrackingId() override { return TrackingId; }
    void SetTrackingId(std::string value) override { TrackingId = std::move(value); }
    std::string GetBlockId() override { return BlockId; }
    void SetBlockId(std::string value) override { BlockId = std::move(value); }
    std::string GetApiUrl() override { return ApiUrl; }
    void SetApiUrl(std::string value) override { ApiUrl = std::move(value); }
    std::string GetUserName() override { return UserName; }
    void SetUserName(std::string value) override { UserName = std::move(value); }
    std::string GetApiKey() override { return ApiKey; }
    void SetApiKey(std::string value) override { ApiKey = std::move(value); }
    std::string GetItemName() override { return ItemName; }
    void SetItemName(std::string value) override { ItemName = std::move(value); }
    int GetKeepFile() override { return KeepFile; }
    void SetKeepFile(int value) override { KeepFile = value; }
    virtual ZantroConnectStatusFcnType GetZantroConnectStatusFcn() { return ZantroConnectStatusFcn; }
    virtual void SetZantroConnectStatusFcn(ZantroConnectStatusFcnType value) {
        ZantroConnectStatusFcn = value;
    }

    platform::HWND StatusWindow = 0;
    platform::HWND StatusWindow2 = 0;
    ZantroConnectStatusFcnType ZantroConnectStatusFcn = nullptr;
    std::string SourceFile;
    int JobIndex = 0;
    std::string TrackingId;
    std::string BlockId;
    std::string UserName;
    std::string ApiUrl;
    // Access code: masked in the dump.
    std::string ApiKey;
    std::string ItemName;
    int KeepFile = 0;
};
