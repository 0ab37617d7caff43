/*
 * Hands out a fixed number of permits as move-only objects that give themselves back. Acquire
 * counts the permit under the lock and returns a Permit pointing at the semaphore; its release
 * leads to Give, which lowers the count and wakes one waiter. The semaphore must outlive its
 * permits, which hold a plain pointer to it.
 */
#include "transfer/jobs/CancellableSemaphore.h"

#include "platform/core/Clock.h"

#include <algorithm>
#include <chrono>
#include <utility>

namespace {

// How often a waiter looks at its stop (a cancel event tells nobody).
constexpr auto kStopLookSlice = std::chrono::milliseconds(50);

} // namespace

CancellableSemaphore::Permit& CancellableSemaphore::Permit::operator=(Permit&& other) noexcept {
    if (this != &other) {
        Release();
        m_semaphore = std::exchange(other.m_semaphore, nullptr);
    }
    return *this;
}

void CancellableSemaphore::Permit::Release() {
    if (m_semaphore)
        std::exchange(m_semaphore, nullptr)->Give();
}

CancellableSemaphore::CancellableSemaphore(int permits) : m_permits(std::max(permits, 1)) {}

CancellableSemaphore::Permit CancellableSemaphore::Acquire(const std::function<bool()>& stopped) {
    std::unique_lock lock(m_lock);
    ++m_waiting;
    const auto free = [this] { return m_held < m_permits; };
    while (!free() && !stopped())
        platform::GetClock().WaitFor(m_changed, lock, kStopLookSlice, free);
    --m_waiting;
    // Only whether a permit is free now counts, not why the loop ended: one given back just as the
    // stop holds is still taken.
    if (!free())
        return Permit();
    ++m_held;
    return Permit(this);
}

int CancellableSemaphore::Held() const {
    std::lock_guard guard(m_lock);
    return m_held;
}

int CancellableSemaphore::Waiting() const {
    std::lock_guard guard(m_lock);
    return m_waiting;
}

void CancellableSemaphore::Give() {
    {
        std::lock_guard guard(m_lock);
        --m_held;
    }
    m_changed.notify_one();
}
