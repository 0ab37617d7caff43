/*
 * Keeps waiting jobs in order of priority and gives them to a pool of executers that grows on
 * demand. AddJob inserts a job and wakes the observer thread, whose ObserverLoop gets an executer
 * from getJobExecuter and hands it the first job through AssignFrontJob; an executer that finishes
 * a job can fetch the next one itself through HandNextJob. m_jobListLock guards the lists and the
 * wake flag and is taken before an executer's own mutex, never after it. WaitUntilIdle sleeps on
 * m_stateChanged until JobEnded reports a change. Shutdown ends the observer first, then the
 * executers, and deletes the waiting jobs last.
 */
#include "transfer/jobs/CMThreadedJobQ.h"

#include <algorithm>
#include <chrono>
#include <cinttypes>

#include "DovrelBase/cpp/Log.h"
#include "DovrelBase/cpp/ProcessWideLogger.h"
#include "DovrelBase/cpp/StringFormat.h"
#include "platform/core/Clock.h"
#include "transfer/jobs/CJob.h"
#include "transfer/jobs/CJobExecuter.h"

namespace {

ProcessWideLogger g_queueLogger("ZantroConnectMgr");

constexpr std::chrono::milliseconds kObserverCycle{250};
constexpr std::chrono::milliseconds kNoExecuterBackOff{2500};
// How often a wait for an idle queue looks at its stop condition.
constexpr std::chrono::milliseconds kStopLookSlice{50};

uintptr_t Address(const void* pointer) {
    return reinterpret_cast<uintptr_t>(pointer);
}

} // namespace

CMThreadedJobQ::CMThreadedJobQ(const std::string& name) : QueueName(name) {
    Initialize(name);
}

void CMThreadedJobQ::Initialize(const std::string&) {
    MaxNoOfExecuter = 1;
    DispatchPaused = 0;
    ExecuterCount = 0;
    TotalJobs = 0;
    ObserverActive = true;
    ObserverThread = std::thread(JobObserverThreadFunction, this);
}

CMThreadedJobQ::~CMThreadedJobQ() {
    Shutdown();
}

void CMThreadedJobQ::Shutdown() {
    static const char* const where = "CMThreadedJobQ::Shutdown";
    LogTo(GetLogger(), kLogDebug,
          StringFormat("%s - queue <%s> @ <0x%08" PRIxPTR "> being shutdown", where, QueueName.c_str(),
                       Address(this)));
    {
        std::lock_guard guard(m_jobListLock);
        ObserverActive = false;
        m_observerWakePending = true;
    }
    m_observerWake.notify_all();
    // Joined before the executers are touched, since the observer could otherwise still create one
    // or hand a job to one being destroyed. On a second call there is no thread left to join.
    if (ObserverThread.joinable())
        ObserverThread.join();

    // No job is handed out any more. Each executer finishes the job it holds; the lock is not
    // held meanwhile, since a finishing executer reports back to the queue.
    std::vector<std::unique_ptr<CJobExecuter>> executers;
    {
        std::lock_guard guard(m_jobListLock);
        executers.swap(ActiveCJobExecuterList);
    }
    for (auto& executer : executers)
        executer.reset();

    std::list<CJob*> waiting;
    {
        std::lock_guard guard(m_jobListLock);
        // An executer finishing its last job during the shutdown can still put itself on this
        // list, so it is cleared once all of them have ended; the pointers left in it lead to
        // deleted executers.
        IdleExecuters.clear();
        waiting.swap(JobList);
    }
    for (CJob* job : waiting)
        delete job;
    JobEnded();
}

void CMThreadedJobQ::WakeObserver() {
    {
        std::lock_guard guard(m_jobListLock);
        m_observerWakePending = true;
    }
    m_observerWake.notify_all();
}

void CMThreadedJobQ::AddJob(CJob* job) {
    if (!job) {
        LogTo(GetLogger(), kLogError,
              StringFormat("CMThreadedJobQ::AddJob - queue <%s> called with a NULL job, nothing added",
                           QueueName.c_str()));
        return;
    }
    {
        std::lock_guard guard(m_jobListLock);
        ++TotalJobs;
        auto place = JobList.begin();
        // Passes every job of equal or higher priority: with 7, 5, 5, 3 waiting, a new 5 goes in
        // before the 3, behind the older fives.
        while (place != JobList.end() && (*place)->Priority >= job->Priority)
            ++place;
        JobList.insert(place, job);
        m_observerWakePending = true;
    }
    m_observerWake.notify_all();
}

