// A named queue of jobs with its own pool of executer threads. Producers add jobs from any
// thread; the observer thread "<name>:Observer" hands the waiting job of highest priority (first
// in, first out among equals) to an idle executer every 250 ms, creating executers up to the
// queue's maximum and waiting 2500 ms when none is free. All waits run on platform::GetClock().
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class CJob;
class CJobExecuter;
class CLog;

class CMThreadedJobQ {
public:
    // The most executers a queue may have.
    static constexpr int kMaxExecuterLimit = 10;

    // Starts the observer thread.
    explicit CMThreadedJobQ(const std::string& name);
    // Shuts the queue down (see Shutdown).
    virtual ~CMThreadedJobQ();
    // Stops the observer, waits for every running job, then deletes the jobs still waiting
    // (whatever their AutoDeleteFlag). The queue object stays usable for reading its counts, and a
    // job added afterwards waits, never run, until the queue is deleted. Calling it again does no
    // more than delete such jobs.
    void Shutdown();
    CMThreadedJobQ(const CMThreadedJobQ&) = delete;
    CMThreadedJobQ& operator=(const CMThreadedJobQ&) = delete;

    // Queues a job (not null); the queue owns it until it is handed to an executer.
    void AddJob(CJob* job);
    // AddJob and a debug line naming the caller (with the job's dump when its
    // DetailedLoggingEnabled is set).
    void AddJobAndLog(CJob* job, const std::string& caller);
    // Sets the executer limit: 1 to 10 are accepted; other values are refused, logged, and the
    // previous limit stays.
    void SetMaxNoOfExecuter(int count, const std::string& reason);
    // Clears DispatchPaused and wakes the observer.
    void resume();
    // Number of executers holding a job.
    int GetActiveJobCount();
    // Number of jobs waiting to be handed out.
    int GetWaitingJobCount();
    // No job waiting and none held by an executer, read at one instant (two separate counts can
    // miss a job that moves from the list to an executer in between).
    bool IsIdle();
    // Waits until the queue is idle (true), `stop()` holds or `timeout` of the process's clock has
    // passed (false unless idle then). The end of a job wakes the waiter at once; `stop`, for what
    // nobody announces to the queue (a cancel event), is looked at between short waits.
    bool WaitUntilIdle(std::chrono::milliseconds timeout, const std::function<bool()>& stop = {});
    // The same for several queues (null ones count as idle): true once all are idle at one look.
    static bool WaitUntilIdle(const std::vector<CMThreadedJobQ*>& queues, std::chrono::milliseconds timeout,
                              const std::function<bool()>& stop = {});
    const std::string& GetQueueName() const { return QueueName; }

    // Used by an executer that has just let go of its job: wakes the waiters of WaitUntilIdle.
    void JobEnded();
    // Used by the executers: puts an executer on the idle list and wakes the observer.
    void ReturnJobExecuter(CJobExecuter* executer);
    // Used by an executer that has just finished a job: hands it the next waiting job at once, as
    // the observer would, without the round trip through the observer's thread. False when no job
    // is handed out now (none waits, dispatching is paused, or the queue is shutting down).
    bool HandNextJob(CJobExecuter* executer);
    // Used by an executer after a job: when the pool is larger than the maximum, takes the
    // executer out of the pool (it then ends) and returns true.
    bool RetireSurplusJobExecuter(CJobExecuter* executer);

    // The process-wide logger of the queues (category "ZantroConnectMgr"), made on first use.
    static CLog* GetLogger();
    static void DeleteLogger();

    // Number of jobs ever added.
    std::atomic<int> TotalJobs{0};
    // 1: the observer hands out no jobs (set directly by the upload run, cleared by resume).
    std::atomic<int> DispatchPaused{0};
    // Maximum number of executers (1 on a new queue).
    std::atomic<int> MaxNoOfExecuter{1};
    // Executers made and not retired.
    std::atomic<int> ExecuterCount{0};
    // The observer keeps running while true.
    std::atomic<bool> ObserverActive{true};

private:
    void Initialize(const std::string& name);
    static void JobObserverThreadFunction(CMThreadedJobQ* queue);
    void ObserverLoop();
    CJobExecuter* getJobExecuter(std::unique_lock<std::mutex>& lock);
    // Hands the first waiting job to `executer` and takes it off the list; the list's lock is held.
    // False when the executer is busy (the job stays first).
    bool AssignFrontJob(CJobExecuter* executer, const char* where);
    void WakeObserver();
    // IsIdle with the list's lock held.
    bool IsIdleLocked() const;

    const std::string QueueName;
    std::mutex m_jobListLock; // guards JobList, IdleExecuters, the executer lists
    std::condition_variable m_observerWake;
    bool m_observerWakePending = false; // guarded by m_jobListLock
    // Notified when a job has ended or waiting jobs were dropped (the list's lock taken after the
    // change, so that no waiter misses it).
    std::condition_variable m_stateChanged;
    std::list<CJob*> JobList; // waiting jobs, head first; owned
    std::list<CJobExecuter*> IdleExecuters;
    std::vector<std::unique_ptr<CJobExecuter>> ActiveCJobExecuterList; // every executer; owned
    std::thread ObserverThread;
};
