// A re-entrant lock with a bounded wait: a thread that already owns it passes straight through,
// another thread waits at most about two seconds (on the replaceable clock) and then fails.
#pragma once

#include "platform/sync/TimedReentrantLock.h"

#include <cstdint>
#include <string>

class CLog;

// Result of an accessor that could not take its lock.
inline constexpr uint32_t kErrorLockFailed = 167;
// How long a thread waits for a lock held by another thread.
inline constexpr uint32_t kScopeLockWaitMs = 2000;
// Fault code raised when the lock's own wait machinery fails.
inline constexpr uint32_t kScopeLockFault = 0xC20A018E;

struct ScopeLock {
    // Number of extra attempts before waiting; every lock of the agent leaves it 0.
    uint32_t m_spinCount = 0;
    platform::TimedReentrantLock m_lock;

    // Thread id of the owner, 0 when free.
    uint32_t Owner() const { return m_lock.Owner(); }
    // Frees the lock held by the calling thread.
    static void Release(ScopeLock& lock);
};

// Takes a ScopeLock for the scope; nested guards on one thread release only at the outermost.
class ScopeLockGuard {
public:
    explicit ScopeLockGuard(ScopeLock& lock);
    ~ScopeLockGuard();
    ScopeLockGuard(const ScopeLockGuard&) = delete;
    ScopeLockGuard& operator=(const ScopeLockGuard&) = delete;

    // True when the calling thread holds the lock (taken here or already before).
    bool Succeeded() const { return m_succeeded; }
    bool TakenHere() const { return m_takenHere; }
    explicit operator bool() const { return m_succeeded; }

private:
    ScopeLock& m_lock;
    bool m_takenHere = false;
    bool m_succeeded = false;
};

// "<where> - Failed to acquire scope lock" at error level; without a logger through a temporary
// "SysUtil" logger.
void LogScopeLockFailure(CLog* logger, const std::string& where);