void CMThreadedJobQ::AddJobAndLog(CJob* job, const std::string& caller) {
    if (!job) {
        AddJob(job);
        return;
    }
    // Once added, the job may run and be deleted at any moment: describe it first.
    const std::string jobType = job->GetJobType();
    const uintptr_t address = Address(job);
    const std::string dump = job->DetailedLoggingEnabled ? "\n" + job->Dump("    ") : std::string();
    AddJob(job);
    LogTo(GetLogger(), kLogDebug,
          StringFormat("%s - queue <%s> Add job type <%s><0x%08" PRIxPTR ">. Total <%d> Exec <%d> Max <%d>",
                       caller.c_str(), QueueName.c_str(), jobType.c_str(), address, TotalJobs.load(),
                       ExecuterCount.load(), MaxNoOfExecuter.load()) +
              dump);
}

// Lowering the limit stops no executer here: each one checks for surplus after finishing a job.
// Raising it takes effect through the wake-up, as the observer then creates executers for waiting
// jobs. A refused value still gets the second log line: with 4 set, a request for 12 logs from 4
// to 12, actual 4.
void CMThreadedJobQ::SetMaxNoOfExecuter(int count, const std::string& reason) {
    static const char* const where = "CMThreadedJobQ::SetMaxNoOfExecuter";
    {
        std::lock_guard guard(m_jobListLock);
        const int old = MaxNoOfExecuter;
        // A queue without executers would keep its jobs for ever: below 1 is refused like above 10.
        if (count > kMaxExecuterLimit || count < 1)
            LogTo(GetLogger(), kLogDebug,
                  StringFormat(
                      "%s - queue <%s> request to change MaxNoOfExcuter from <%d> to <%d> for <%s> rejected",
                      where, QueueName.c_str(), old, count, reason.c_str()));
        else
            MaxNoOfExecuter = count;
        if (count != old)
            LogTo(
                GetLogger(), kLogDebug,
                StringFormat("%s - queue <%s> change MaxNoOfExecuter from <%d> to <%d> actual <%d> for <%s> ",
                             where, QueueName.c_str(), old, count, MaxNoOfExecuter.load(), reason.c_str()));
        m_observerWakePending = true;
    }
    m_observerWake.notify_all();
}

void CMThreadedJobQ::resume() {
    DispatchPaused = 0;
    WakeObserver();
}

int CMThreadedJobQ::GetActiveJobCount() {
    std::lock_guard guard(m_jobListLock);
    int active = 0;
    for (const auto& executer : ActiveCJobExecuterList)
        if (executer->GetJob2Do())
            ++active;
    return active;
}

int CMThreadedJobQ::GetWaitingJobCount() {
    std::lock_guard guard(m_jobListLock);
    return static_cast<int>(JobList.size());
}

bool CMThreadedJobQ::IsIdle() {
    std::lock_guard guard(m_jobListLock);
    return IsIdleLocked();
}

// The list and the executers are read under one hold of the lock, and a job moves from one to the
// other under that same lock, so a job on its way cannot be missed. An executer counts as busy
// until its job has been cleaned up.
bool CMThreadedJobQ::IsIdleLocked() const {
    if (!JobList.empty())
        return false;
    for (const auto& executer : ActiveCJobExecuterList)
        if (executer->GetJob2Do())
            return false;
    return true;
}

bool CMThreadedJobQ::WaitUntilIdle(std::chrono::milliseconds timeout, const std::function<bool()>& stop) {
    platform::Clock& clock = platform::GetClock();
    // A fixed end keeps early wake-ups from stretching the timeout. With 120 ms and a stop
    // condition the waits are at most about 50, 50 and 20 ms; with 0 ms the answer is the state at
    // the first look.
    const int64_t end = clock.MonotonicMs() + timeout.count();
    const auto idle = [this] { return IsIdleLocked(); };
    for (;;) {
        // Looked at without the list's lock: it may ask this queue or another for its counts.
        if (stop && stop())
            return IsIdle();
        std::unique_lock lock(m_jobListLock);
        if (idle())
            return true;
        const int64_t left = end - clock.MonotonicMs();
        if (left <= 0)
            return false;
        const std::chrono::milliseconds span(left);
        if (clock.WaitFor(m_stateChanged, lock, stop ? std::min(span, kStopLookSlice) : span, idle))
            return true;
    }
}

