/*
 * Implements the shared record of one worker thread: its handles, id, type, name and queue. Create
 * starts the thread suspended and fills the record, the owner adds type and queue name, and a
 * resume call lets the thread run; afterwards WaitForThreadExit is polled. Apart from Create, the
 * methods here take m_lock first and give a fallback result if that fails. They read the members
 * directly instead of calling each other's getters, so none of them needs the lock twice.
 */
#include "DovrelBase/cpp/SysThread.h"

#include "DovrelBase/cpp/Log.h"
#include "DovrelBase/cpp/StringFormat.h"

#include <cinttypes>

ThreadManagementBlock::~ThreadManagementBlock() = default;

std::unique_ptr<ThreadManagementBlock> ThreadManagementBlock::Create(platform::ThreadProc procedure,
                                                                     const std::string& threadName,
                                                                     CLog* logger, const std::string& where,
                                                                     void* parameter) {
    auto thread = SysThread::BeginThread(platform::kCreateSuspended, logger, where, threadName,
                                         std::move(procedure), parameter);
    if (!thread)
        return nullptr;
    // The constructor is private, so std::make_unique could not call it. No lock is taken while
    // filling the block, because nobody else has a pointer to it yet.
    std::unique_ptr<ThreadManagementBlock> block(new ThreadManagementBlock);
    // Kept as a bare pointer for the methods that have no logger parameter, so the logger has to
    // outlive their use.
    block->m_logger = logger;
    block->m_creator = where;
    block->m_thread = thread;
    block->m_threadId = thread->Id();
    // A second handle to the same thread: m_handle serves the polling and can be dropped by
    // CloseHandle, while m_thread stays for resuming and for log lines.
    block->m_handle = thread;
    block->m_name = threadName;
    return block;
}

int32_t ThreadManagementBlock::ResumeThread(CLog* logger, const std::string& where, bool verbose) {
    ScopeLockGuard guard(m_lock);
    if (!guard) {
        LogScopeLockFailure(logger, "ThreadManagementBlock::ResumeThread");
        // The value is positive, unlike the -1 of a failed resume, so a caller has to compare with
        // kErrorLockFailed and not just test for a negative number.
        return static_cast<int32_t>(kErrorLockFailed);
    }
    return SysThread::ResumeThread(m_type, m_thread, logger, where, verbose);
}

int32_t ThreadManagementBlock::ResumeQueueThread(CLog* logger, const std::string& where) {
    ScopeLockGuard guard(m_lock);
    if (!guard) {
        LogScopeLockFailure(logger, "ThreadManagementBlock::ResumeQueueThread");
        return static_cast<int32_t>(kErrorLockFailed);
    }
    return SysThread::ResumeQueueThread(m_thread, logger, where, m_queueName, m_type);
}

// False can mean that the thread has ended, that CloseHandle has dropped the handle, or that the
// lock was not taken. In the last two cases exitCode is not written.
bool ThreadManagementBlock::WaitForThreadExit(CLog* logger, uint32_t& exitCode) {
    ScopeLockGuard guard(m_lock);
    if (!guard) {
        LogScopeLockFailure(logger, "ThreadManagementBlock::WaitForThreadExit");
        return false;
    }
    return SysThread::WaitForThreadExit(m_threadId, m_handle, logger, m_name, m_thread, exitCode);
}

void ThreadManagementBlock::SetThread(platform::ThreadHandle thread) {
    ScopeLockGuard guard(m_lock);
    if (!guard) {
        LogScopeLockFailure(m_logger, "ThreadManagementBlock::SetThread");
        return;
    }
    // Replaces m_thread alone. The id and m_handle keep their values, so WaitForThreadExit goes on
    // polling the handle stored by Create.
    m_thread = std::move(thread);
}

void ThreadManagementBlock::SetThreadId(uint32_t threadId) {
    ScopeLockGuard guard(m_lock);
    if (!guard) {
        LogScopeLockFailure(m_logger, "ThreadManagementBlock::SetThreadId");
        return;
    }
    m_threadId = threadId;
}

void ThreadManagementBlock::SetThreadType(const std::string& type) {
    ScopeLockGuard guard(m_lock);
    if (!guard) {
        LogScopeLockFailure(m_logger, "ThreadManagementBlock::SetThreadType");
        return;
    }
    m_type = type;
}

void ThreadManagementBlock::SetQueueName(const std::string& queueName) {
    ScopeLockGuard guard(m_lock);
    if (!guard) {
        LogScopeLockFailure(m_logger, "ThreadManagementBlock::SetQueueName");
        return;
    }
    m_queueName = queueName;
}

platform::ThreadHandle ThreadManagementBlock::GetThread() {
    ScopeLockGuard guard(m_lock);
    if (!guard) {
        LogScopeLockFailure(m_logger, "ThreadManagementBlock::GetThread");
        return nullptr;
    }
    // The copy is made while the guard still holds the lock. A null result can also mean that the
    // lock failed.
    return m_thread;
}

uint32_t ThreadManagementBlock::GetThreadId() {
    ScopeLockGuard guard(m_lock);
    if (!guard) {
        LogScopeLockFailure(m_logger, "ThreadManagementBlock::GetThreadId");
        return 0;
    }
    return m_threadId;
}

platform::ThreadHandle ThreadManagementBlock::GetHandle() {
    ScopeLockGuard guard(m_lock);
    if (!guard) {
        LogScopeLockFailure(m_logger, "ThreadManagementBlock::GetHandle");
        return nullptr;
    }
    return m_handle;
}

std::string ThreadManagementBlock::GetThreadType() {
    ScopeLockGuard guard(m_lock);
    if (!guard) {
        LogScopeLockFailure(m_logger, "ThreadManagementBlock::GetThreadType");
        return {};
    }
    // Returned by value because a setter may change the member once the lock is released. The name
    // and creator are written only in Create, which is why their getters can hand out references
    // without locking.
    return m_type;
}

std::string ThreadManagementBlock::GetQueueName() {
    ScopeLockGuard guard(m_lock);
    if (!guard) {
        LogScopeLockFailure(m_logger, "ThreadManagementBlock::GetQueueName");
        return {};
    }
    return m_queueName;
}

void ThreadManagementBlock::CloseHandle() {
    ScopeLockGuard guard(m_lock);
    if (!guard) {
        LogScopeLockFailure(m_logger, "ThreadManagementBlock::CloseHandle");
        return;
    }
    // ResumeThread still works after this, since it uses m_thread. A second call changes nothing.
    m_handle.reset();
}

std::string ThreadManagementBlock::Describe() {
    ScopeLockGuard guard(m_lock);
    if (!guard) {
        LogScopeLockFailure(m_logger, "ThreadManagementBlock::Describe");
        // Keeps the shape of the normal text, so a log line built around it still reads the same
        // way.
        return "<locked> id <locked>";
    }
    return StringFormat("<0x%08" PRIxPTR "> id <0x%08x>", reinterpret_cast<uintptr_t>(m_thread.get()),
                        m_threadId);
}
