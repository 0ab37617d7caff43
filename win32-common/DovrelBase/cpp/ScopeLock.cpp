/*
 * Takes a timed re-entrant lock for a scope and remembers whether this guard was the one that took
 * it. Only that guard frees it, so a nested guard on the same thread succeeds but leaves the lock
 * to the outer one.
 */
#include "DovrelBase/cpp/ScopeLock.h"

#include "DovrelBase/cpp/Log.h"
#include "DovrelBase/cpp/SysUtil.h"

#include <memory>

void ScopeLock::Release(ScopeLock& lock) {
    lock.m_lock.Release();
}

ScopeLockGuard::ScopeLockGuard(ScopeLock& lock) : m_lock(lock) {
    switch (m_lock.m_lock.Acquire(kScopeLockWaitMs, m_lock.m_spinCount)) {
    case platform::TimedReentrantLock::Result::Taken:
        m_takenHere = true;
        m_succeeded = true;
        break;
    case platform::TimedReentrantLock::Result::AlreadyOwned:
        m_succeeded = true;
        break;
    // Both flags stay false, so the destructor leaves the other thread's lock alone.
    case platform::TimedReentrantLock::Result::TimedOut:
        break;
    }
}

ScopeLockGuard::~ScopeLockGuard() {
    if (m_takenHere)
        ScopeLock::Release(m_lock);
}

void LogScopeLockFailure(CLog* logger, const std::string& where) {
    const std::string message = where + " - Failed to acquire scope lock";
    if (logger) {
        logger->LogMessage(kLogError, message);
        return;
    }
    std::unique_ptr<CLog, void (*)(CLog*)> temporary(SysUtil::GetSysUtilLogger(), &CLog::Delete);
    LogTo(temporary.get(), kLogError, message);
}
