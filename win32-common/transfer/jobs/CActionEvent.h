// A post-processing action: work done on each downloaded block (unpacking, storing to a PACS)
// or once at the end of a download (the disc). The download run keeps template actions with the
// manager; CZantroConnectMgrJob::DoPostProcessing fills a template with a block's values and
// calls its Prepare, which queues a copy on the manager's "PostProcessing" queue.
#pragma once

#include <memory>
#include <string>

#include "transfer/jobs/BlockVerdict.h"
#include "transfer/jobs/CZantroConnectMgrJob.h"

class CActionEvent : public CZantroConnectMgrJob {
public:
    // Without an owner (subclasses may set CZantroConnectMgr themselves).
    CActionEvent();
    // With the owning manager, whose two logging flags the action copies.
    explicit CActionEvent(TransferJobOwner* manager);
    // Deletes the logger when the action made it itself; tells the block's verdict "failed" when
    // nothing was told yet (an action delivers its block only when it says so).
    ~CActionEvent() override;

    // Does nothing; each subclass does its work here.
    void Execute() override;
    std::string GetJobType() override;
    std::string Dump(const std::string& indent) override;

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

    // Copies itself onto the owner's "PostProcessing" queue (subclasses); does nothing here.
    virtual void Prepare(const std::string& caller);

    // The action's logger; made on first use for GetLogCategory() (and then owned).
    ::CLog* GetLogger();

    // Tells the job that fetched the block that it arrived damaged, so that the job fetches it
    // again or fails it; false when no job waits for this action's verdict (the action then
    // reports the failure itself).
    bool TellDamaged(const std::string& damage);

    std::string GetOutputDirectory() { return OutputDirectory; }
    void SetOutputDirectory(std::string value) { OutputDirectory = std::move(value); }
    std::string GetLogLevel() { return LogLevel; }
    std::string GetProxyHost() { return ProxyHost; }
    std::string GetTransferCode() { return TransferCode; }

    // The action's logger; owned only when CLogIsLocal. The member shares the class's name, so
    // inside action classes the type is written ::CLog.
    ::CLog* CLog = nullptr;
    bool CLogIsLocal = false;
    std::string OutputDirectory;
    std::string SourceFile;
    std::string ItemName;
    std::string UserName;
    std::string ApiUrl;
    std::string ApiKey;
    std::string TransferCode;
    std::string BlockId;
    std::string LogLevel;
    std::string ProxyHost;
    int KeepFile = 0;
    // Index of the download job that delivered the block.
    int JobId = 0;
    int JobIndex = 0;
    platform::HWND StatusWindow = 0;
    platform::HWND StatusWindow2 = 0;
    std::string TrackingId;
    // The verdict the job that fetched the block waits for; a template hands it to its copy.
    std::shared_ptr<BlockVerdict> Verdict;
};
