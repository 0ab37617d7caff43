/*
 * Advances a millisecond counter instead of waiting, and calls the hook on the sleeping thread.
 */
#include "tools/testsupport/HookClock.h"

namespace testsupport {

std::chrono::system_clock::time_point HookClock::Now() {
    return std::chrono::system_clock::time_point(std::chrono::milliseconds(m_ms));
}

void HookClock::Sleep(std::chrono::milliseconds span) {
    m_ms += span.count();
    if (m_hook && m_ms >= m_hookAt) {
        m_hook();
        m_hook = nullptr;
    }
}

bool HookClock::WaitFor(std::condition_variable&, std::unique_lock<std::mutex>&,
                        std::chrono::milliseconds span, const std::function<bool()>& done) {
    // The whole span passes even if done already holds, and the lock stays held.
    Sleep(span);
    return done();
}

} // namespace testsupport