bool CMThreadedJobQ::WaitUntilIdle(const std::vector<CMThreadedJobQ*>& queues,
                                   std::chrono::milliseconds timeout, const std::function<bool()>& stop) {
    platform::Clock& clock = platform::GetClock();
    const int64_t end = clock.MonotonicMs() + timeout.count();
    // The queues are looked at one after another in the order given, so a queue belongs before
    // those its jobs add to: once it is seen idle, whatever its jobs added is already in the later
    // ones.
    const auto allIdle = [&queues] {
        return std::all_of(queues.begin(), queues.end(),
                           [](CMThreadedJobQ* queue) { return !queue || queue->IsIdle(); });
    };
    // A job of one queue may queue another on the next: the queues are waited for in turn until one
    // look finds them all idle.
    while (!allIdle()) {
        for (CMThreadedJobQ* queue : queues) {
            const int64_t left = end - clock.MonotonicMs();
            if (left <= 0 || (stop && stop()))
                return allIdle();
            if (queue && !queue->WaitUntilIdle(std::chrono::milliseconds(left), stop))
                return allIdle();
        }
    }
    return true;
}

// The executer emptied its slot under its own mutex and not under the list's lock, which is why
// the lock is taken here although nothing is changed.
void CMThreadedJobQ::JobEnded() {
    // Taken so that a waiter is either still before its look at the queue or already waiting.
    { std::lock_guard guard(m_jobListLock); }
    m_stateChanged.notify_all();
}

void CMThreadedJobQ::ReturnJobExecuter(CJobExecuter* executer) {
    {
        std::lock_guard guard(m_jobListLock);
        IdleExecuters.push_front(executer);
        m_observerWakePending = true;
    }
    m_observerWake.notify_all();
}

// Runs on the executer's own thread with its mutex released, since Execute locks it. Once Shutdown
// has cleared ObserverActive, no further job starts this way.
bool CMThreadedJobQ::HandNextJob(CJobExecuter* executer) {
    std::lock_guard guard(m_jobListLock);
    if (!ObserverActive || DispatchPaused == 1 || JobList.empty())
        return false;
    return AssignFrontJob(executer, "CMThreadedJobQ::HandNextJob");
}

bool CMThreadedJobQ::AssignFrontJob(CJobExecuter* executer, const char* where) {
    // The list must not be empty. The thread id and the log line come before the hand-over,
    // because the executer may run and delete the job as soon as it holds it.
    CJob* job = JobList.front();
    job->ExecuterThreadId = executer->GetThreadId();
    LogTo(GetLogger(), kLogDebug,
          StringFormat("%s - queue <%s> Assign job %s to thread %s and resume thread", where,
                       QueueName.c_str(), job->GetDescription().c_str(), executer->GetThreadName().c_str()));
    // Handed over under the list's lock, so the job is never neither waiting nor held.
    if (!executer->Execute(job))
        return false;
    JobList.pop_front();
    return true;
}

bool CMThreadedJobQ::RetireSurplusJobExecuter(CJobExecuter* executer) {
    std::lock_guard guard(m_jobListLock);
    if (ExecuterCount <= MaxNoOfExecuter)
        return false;
    // Counting down under the lock lets just the surplus go: with 3 executers and a limit of 1,
    // two leave and the third finds 1 <= 1 and stays. The object remains in ActiveCJobExecuterList
    // until Shutdown, since its destructor joins the very thread that is calling here.
    --ExecuterCount;
    IdleExecuters.remove(executer);
    LogTo(GetLogger(), kLogDebug,
          StringFormat("CMThreadedJobQ::RetireSurplusJobExecuter - queue <%s> JobExecuter <0x%08" PRIxPTR
                       "> leaves the pool, now <%d> of at most <%d>",
                       QueueName.c_str(), Address(executer), ExecuterCount.load(), MaxNoOfExecuter.load()));
    return true;
}

