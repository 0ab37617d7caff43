// A job of one transfer: a CJob that knows the transfer that owns it (the transfer manager, as a
// TransferJobOwner) and offers the fixed row of accessors through which the manager and the
// download run fill any job the same way. A connection made from a job takes the job's settings.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "platform/win/Window.h"
#include "transfer/http/ConnectionSource.h"
#include "transfer/jobs/CJob.h"
#include "transfer/jobs/TransferJobOwner.h"

class BlockVerdict;

class CZantroConnectMgrJob : public CJob, public ConnectionSource {
public:
    // Without a manager: no owner, both logging flags stay true.
    CZantroConnectMgrJob();
    // With a manager: the owner, and the manager's two logging flags.
    explicit CZantroConnectMgrJob(TransferJobOwner* manager);
    ~CZantroConnectMgrJob() override;

    std::string Dump(const std::string& indent) override;

    virtual platform::HWND GetStatusWindow() = 0;
    virtual void SetStatusWindow(platform::HWND window) = 0;
    virtual platform::HWND GetStatusWindow2() = 0;
    virtual void SetStatusWindow2(platform::HWND window) = 0;
    virtual std::string GetSourceFile() = 0;
    virtual void SetSourceFile(std::string value) = 0;
    virtual int GetJobIndex() = 0;
    virtual void SetJobIndex(int value) = 0;
    virtual std::string GetTrackingId() = 0;
    virtual void SetTrackingId(std::string value) = 0;
    virtual std::string GetBlockId() = 0;
    virtual void SetBlockId(std::string value) = 0;
    virtual std::string GetApiUrl() = 0;
    virtual void SetApiUrl(std::string value) = 0;
    virtual std::string GetUserName() = 0;
    virtual void SetUserName(std::string value) = 0;
    virtual std::string GetApiKey() = 0;
    virtual void SetApiKey(std::string value) = 0;
    virtual std::string GetItemName() = 0;
    virtual void SetItemName(std::string value) = 0;
    virtual int GetKeepFile() = 0;
    virtual void SetKeepFile(int value) = 0;

    // The owning manager's IsRunning; true (with a warning line) without a manager.
    bool IsRunning();
    // False once the transfer's cancel event is set, else the manager's IsRunning; true without
    // a manager.
    bool IsNotCancelled();
    // The manager's queue statistics line for `step`; nothing without a manager.
    void LogPassStatistics(const std::string& step);
    // After a finished block: fills every post-processing template of the manager with this
    // job's values and lets each queue a copy of itself (CActionEvent::Prepare), which takes
    // `verdict` along when given. True when a template was prepared.
    bool DoPostProcessing(const std::string& caller, const std::shared_ptr<BlockVerdict>& verdict = nullptr);
    // Held while a block's values are written into a post-processing template and the template
    // prepares its copy, so that two writers never interleave (the download run takes it too).
    static std::mutex& PostProcessingTemplateLock();

    // A connection made from the job: the job's logging flags, status windows, server URL and
    // account (and an action's log level and proxy), the owning manager's events and environment.
    void ConfigureConnection(CZantroConnect& connection) override;

    // The owning manager; not owned; null for a job made without one. The member shares the
    // manager class's name, so inside job classes that class is written ::CZantroConnectMgr.
    TransferJobOwner* CZantroConnectMgr = nullptr;
};
