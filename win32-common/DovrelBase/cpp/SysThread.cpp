/*
 * Logs around platform::Thread calls that start, resume, suspend and poll a thread; the functions
 * keep no state, and the caller hands in the handle every time after creation. BeginThread makes
 * the thread, suspended or running, one of the resume functions sets a suspended one going,
 * SuspendQueueThread parks it again, and WaitForThreadExit is polled for its end. A null handle is
 * logged instead of dereferenced. Counts follow Win32: the suspend count before the call, or -1 on
 * failure.
 */
#include "DovrelBase/cpp/SysThread.h"

#include "DovrelBase/cpp/Log.h"
#include "DovrelBase/cpp/StringFormat.h"
#include "DovrelBase/cpp/SysUtil.h"
#include "platform/core/Win32Error.h"

#include <cinttypes>

namespace {

// Reads only the pointer value, never the object behind it, so the branches for a null handle can
// use it for their log lines too.
uintptr_t Address(const platform::ThreadHandle& thread) {
    return reinterpret_cast<uintptr_t>(thread.get());
}

} // namespace

platform::ThreadHandle SysThread::BeginThread(uint32_t createFlags, CLog* logger, const std::string& where,
                                              const std::string& threadName, platform::ThreadProc procedure,
                                              void* parameter) {
    // Only the suspended bit of createFlags has an effect here; the whole value is merely logged.
    // Without that bit the procedure may already be running before the line about the created
    // thread is written.
    auto thread = platform::Thread::Create(std::move(procedure), parameter,
                                           (createFlags & platform::kCreateSuspended) != 0, threadName);
    if (!thread) {
        LogTo(logger, kLogError,
              StringFormat("%s - could not create thread for <%s> createFlag <%u> error %s", where.c_str(),
                           threadName.c_str(), createFlags,
                           SysUtil::GetErrorText(platform::GetLastError()).c_str()));
        return nullptr;
    }
    LogTo(logger, kLogDebug,
          StringFormat("%s - ::AfxBeginThread created thread <0x%08" PRIxPTR
                       "> id <0x%08x> for <%s> createFlag <%u>",
                       where.c_str(), Address(thread), thread->Id(), threadName.c_str(), createFlags));
    return thread;
}

int32_t SysThread::ResumeThread(const std::string& type, const platform::ThreadHandle& thread, CLog* logger,
                                const std::string& where, bool verbose) {
    if (!thread) {
        // No platform call has failed at this point, so the error is set by hand for callers that
        // read the last error. The id is logged as 0 because there is no object to ask.
        platform::SetLastError(platform::kErrorInvalidHandle);
        LogTo(logger, kLogInfo,
              StringFormat("%s - CWinThread::ResumeThread failed for thread <0x%08" PRIxPTR
                           "> id <0x%08x> type <%s> with error %s",
                           where.c_str(), Address(thread), 0u, type.c_str(),
                           SysUtil::GetErrorText(platform::kErrorInvalidHandle).c_str()));
        return -1;
    }
    const int32_t count = thread->Resume();
    if (!verbose)
        return count;
    // The count is the one before the call: 0 means the thread was not suspended, 1 that it runs
    // from now on, 2 that one more resume is needed. The first two formats leave the final
    // argument unused, which printf-style formatting permits.
    const char* format = count == 0   ? "%s - resumed running thread <0x%08" PRIxPTR "> id <0x%08x> <%s>"
                         : count == 1 ? "%s - resumed sleeping thread <0x%08" PRIxPTR "> id <0x%08x> <%s>"
                                      : "%s - resume left thread sleeping <0x%08" PRIxPTR
                                        "> id <0x%08x> <%s>, count <%d>";
    LogTo(logger, count == 1 ? kLogDebug : kLogInfo,
          StringFormat(format, where.c_str(), Address(thread), thread->Id(), type.c_str(), count));
    return count;
}

int32_t SysThread::ResumeQueueThread(const platform::ThreadHandle& thread, CLog* logger,
                                     const std::string& where, const std::string& queueName,
                                     const std::string& type) {
    // Unlike ResumeThread, this leaves the last error alone for a null handle, and a count from
    // the resume is passed back without a log line.
    if (!thread) {
        LogTo(logger, kLogInfo,
              StringFormat("%s - queue <%s> thread <%s> is NULL. Nothing to resume", where.c_str(),
                           queueName.c_str(), type.c_str()));
        return -1;
    }
    return thread->Resume();
}

int32_t SysThread::SuspendQueueThread(const platform::ThreadHandle& thread, CLog* logger,
                                      const std::string& where, const std::string& queueName,
                                      const std::string& type) {
    if (!thread) {
        LogTo(logger, kLogInfo,
              StringFormat("%s - queue <%s> thread <%s> is NULL. Nothing to suspend", where.c_str(),
                           queueName.c_str(), type.c_str()));
        return -1;
    }
    // The caller is the thread being suspended, so this comes back only after another thread has
    // resumed it. It must not hold a lock the resuming thread needs, such as the m_lock that
    // ThreadManagementBlock::ResumeQueueThread takes.
    const int32_t count = thread->Suspend();
    if (count < 0) {
        LogTo(logger, kLogInfo,
              StringFormat("%s - queue <%s> CWinThread::SuspendThread failed for thread <0x%08" PRIxPTR
                           "> id <0x%08x> type <%s> with error %s",
                           where.c_str(), queueName.c_str(), Address(thread), thread->Id(), type.c_str(),
                           SysUtil::GetErrorText(platform::GetLastError()).c_str()));
    }
    return count;
}

bool SysThread::WaitForThreadExit(uint32_t threadId, const platform::ThreadHandle& handle, CLog* logger,
                                  const std::string& threadName, const platform::ThreadHandle& thread,
                                  uint32_t& exitCode) {
    // Here exitCode keeps whatever the caller had in it.
    if (!handle) {
        LogTo(logger, kLogInfo,
              StringFormat("%s - <%s> thread <0x%08" PRIxPTR
                           "> id <0x%08x> handle is invalid, indicating it has already exited",
                           "SysThread::WaitForThreadExit", threadName.c_str(), Address(thread), threadId));
        return false;
    }
    exitCode = handle->ExitCode();
    // A thread may itself return the value of kStillActive as its exit code, so that value alone
    // does not prove it is running; HasEnded settles it.
    return exitCode == platform::kStillActive && !handle->HasEnded();
}
