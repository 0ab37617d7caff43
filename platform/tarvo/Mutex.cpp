#include "platform/tarvo/Mutex.h"

#include <cerrno>

namespace platform::tarvo {

int Mutex::as_mutex_lock() {
    // Only the owner itself can find its own id here, so the check cannot race with a change.
    if (m_owner.load() == std::this_thread::get_id())
        return EDEADLK;
    m_mutex.lock();
    m_owner.store(std::this_thread::get_id());
    return 0;
}

int Mutex::as_mutex_unlock() {
    if (m_owner.load() != std::this_thread::get_id())
        return EPERM;
    m_owner.store(std::thread::id());
    m_mutex.unlock();
    return 0;
}

} // namespace platform::tarvo
