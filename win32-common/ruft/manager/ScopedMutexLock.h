// Holds one of the manager's mutexes for the length of a scope. The mutex is not re-entrant: a
// nested lock on the owning thread fails, is logged, and the nested work runs under the outer hold.
#pragma once

#include "platform/tarvo/Mutex.h"

namespace Tarvo::RuftManager {

class ScopedMutexLock {
public:
    explicit ScopedMutexLock(platform::tarvo::Mutex& mutex);
    ~ScopedMutexLock();
    ScopedMutexLock(const ScopedMutexLock&) = delete;
    ScopedMutexLock& operator=(const ScopedMutexLock&) = delete;

    bool Owns() const { return m_owns; }
    // Releases the mutex before the end of the scope (once).
    void Release();

private:
    platform::tarvo::Mutex& m_mutex;
    bool m_owns = false;
    bool m_released = false;
};

} // namespace Tarvo::RuftManager
