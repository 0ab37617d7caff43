// A mutex that is not re-entrant: a second lock by the thread that holds it fails at once
// (instead of deadlocking), and an unlock by a thread that does not hold it fails too.
#pragma once

#include <atomic>
#include <mutex>
#include <thread>

namespace platform::tarvo {

class Mutex {
public:
    Mutex() = default;
    Mutex(const Mutex&) = delete;
    Mutex& operator=(const Mutex&) = delete;

    // 0 once held; otherwise the error number (EDEADLK when the caller holds it already).
    int as_mutex_lock();
    // 0 once released; otherwise the error number (EPERM when the caller does not hold it).
    int as_mutex_unlock();

private:
    std::mutex m_mutex;
    std::atomic<std::thread::id> m_owner{};
};

} // namespace platform::tarvo