CJobExecuter* CMThreadedJobQ::getJobExecuter(std::unique_lock<std::mutex>&) {
    static const char* const where = "CMThreadedJobQ::getJobExecuter";
    if (!IdleExecuters.empty()) {
        CJobExecuter* executer = IdleExecuters.front();
        IdleExecuters.pop_front();
        LogTo(GetLogger(), kLogDebug,
              StringFormat("%s - queue <%s> returned existing JobExecuter <0x%08" PRIxPTR
                           "> using thread %s with MaxNoOfExecuter <%d>",
                           where, QueueName.c_str(), Address(executer), executer->GetThreadName().c_str(),
                           MaxNoOfExecuter.load()));
        return executer;
    }
    if (ExecuterCount < MaxNoOfExecuter) {
        // The constructor waits for the new thread to report its id while the list's lock is held.
        // That does not deadlock, as a new thread takes the queue's lock only after finishing a
        // job.
        auto executer = std::make_unique<CJobExecuter>(this);
        if (!executer->IsThreadRunning())
            return nullptr; // no thread could be made (logged); the observer backs off and retries
        CJobExecuter* made = executer.get();
        ActiveCJobExecuterList.push_back(std::move(executer));
        ++ExecuterCount;
        LogTo(GetLogger(), kLogDebug,
              StringFormat("%s - queue <%s> created new JobExecuter <0x%08" PRIxPTR
                           "> using thread %s with MaxNoOfExecuter <%d>",
                           where, QueueName.c_str(), Address(made), made->GetThreadName().c_str(),
                           MaxNoOfExecuter.load()));
        return made;
    }
    return nullptr;
}

void CMThreadedJobQ::JobObserverThreadFunction(CMThreadedJobQ* queue) {
    queue->ObserverLoop();
}

void CMThreadedJobQ::ObserverLoop() {
    static const char* const where = "CMThreadedJobQ::JobObserverThreadFunction";
    LogTo(GetLogger(), kLogDebug,
          StringFormat("%s - queue <%s> Called for CMThreadedJobQ <0x%08" PRIxPTR ">", where,
                       QueueName.c_str(), Address(this)));
    std::unique_lock lock(m_jobListLock);
    // The cycle and the back-off are upper bounds: an added job, a returned executer or a stop
    // wakes the observer at once, so a free executer never sits idle while a job waits.
    const auto woken = [this] { return !ObserverActive || m_observerWakePending; };
    while (ObserverActive) {
        platform::GetClock().WaitFor(m_observerWake, lock, kObserverCycle, woken);
        if (!ObserverActive)
            break;
        // Everything below is decided under the lock, so a wake-up from before this point is
        // already accounted for.
        m_observerWakePending = false;

        while (ObserverActive && DispatchPaused != 1 && !JobList.empty()) {
            CJobExecuter* executer = getJobExecuter(lock);
            if (!executer) {
                // No executer is free or could be made. The wait releases the list's lock, without
                // which a finishing executer could not return itself and end the wait early.
                m_observerWakePending = false;
                platform::GetClock().WaitFor(m_observerWake, lock, kNoExecuterBackOff, woken);
                break;
            }
            // A refusing executer is already off the idle list and returns itself after its
            // current job; the waiting job is still first, so the loop tries the next executer
            // with it.
            if (!AssignFrontJob(executer, where)) {
                LogTo(GetLogger(), kLogDebug,
                      StringFormat("%s - queue <%s> Assign job %s to thread %s failed.  thread in use", where,
                                   QueueName.c_str(), JobList.front()->GetDescription().c_str(),
                                   executer->GetThreadName().c_str()));
            }
        }

        if (!JobList.empty())
            continue;
        // Without waiting jobs there is nothing to retry, so this wait has no time limit. The flag
        // stays set when it ends, which lets the timed wait at the top of the loop pass at once.
        m_observerWake.wait(lock, [this] { return m_observerWakePending || !ObserverActive; });
    }
    LogTo(GetLogger(), kLogDebug,
          StringFormat("%s - queue <%s> Finish for CMThreadedJobQ <0x%08" PRIxPTR ">", where,
                       QueueName.c_str(), Address(this)));
}

CLog* CMThreadedJobQ::GetLogger() {
    return g_queueLogger.Get();
}

void CMThreadedJobQ::DeleteLogger() {
    g_queueLogger.Delete();
}
