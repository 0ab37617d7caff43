// CCDROMBurnAction::Prepare: the part of the disc action that reaches into the transfer manager.
#include "DovrelBase/cpp/Log.h"
#include "DovrelBase/cpp/StringFormat.h"
#include "output/CCDROMBurnAction.h"
#include "transfer/jobs/CMThreadedJobQ.h"
#include "transfer/jobs/TransferJobOwner.h"

void CCDROMBurnAction::Prepare(const std::string& /*caller*/) {
    static const char* const where = "CCDROMBurnAction::Prepare";
    ::CLog* log = GetLogger();
    LogTo(log, kLogInfo, StringFormat("CCDROMBurnAction -> Source Dir: %s", InputDir.c_str()));
    if (!CZantroConnectMgr || !CZantroConnectMgr->PostProcessingCMThreadedJobQ) {
        LogTo(log, kLogError,
              StringFormat("%s - No post-processing queue of an owning manager; nothing queued", where));
        return;
    }
    auto* copy = new CCDROMBurnAction();
    copy->InputDir = InputDir;
    copy->StatusWindow = StatusWindow2;
    // The queue owns the copy and may run it after this action is gone, so the copy must not
    // borrow this action's logger: it makes its own on first use and deletes it with itself.
    copy->CLog = nullptr;
    copy->CLogIsLocal = false;
    CZantroConnectMgr->PostProcessingCMThreadedJobQ->AddJobAndLog(copy, where);
    CZantroConnectMgr->LogPassStatistics(StringFormat("%s::AddBurnAction", where), 0);
}
