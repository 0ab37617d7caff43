// A counting semaphore with timed waits on the replaceable clock.
#pragma once

#include "platform/core/Win32Error.h"

#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace platform {

class Semaphore {
public:
    Semaphore(int32_t initialCount, int32_t maximumCount);
    Semaphore(const Semaphore&) = delete;
    Semaphore& operator=(const Semaphore&) = delete;

    // Adds `count`; fails (false, last error kErrorTooManyPosts) when that would pass the maximum.
    bool Release(int32_t count = 1, int32_t* previousCount = nullptr);
    // kWaitObject0 once a unit was taken, kWaitTimeout when the time-out passed first.
    uint32_t Wait(uint32_t timeoutMs);

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    int32_t m_count;
    const int32_t m_maximum;
};

inline constexpr uint32_t kErrorTooManyPosts = 298;

} // namespace platform
