/*
 * Ties a job to the transfer that owns it: whether to go on, the follow-up actions after a block,
 * and the settings of a connection. The job's own values come through virtual accessors; running
 * state, templates and events come through the owner pointer, which may be null and is tested
 * before it is followed. After a block, DoPostProcessing asks IsNotCancelled, then copies the
 * job's values into the owner's templates one by one under a process-wide lock.
 */
#include "transfer/jobs/CZantroConnectMgrJob.h"

#include "DovrelBase/cpp/DumpLayout.h"
#include "DovrelBase/cpp/Log.h"
#include "DovrelBase/cpp/StringFormat.h"
#include "DovrelBase/cpp/SysEvent.h"
#include "transfer/http/CZantroConnect.h"
#include "transfer/jobs/CActionEvent.h"

CZantroConnectMgrJob::CZantroConnectMgrJob() = default;

CZantroConnectMgrJob::CZantroConnectMgrJob(TransferJobOwner* manager) : CZantroConnectMgr(manager) {
    if (manager) {
        ModerateLoggingEnabled = manager->ModerateLoggingEnabled;
        DetailedLoggingEnabled = manager->DetailedLoggingEnabled;
    }
}

CZantroConnectMgrJob::~CZantroConnectMgrJob() {
    CZantroConnectMgr = nullptr;
}

std::string CZantroConnectMgrJob::Dump(const std::string& indent) {
    std::string text = DumpHeader(indent, "CZantroConnectMgrJob:", this);
    text += CJob::Dump(indent + "    ");
    text += DumpField(indent, "CZantroConnectMgr") + FieldHex(reinterpret_cast<uintptr_t>(CZantroConnectMgr));
    return text;
}

// The function-local static gives one mutex for the whole process, made thread-safely on the first
// call, so templates of separate transfers also take turns.
std::mutex& CZantroConnectMgrJob::PostProcessingTemplateLock() {
    static std::mutex lock;
    return lock;
}

bool CZantroConnectMgrJob::IsRunning() {
    if (!CZantroConnectMgr) {
        LogTo(CJob::GetLogger(), kLogWarn,
              "CZantroConnectMgrJob::IsRunning - CZantroConnectMgr is NULL.  No action taken");
        return true;
    }
    return CZantroConnectMgr->IsRunning;
}

bool CZantroConnectMgrJob::IsNotCancelled() {
    if (!CZantroConnectMgr) {
        LogTo(CJob::GetLogger(), kLogDebug,
              "CZantroConnectMgrJob::IsNotCancelled - CZantroConnectMgr is NULL.  No action taken");
        return true;
    }
    // The event is looked at before the flag, so a set cancel counts even while the owner's
    // IsRunning is still true. With a null event the flag alone decides.
    if (CancelEventManagementBlock &&
        SysEvent::CheckForEvent(CancelEventManagementBlock, "CJob::CheckForCancelEvent", CJob::GetLogger(),
                                false))
        return false;
    return CZantroConnectMgr->IsRunning;
}

void CZantroConnectMgrJob::LogPassStatistics(const std::string& step) {
    if (CZantroConnectMgr)
        CZantroConnectMgr->LogPassStatistics(step, 0);
}

bool CZantroConnectMgrJob::DoPostProcessing(const std::string& caller,
                                            const std::shared_ptr<BlockVerdict>& verdict) {
    static const char* const where = "CZantroConnectMgrJob::DoPostProcessing";
    CLog* log = CJob::GetLogger();
    if (!CZantroConnectMgr) {
        LogTo(log, kLogDebug, StringFormat("%s - CZantroConnectMgr is NULL.  No action taken", where));
        return false;
    }
    // This also ends the call when the owner's IsRunning has turned false without a cancel event,
    // since IsNotCancelled covers both.
    if (!IsNotCancelled()) {
        // After a cancel nothing more of the download is unpacked, stored or written.
        LogTo(log, kLogInfo,
              StringFormat("%s - the transfer was cancelled; block <%s> is not processed", where,
                           GetBlockId().c_str()));
        return false;
    }
    auto* templates = CZantroConnectMgr->PostProcessingCActionEventVector;
    if (!templates) {
        LogTo(
            log, kLogInfo,
            StringFormat("%s - CZantroConnectMgr->PostProcessingCActionEventVector is NULL.  No action taken",
                         where));
        return false;
    }
    const int count = static_cast<int>(templates->size());
    LogTo(log, kLogInfo, StringFormat("%s - Prepare action event for <%d> elements", where, count));
    int index = 0;
    bool prepared = false;
    for (CActionEvent* action : *templates) {
        // Counted before the null test, so the log shows the position in the vector: with a null
        // second entry of three, the lines read 1 of 3 and 3 of 3.
        ++index;
        if (!action)
            continue;
        // Jobs of one owner share its templates, so the filling and Prepare must fall under one
        // hold of the lock; otherwise the copy could carry one block's id and another's source
        // file. Each template takes the lock anew, so another job may get its turn between two of
        // them.
        std::lock_guard guard(PostProcessingTemplateLock());
        LogTo(log, kLogInfo,
              StringFormat("%s - %d of %d -> Starting Action Event: %s", where, index, count,
                           action->GetJobType().c_str()));
        action->SetStatusWindow(GetStatusWindow());
        action->SetStatusWindow2(GetStatusWindow2());
        action->SetSourceFile(GetSourceFile());
        action->JobId = GetJobIndex();
        action->TransferCode = GetTrackingId();
        action->SetBlockId(GetBlockId());
        action->SetApiUrl(GetApiUrl());
        action->SetUserName(GetUserName());
        action->SetApiKey(GetApiKey());
        action->SetItemName(GetItemName());
        action->OutputDirectory = GetItemName();
        action->SetKeepFile(GetKeepFile());
        action->Verdict = verdict;
        action->Prepare(caller);
        // The template outlives this call; without the reset it would keep the block's verdict
        // alive until the next fill.
        action->Verdict.reset();
        prepared = true;
    }
    return prepared;
}

void CZantroConnectMgrJob::ConfigureConnection(CZantroConnect& connection) {
    connection.ModerateLoggingEnabled = ModerateLoggingEnabled;
    connection.DetailedLoggingEnabled = DetailedLoggingEnabled;
    connection.StatusWindow = GetStatusWindow();
    connection.StatusWindow2 = GetStatusWindow2();
    // Log level and proxy are read through CActionEvent; for another kind of job the connection
    // keeps the values it had.
    if (auto* action = dynamic_cast<CActionEvent*>(this)) {
        connection.SetLogLevel(action->GetLogLevel());
        connection.SetProxyHost(action->GetProxyHost());
    }
    const std::string apiUrl = GetApiUrl();
    connection.SetStreamAccessUrl(apiUrl);
    connection.SetTarvoAccessUrl(apiUrl);
    connection.ApiUrl = apiUrl;
    connection.UserName = GetUserName();
    connection.ApiKey = GetApiKey();
    if (TransferJobOwner* manager = CZantroConnectMgr) {
        connection.CancelEventManagementBlock = manager->CancelEventManagementBlock;
        connection.PauseEventManagementBlock = manager->PauseEventManagementBlock;
        connection.EnvironmentName = manager->EnvironmentName;
    }
}
