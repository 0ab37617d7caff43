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

private:
    platform::tarvo::Mutex& m_mutex;
    bool m_owns = false;
};

} // namespace Tarvo::RuftManager
