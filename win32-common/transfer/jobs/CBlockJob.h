// A job that carries one block of a transfer (an upload block or part file, or a downloaded block):
// it keeps, as fields of its own, the values the manager and the download run give every such job
// through the accessors of CZantroConnectMgrJob. CUploadJob and CDownloadJob are its kinds.
#pragma once

#include <string>

#include "platform/win/Window.h"
#include "transfer/jobs/CZantroConnectMgrJob.h"

class CBlockJob : public CZantroConnectMgrJob {
public:
    using CZantroConnectMgrJob::CZantroConnectMgrJob;
    ~CBlockJob() override;

    platform::HWND GetStatusWindow() override;
    void SetStatusWindow(platform::HWND window) override;
    platform::HWND GetStatusWindow2() override;
    void SetStatusWindow2(platform::HWND window) override;
    std::string GetSourceFile() override;
    void SetSourceFile(std::string value) override;
    int GetJobIndex() override;
    void SetJobIndex(int value) override;
    std::string GetTrackingId() override;
    void SetTrackingId(std::string value) override;
    std::string GetBlockId() override;
    void SetBlockId(std::string value) override;
    std::string GetApiUrl() override;
    void SetApiUrl(std::string value) override;
    std::string GetUserName() override;
    void SetUserName(std::string value) override;
    std::string GetApiKey() override;
    void SetApiKey(std::string value) override;
    std::string GetItemName() override;
    void SetItemName(std::string value) override;
    int GetKeepFile() override;
    void SetKeepFile(int value) override;

    platform::HWND StatusWindow = 0;
    platform::HWND StatusWindow2 = 0;
    std::string SourceFile;
    int JobIndex = 0;
    std::string TrackingId;
    std::string BlockId;
    std::string UserName;
    std::string ApiUrl;
    // Access code: masked in every dump.
    std::string ApiKey;
    std::string ItemName;
    int KeepFile = 0;
};
