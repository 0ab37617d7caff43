// The root of every piece of background work of a transfer: a job runs once on an executer thread
// of a job queue (CMThreadedJobQ) and is then deleted by that executer unless AutoDeleteFlag is 0.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "DovrelBase/cpp/StopWatch.h"

class CLog;
class EventManagementBlock;

class CJob {
public:
    CJob();
    virtual ~CJob();
    CJob(const CJob&) = delete;
    CJob& operator=(const CJob&) = delete;

    // The job's work. Runs on an executer thread; whatever it throws is caught by the executer.
    virtual void Execute() = 0;
    // "<%s><0x%08x>" of the job type and the job's address.
    virtual std::string GetDescription();
    // The class name as text (for example "CCompressionJob").
    virtual std::string GetJobType() = 0;
    // The log category of the job's own logger.
    virtual std::string GetLogCategory() = 0;
    // The job's fields in the common dump layout, every line starting with `indent`.
    virtual std::string Dump(const std::string& indent);
    // Dump with an empty indent.
    virtual std::string DumpText();

    // Sets the transfer's cancel event (cancels the whole transfer). 0 when the event is set or
    // when the job has no cancel event; otherwise the platform error of setting it.
    int DeclareCancelEvent();

    // The process-wide logger of the jobs (category "ZantroConnectMgr"), made on first use.
    static CLog* GetLogger();
    // Deletes that logger (the application does this at exit, when no job runs any more).
    static void DeleteLogger();

    // Id of the executer thread the job was handed to; written by the queue's observer.
    std::atomic<uint32_t> ExecuterThreadId{0};
    // 1 once Execute has returned or thrown.
    std::atomic<int> Completed{0};
    // Number of the job, unique in the process; the first job of the process has 1.
    int32_t ID;
    // Non-zero: the executer deletes the job after running it.
    int AutoDeleteFlag = 1;
    // A larger value is run earlier.
    int Priority = 5;
    bool ModerateLoggingEnabled = true;
    // Also makes CMThreadedJobQ::AddJobAndLog append the job's dump.
    bool DetailedLoggingEnabled = true;
    // The transfer's cancel event; not owned.
    EventManagementBlock* CancelEventManagementBlock = nullptr;
    // Started at construction, restarted when Execute starts. The member shares the class's
    // name, so inside job classes the type is written ::StopWatch.
    ::StopWatch StopWatch;
};
