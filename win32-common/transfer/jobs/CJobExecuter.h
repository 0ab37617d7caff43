// One worker thread of a job queue: runs the jobs its queue's observer hands it, one at a time,
// and parks on its own condition variable between jobs (so a hand-over is never lost).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

class CJob;
class CLog;
class CMThreadedJobQ;

class CJobExecuter {
public:
    // Starts the executer thread "<queue>:Executer" at once. A null queue starts nothing.
    explicit CJobExecuter(CMThreadedJobQ* queue);
    // Asks the thread to end, waits for it (a running job ends first) and releases it.
    // A job handed over but not started is run before the thread ends.
    virtual ~CJobExecuter();
    CJobExecuter(const CJobExecuter&) = delete;
    CJobExecuter& operator=(const CJobExecuter&) = delete;

    // Hands a job to the executer; false (and an error line) when it already holds one.
    bool Execute(CJob* job);
    // Asks the thread to end after its current job.
    void Stop();
    // Marks a finished job and deletes it (setting `job` to null) unless AutoDeleteFlag is 0.
    void JobCleanup(CJob*& job);
    // "<0x%08x> id <0x%08x>" of the thread and its id.
    std::string GetThreadName();
    // The queue's name, "-NULL-" without a queue.
    std::string GetQueueName();
    // "Queue::%s" of the queue's name.
    std::string GetQueueLabel();

    // Id of the executer thread (0 once it has ended).
    uint32_t GetThreadId() const { return m_threadId.load(); }
    // The job handed over and not yet finished, or null.
    CJob* GetJob2Do();
    // False once the thread has ended.
    bool IsThreadRunning() const { return m_threadRunning.load(); }

    // The process-wide logger of the executers (category "ZantroConnectMgr"), made on first use.
    static CLog* GetLogger();
    static void DeleteLogger();

    // The queue the executer serves; not owned.
    CMThreadedJobQ* const JobQueue;
    // 0 while running, -1 once the thread is asked to end.
    std::atomic<int> ExitRequest{0};

private:
    static void ThreadFunction(CJobExecuter* executer);
    void Run();
    void RunJob(CJob* job);
    void Join();

    std::mutex m_mutex;
    std::condition_variable m_wake;
    CJob* m_pJob2Do = nullptr; // guarded by m_mutex
    std::thread m_thread;
    std::atomic<uint32_t> m_threadId{0};
    std::atomic<bool> m_threadRunning{false};
};
