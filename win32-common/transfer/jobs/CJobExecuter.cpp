/*
 * Runs jobs on one thread of its own, handed over through a single slot, m_pJob2Do. The
 * constructor starts the thread and Execute fills the slot; Run empties it through RunJob, which
 * runs, times and logs the job and leaves its deletion to JobCleanup. After a job the thread asks
 * its queue whether to leave the pool, take the next job or go on the idle list. The slot and
 * changes of ExitRequest are guarded by m_mutex, which is released before any call that takes the
 * queue's list lock, because the queue calls in here with that lock held.
 */
#include "transfer/jobs/CJobExecuter.h"

#include <cinttypes>
#include <system_error>

#include "DovrelBase/cpp/Log.h"
#include "DovrelBase/cpp/ProcessWideLogger.h"
#include "DovrelBase/cpp/StopWatch.h"
#include "DovrelBase/cpp/StringFormat.h"
#include "platform/core/SystemPaths.h"
#include "ruft/RuftError.h"
#include "transfer/jobs/CJob.h"
#include "transfer/jobs/CMThreadedJobQ.h"

namespace {
ProcessWideLogger g_executerLogger("ZantroConnectMgr");
}

CJobExecuter::CJobExecuter(CMThreadedJobQ* queue) : JobQueue(queue) {
    if (!queue) {
        LogTo(GetLogger(), kLogError,
              "CJobExecuter::CJobExecuter - error, called with NULL thread job queue");
        return;
    }
    // Set before the thread starts, since the thread itself writes false as its last step, and
    // taken back below if no thread could be made, which is how the queue's getJobExecuter learns
    // of the failure.
    m_threadRunning = true;
    try {
        m_thread = std::thread([this] {
            {
                std::lock_guard guard(m_mutex);
                m_threadId = platform::CurrentThreadId();
            }
            m_wake.notify_all();
            ThreadFunction(this);
        });
    } catch (const std::system_error& error) {
        m_threadRunning = false;
        LogTo(GetLogger(), kLogError,
              StringFormat("CJobExecuter::CJobExecuter - queue <%s> no thread for %s:Executer: %s",
                           GetQueueName().c_str(), GetQueueName().c_str(), error.what()));
        return;
    }
    // The observer stamps each job with its executer's thread id, so the id is known before the
    // executer is handed out.
    std::unique_lock lock(m_mutex);
    m_wake.wait(lock, [this] { return m_threadId.load() != 0; });
}

CJobExecuter::~CJobExecuter() {
    Join();
}

// The flag changes under m_mutex, so the thread either sees it before it sleeps or is woken by the
// notify. Must not be called on the executer's own thread, which cannot wait for itself; without a
// started thread there is nothing to join.
void CJobExecuter::Join() {
    {
        std::lock_guard guard(m_mutex);
        ExitRequest = -1;
    }
    m_wake.notify_all();
    if (m_thread.joinable())
        m_thread.join();
}

// Fills the slot only when it is empty, so a second job never replaces one still held; a refused
// job stays with the caller.
bool CJobExecuter::Execute(CJob* job) {
    std::unique_lock lock(m_mutex);
    if (m_pJob2Do) {
        CJob* held = m_pJob2Do;
        lock.unlock();
        LogTo(GetLogger(), kLogError,
              StringFormat("CJobExecuter::Execute - queue <%s> Executer thread %s ERROR: OVERWRITE m_pJob2Do "
                           "<0x%08" PRIxPTR "> with Job %s",
                           GetQueueName().c_str(), GetThreadName().c_str(), reinterpret_cast<uintptr_t>(held),
                           job ? job->GetDescription().c_str() : "-NULL-"));
        return false;
    }
    m_pJob2Do = job;
    lock.unlock();
    m_wake.notify_all();
    return true;
}

void CJobExecuter::Stop() {
    LogTo(GetLogger(), kLogWarn,
          StringFormat("CJobExecuter::Stop - queue <%s> Executer thread %s STOPPING", GetQueueName().c_str(),
                       GetThreadName().c_str()));
    {
        std::lock_guard guard(m_mutex);
        ExitRequest = -1;
    }
    m_wake.notify_all();
}

// RunJob passes its local pointer, so setting it to null does not empty m_pJob2Do; Run does that
// afterwards.
void CJobExecuter::JobCleanup(CJob*& job) {
    if (!job)
        return;
    if (job->AutoDeleteFlag != 0) {
        job->Completed = 1;
        delete job;
        job = nullptr;
        return;
    }
    // The owner may delete the job as soon as it sees Completed, so the job is not touched after.
    LogTo(GetLogger(), kLogDebug,
          StringFormat("CJobExecuter::JobCleanup - queue <%s> NOT DELETING job %s", GetQueueName().c_str(),
                       job->GetDescription().c_str()));
    job->Completed = 1;
}

