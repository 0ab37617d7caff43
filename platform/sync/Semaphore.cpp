/*
 * Keeps a count between zero and a fixed maximum under the semaphore's own mutex; Release raises
 * it and wakes the waiters, and Wait takes one unit or times out.
 */
#include "platform/sync/Semaphore.h"

#include "platform/core/Clock.h"
#include "platform/core/Win32Error.h"

namespace platform {

// Out-of-range arguments are clamped, not refused: (5, 3) starts at 3 of 3, and (-1, 0) at 0 of 1.
Semaphore::Semaphore(int32_t initialCount, int32_t maximumCount)
    : m_count(initialCount < 0 ? 0 : initialCount), m_maximum(maximumCount < 1 ? 1 : maximumCount) {
    if (m_count > m_maximum)
        m_count = m_maximum;
}

bool Semaphore::Release(int32_t count, int32_t* previousCount) {
    if (count < 1) {
        SetLastError(kErrorInvalidParameter);
        return false;
    }
    {
        std::lock_guard guard(m_mutex);
        // Subtracting cannot overflow, whereas m_count + count could. Release is all or nothing:
        // adding 2 to a count of 2 with maximum 3 fails, and neither the count nor previousCount
        // changes.
        if (count > m_maximum - m_count) {
            SetLastError(kErrorTooManyPosts);
            return false;
        }
        if (previousCount)
            *previousCount = m_count;
        m_count += count;
    }
    // One call may add several units, so all waiters are woken and each tests the count again.
    m_changed.notify_all();
    return true;
}

uint32_t Semaphore::Wait(uint32_t timeoutMs) {
    std::unique_lock lock(m_mutex);
    auto available = [this] { return m_count > 0; };
    bool got = available();
    if (!got && timeoutMs != 0) {
        if (timeoutMs == kInfinite) {
            m_changed.wait(lock, available);
            got = true;
        } else {
            got = GetClock().WaitFor(m_changed, lock, std::chrono::milliseconds(timeoutMs), available);
        }
    }
    if (!got)
        return kWaitTimeout;
    // The lock has been held since the count was seen above zero, so it cannot go negative.
    --m_count;
    return kWaitObject0;
}

} // namespace platform
