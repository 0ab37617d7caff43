/*
 * Reports a failed lock or unlock of the wrapped mutex in the log instead of throwing, so the
 * scope's body runs either way.
 */
#include "ruft/manager/ScopedMutexLock.h"

#include "platform/tarvo/Log.h"

namespace Tarvo::RuftManager {

ScopedMutexLock::ScopedMutexLock(platform::tarvo::Mutex& mutex) : m_mutex(mutex) {
    const int error = m_mutex.as_mutex_lock();
    m_owns = error == 0;
    if (!m_owns)
        platform::tarvo::as_err("RUFT Utils: can't acquire mutex, error=%d", error);
}

ScopedMutexLock::~ScopedMutexLock() {
    // Unlocking here would release a hold that belongs to an outer scope.
    if (!m_owns) {
        platform::tarvo::as_err("RUFT Utils: can't release mutex (not owner)");
        return;
    }
    const int error = m_mutex.as_mutex_unlock();
    if (error != 0)
        platform::tarvo::as_err("RUFT Utils: can't release mutex, error=%d", error);
}

} // namespace Tarvo::RuftManager