std::string CJobExecuter::GetThreadName() {
    return StringFormat("<0x%08" PRIxPTR "> id <0x%08x>", reinterpret_cast<uintptr_t>(&m_thread),
                        m_threadId.load());
}

std::string CJobExecuter::GetQueueName() {
    return JobQueue ? JobQueue->GetQueueName() : std::string("-NULL-");
}

std::string CJobExecuter::GetQueueLabel() {
    return "Queue::" + GetQueueName();
}

CJob* CJobExecuter::GetJob2Do() {
    std::lock_guard guard(m_mutex);
    return m_pJob2Do;
}

CLog* CJobExecuter::GetLogger() {
    return g_executerLogger.Get();
}

void CJobExecuter::DeleteLogger() {
    g_executerLogger.Delete();
}

void CJobExecuter::ThreadFunction(CJobExecuter* executer) {
    executer->Run();
}

void CJobExecuter::RunJob(CJob* job) {
    static const char* const where = "CJobExecuter::ThreadFunction";
    const std::string queueName = GetQueueName();
    const std::string description = job->GetDescription();
    // Restarted here so that the logged time covers the execution and not the wait in the queue.
    job->StopWatch.Start();
    LogTo(GetLogger(), kLogDebug,
          StringFormat("%s - queue <%s> Execute job %s started", where, queueName.c_str(),
                       description.c_str()));
    try {
        job->Execute();
        LogTimerText(GetQueueLabel(), "Execute.Success", description, job->StopWatch);
        LogTo(GetLogger(), kLogDebug,
              StringFormat("%s - queue <%s> Execute job %s returned normally", where, queueName.c_str(),
                           description.c_str()));
    } catch (const TarvoException& exception) {
        LogTimerText(GetQueueLabel(), "Execute.Fail", description, job->StopWatch);
        LogTo(GetLogger(), kLogWarn,
              StringFormat("%s - queue <%s> Execute job %s ended in TarvoException <%s>", where,
                           queueName.c_str(), description.c_str(), exception.GetText().c_str()));
    } catch (...) {
        // Catching everything matters here: an exception leaving the thread's function would end
        // the process through std::terminate.
        LogTimerText(GetQueueLabel(), "Execute.Fail", description, job->StopWatch);
        LogTo(GetLogger(), kLogWarn,
              StringFormat("%s - queue <%s> Execute job %s ended in exception", where, queueName.c_str(),
                           description.c_str()));
    }
    JobCleanup(job);
}

void CJobExecuter::Run() {
    static const char* const where = "CJobExecuter::ThreadFunction";
    std::unique_lock lock(m_mutex);
    // A new executer is handed its first job by the observer that made it; it joins the idle
    // list only after finishing a job, so it is never listed idle while it holds one.
    bool finishedJob = false;
    for (;;) {
        // A job handed over is always run, even when the thread has been asked to end meanwhile.
        if (m_pJob2Do) {
            CJob* job = m_pJob2Do;
            lock.unlock();
            RunJob(job);
            lock.lock();
            // Emptied only after RunJob, so the queue counts the job as active until its cleanup
            // is over. Until then the address may be that of a deleted job, so what GetJob2Do
            // returns is good only for a test against null.
            m_pJob2Do = nullptr;
            // The queue's lock comes before this one's: the waiters hear of the end after it.
            lock.unlock();
            JobQueue->JobEnded();
            lock.lock();
            finishedJob = true;
        }
        if (ExitRequest == -1) {
            LogTo(GetLogger(), kLogDebug,
                  StringFormat("%s - queue <%s> Executer Thread has been requested to exit", where,
                               GetQueueName().c_str()));
            break;
        }
        if (finishedJob) {
            finishedJob = false;
            lock.unlock();
            // Surplus is settled first, so that an executer leaving the pool takes no further job;
            // then a waiting job is fetched directly, and the idle list comes last.
            const bool surplus = JobQueue->RetireSurplusJobExecuter(this);
            if (surplus)
                Stop();
            else if (!JobQueue->HandNextJob(this))
                JobQueue->ReturnJobExecuter(this);
            lock.lock();
            // While the lock was released, Stop may have set ExitRequest, or HandNextJob or the
            // observer may have filled the slot: go back to the top instead of sleeping.
            if (surplus || m_pJob2Do)
                continue;
        }
        m_wake.wait(lock, [this] { return m_pJob2Do != nullptr || ExitRequest == -1; });
    }
    lock.unlock();
    LogTo(GetLogger(), kLogDebug,
          StringFormat("%s - queue <%s> Job thread <%s> has exited", where, GetQueueName().c_str(),
                       GetThreadName().c_str()));
    m_threadRunning = false;
}
