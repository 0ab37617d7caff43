// Worker threads: started suspended, registered in a ThreadManagementBlock, then resumed; the
// owner polls for their end.
#pragma once

#include "DovrelBase/cpp/ScopeLock.h"
#include "platform/sync/Thread.h"

#include <cstdint>
#include <memory>
#include <string>

class CLog;

class SysThread {
public:
    // Starts a thread running procedure(parameter); createFlags may hold platform::kCreateSuspended.
    // Null with a logged line when no thread could be made.
    static platform::ThreadHandle BeginThread(uint32_t createFlags, CLog* logger, const std::string& where,
                                              const std::string& threadName, platform::ThreadProc procedure,
                                              void* parameter);
    // Resumes the thread; returns the previous suspend count or -1.
    static int32_t ResumeThread(const std::string& type, const platform::ThreadHandle& thread, CLog* logger,
                                const std::string& where, bool verbose);
    static int32_t ResumeQueueThread(const platform::ThreadHandle& thread, CLog* logger,
                                     const std::string& where, const std::string& queueName,
                                     const std::string& type);
    // Suspends the calling thread, which must be `thread`; returns the previous count or -1.
    static int32_t SuspendQueueThread(const platform::ThreadHandle& thread, CLog* logger,
                                      const std::string& where, const std::string& queueName,
                                      const std::string& type);
    // Does not wait: true while the thread still runs, false once it has ended (exitCode set) or
    // when its state cannot be read.
    static bool WaitForThreadExit(uint32_t threadId, const platform::ThreadHandle& handle, CLog* logger,
                                  const std::string& threadName, const platform::ThreadHandle& thread,
                                  uint32_t& exitCode);
};

class ThreadManagementBlock {
public:
    virtual ~ThreadManagementBlock();
    ThreadManagementBlock(const ThreadManagementBlock&) = delete;
    ThreadManagementBlock& operator=(const ThreadManagementBlock&) = delete;

    // Starts the thread suspended and describes it; null (logged) when no thread could be made.
    static std::unique_ptr<ThreadManagementBlock> Create(platform::ThreadProc procedure,
                                                         const std::string& threadName, CLog* logger,
                                                         const std::string& where, void* parameter);

    // Each returns kErrorLockFailed (167) when the block's lock cannot be taken.
    int32_t ResumeThread(CLog* logger, const std::string& where, bool verbose);
    int32_t ResumeQueueThread(CLog* logger, const std::string& where);
    // False when the lock cannot be taken.
    bool WaitForThreadExit(CLog* logger, uint32_t& exitCode);

    void SetThread(platform::ThreadHandle thread);
    void SetThreadId(uint32_t threadId);
    void SetThreadType(const std::string& type);
    void SetQueueName(const std::string& queueName);

    platform::ThreadHandle GetThread();
    uint32_t GetThreadId();
    platform::ThreadHandle GetHandle();
    std::string GetThreadType();
    std::string GetQueueName();
    const std::string& GetThreadName() const { return m_name; }
    const std::string& GetCreator() const { return m_creator; }
    // Drops the block's own handle to the thread (the thread itself runs on).
    void CloseHandle();

    // "<0x...> id <0x...>" of the thread object and its id.
    std::string Describe();

    ScopeLock m_lock;

private:
    ThreadManagementBlock() = default;

    CLog* m_logger = nullptr; // the creator's, not owned
    std::string m_creator;
    platform::ThreadHandle m_thread;
    uint32_t m_threadId = 0;
    platform::ThreadHandle m_handle;
    std::string m_type;
    std::string m_name;
    std::string m_queueName;
};
