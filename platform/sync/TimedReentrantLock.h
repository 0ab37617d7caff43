// A lock that its owning thread may take again without blocking, and that other threads wait
// for only up to a time limit (measured on the replaceable clock). It does not count nesting:
// the caller learns whether an acquisition took the lock and releases only then.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

namespace platform {

class TimedReentrantLock {
public:
    enum class Result { Taken, AlreadyOwned, TimedOut };

    TimedReentrantLock() = default;
    ~TimedReentrantLock();
    TimedReentrantLock(const TimedReentrantLock&) = delete;
    TimedReentrantLock& operator=(const TimedReentrantLock&) = delete;

    // Takes the lock for the calling thread, trying `spinCount` extra times before waiting and
    // waiting at most `limitMs` in total.
    Result Acquire(uint32_t limitMs, uint32_t spinCount = 0);
    // Frees the lock (call only after an acquisition that returned Taken).
    void Release();

    // Thread id of the owner, 0 when free.
    uint32_t Owner() const { return m_owner.load(); }
    // Number of threads waiting right now.
    int32_t Waiters() const { return m_waiters.load(); }

private:
    struct WaitRoom {
        std::mutex mutex;
        std::condition_variable released;
    };
    WaitRoom& Room();
    bool TryTake(uint32_t self);

    std::atomic<uint32_t> m_owner{0};
    std::atomic<int32_t> m_waiters{0};
    std::atomic<WaitRoom*> m_room{nullptr}; // made on first contention, freed with the lock
};

// The calling thread's id (cached per thread).
uint32_t ThisThreadId();

} // namespace platform
