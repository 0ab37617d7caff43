// A clock for tests whose time moves only through sleeps and waits, and which runs a hook once its
// time reaches a chosen point: a file appears or is released while the code under test waits to
// try again, at exactly the time the test names, however busy the machine is.
#pragma once

#include "platform/core/Clock.h"

#include <cstdint>
#include <functional>

namespace testsupport {

class HookClock : public platform::Clock {
public:
    int64_t MonotonicMs() override { return m_ms; }
    std::chrono::system_clock::time_point Now() override;
    void Sleep(std::chrono::milliseconds span) override;
    bool WaitFor(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                 std::chrono::milliseconds span, const std::function<bool()>& done) override;

    int64_t m_ms = 0;
    int64_t m_hookAt = 0;
    std::function<void()> m_hook; // run once, by the sleep that reaches m_hookAt
};

} // namespace testsupport
