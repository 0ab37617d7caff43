// The operations of CZantroConnectMgrJob (and CActionEvent's constructor with an owner) that reach
// into the owning transfer manager. They are built with the manager, which sits above the job
// framework; the rest of both classes is the framework's (transfer/jobs).
#include <type_traits>

#include "DovrelBase/cpp/Log.h"
#include "DovrelBase/cpp/StringFormat.h"
#include "DovrelBase/cpp/SysEvent.h"
#include "transfer/jobs/CActionEvent.h"
#include "transfer/jobs/CZantroConnectMgrJob.h"
#include "transfer/manager/CZantroConnectMgr.h"

namespace {

// IsRunning may be a method or a data member of the manager; the requires test decides at compile
// time which form is used. This has to stay a template: only there is the branch not taken
// discarded without having to compile for the actual manager type.
template <typename Manager> bool ManagerIsRunning(Manager* manager) {
    if constexpr (requires { manager->IsRunning(); })
        return manager->IsRunning();
    else
        return static_cast<bool>(manager->IsRunning);
}

// Overload resolution picks this or the CJob version by the element type of the manager's template
// vector, so DoPostProcessing compiles with either. The one left unused would otherwise raise a
// warning.
[[maybe_unused]] CActionEvent* AsAction(CActionEvent* action) {
    return action;
}
// Gives null for a job that is no CActionEvent, and also for a null entry; DoPostProcessing skips
// both.
[[maybe_unused]] CActionEvent* AsAction(CJob* job) {
    return dynamic_cast<CActionEvent*>(job);
}

} // namespace

// The member hides the class of the same name, hence the leading :: on the type. The logging flags
// are copied once, so a later change in the manager does not reach a job already built. A null
// manager is accepted and leaves the flags alone.
CZantroConnectMgrJob::CZantroConnectMgrJob(::CZantroConnectMgr* manager) : CZantroConnectMgr(manager) {
    if (manager) {
        ModerateLoggingEnabled = manager->ModerateLoggingEnabled;
        DetailedLoggingEnabled = manager->DetailedLoggingEnabled;
    }
}

CActionEvent::CActionEvent(::CZantroConnectMgr* manager) : CZantroConnectMgrJob(manager) {}

bool CZantroConnectMgrJob::IsRunning() {
    if (!CZantroConnectMgr) {
        LogTo(CJob::GetLogger(), kLogWarn,
              "CZantroConnectMgrJob::IsRunning - CZantroConnectMgr is NULL.  No action taken");
        // A job without a manager counts as running; IsNotCancelled answers the same way.
        return true;
    }
    return ManagerIsRunning(CZantroConnectMgr);
}

// False as soon as the cancel event is signalled or the manager no longer runs. Without a manager
// the cancel event is not looked at.
bool CZantroConnectMgrJob::IsNotCancelled() {
    if (!CZantroConnectMgr) {
        LogTo(CJob::GetLogger(), kLogDebug,
              "CZantroConnectMgrJob::IsNotCancelled - CZantroConnectMgr is NULL.  No action taken");
        return true;
    }
    if (CancelEventManagementBlock &&
        SysEvent::CheckForEvent(CancelEventManagementBlock, "CJob::CheckForCancelEvent", CJob::GetLogger(),
                                false))
        return false;
    return ManagerIsRunning(CZantroConnectMgr);
}

void CZantroConnectMgrJob::LogPassStatistics(const std::string& step) {
    if (CZantroConnectMgr)
        CZantroConnectMgr->LogPassStatistics(step, 0);
}

void CZantroConnectMgrJob::DoPostProcessing(const std::string& caller) {
    static const char* const where = "CZantroConnectMgrJob::DoPostProcessing";
    CLog* log = CJob::GetLogger();
    if (!CZantroConnectMgr) {
        LogTo(log, kLogDebug, StringFormat("%s - CZantroConnectMgr is NULL.  No action taken", where));
        return;
    }
    if (!IsNotCancelled()) {
        // After a cancel nothing more of the download is unpacked, stored or written.
        LogTo(log, kLogInfo,
              StringFormat("%s - the transfer was cancelled; block <%s> is not processed", where,
                           GetBlockId().c_str()));
        return;
    }
    auto* templates = CZantroConnectMgr->PostProcessingCActionEventVector;
    if (!templates) {
        LogTo(
            log, kLogInfo,
            StringFormat("%s - CZantroConnectMgr->PostProcessingCActionEventVector is NULL.  No action taken",
                         where));
        return;
    }
    const int count = static_cast<int>(templates->size());
    LogTo(log, kLogInfo, StringFormat("%s - Prepare action event for <%d> elements", where, count));
    int index = 0;
    for (auto* entry : *templates) {
        // Counted before the null test, so the logged number is the position in the vector: with
        // three entries of which the second is no action, the log shows 1 of 3 and 3 of 3.
        ++index;
        CActionEvent* action = AsAction(entry);
        if (!action)
            continue;
        // The entries belong to the manager's vector and are filled in place, so the lock spans
        // everything from the first setter to Prepare. Otherwise another job could overwrite the
        // block id or source file before Prepare runs. It is released after each entry.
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
        // The item name serves twice, as the action's item and as its output directory.
        action->OutputDirectory = GetItemName();
        action->SetKeepFile(GetKeepFile());
        // Comes last and still under the lock, so that it finds this job's values complete.
        action->Prepare(caller);
    }
}
