/*
 * Numbers and describes the jobs a queue runs, times them from their construction, and lets a job
 * cancel its whole transfer by setting the event it was given.
 */
#include "transfer/jobs/CJob.h"

#include "DovrelBase/cpp/DumpLayout.h"
#include "DovrelBase/cpp/Log.h"
#include "DovrelBase/cpp/ProcessWideLogger.h"
#include "DovrelBase/cpp/SysEvent.h"
#include "platform/core/SystemPaths.h"

namespace {
std::atomic<int32_t> g_jobCounter{0};
ProcessWideLogger g_jobLogger("ZantroConnectMgr");
} // namespace

// fetch_add returns the value before the addition, so the first job gets 0 + 1 = 1, and jobs made
// on several threads at once still get different numbers.
CJob::CJob() : ID(g_jobCounter.fetch_add(1) + 1) {
    StopWatch.Start();
}

CJob::~CJob() = default;

std::string CJob::GetDescription() {
    return StringFormat("<%s><0x%08" PRIxPTR ">", GetJobType().c_str(), reinterpret_cast<uintptr_t>(this));
}

std::string CJob::Dump(const std::string& indent) {
    std::string text = DumpHeader(indent, "CJob:", this);
    text += DumpField(indent, "Completed") + FieldInt(Completed.load());
    // Dump may run on a thread other than the executer's: this is the caller's id, the next field
    // the executer's, 0 until the job is handed over.
    text += DumpField(indent, "Current Thread Id") + FieldHex(platform::CurrentThreadId());
    text += DumpField(indent, "Executer Thread Id") + FieldHex(ExecuterThreadId.load());
    text += DumpField(indent, "ID") + FieldInt(ID);
    text += DumpField(indent, "AutoDeleteFlag") + FieldInt(AutoDeleteFlag);
    text += DumpField(indent, "Priority") + FieldInt(Priority);
    text += DumpField(indent, "CancelEventManagementBlock") +
            FieldHex(reinterpret_cast<uintptr_t>(CancelEventManagementBlock));
    return text;
}

std::string CJob::DumpText() {
    return Dump("");
}

int CJob::DeclareCancelEvent() {
    if (!CancelEventManagementBlock)
        return 0;
    return static_cast<int>(
        SysEvent::DeclareEvent(CancelEventManagementBlock, GetLogger(), "CJob::DeclareCancelEvent"));
}

CLog* CJob::GetLogger() {
    return g_jobLogger.Get();
}

void CJob::DeleteLogger() {
    g_jobLogger.Delete();
}
