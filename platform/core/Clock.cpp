/*
 * Keeps one process-wide pointer to the clock in force and implements the real and the test clock
 * behind it. Callers read, sleep and wait through what GetClock() returns, so swapping the pointer
 * changes all three together. The test clock derives its readings from one elapsed count in
 * microseconds. Scoped installers each put back the clock they found, so nested ones must end in
 * reverse order.
 */
#include "platform/core/Clock.h"

#include <atomic>
#include <thread>

namespace platform {

namespace {
RealClock g_realClock;
std::atomic<Clock*> g_clock{&g_realClock};
} // namespace

Clock& GetClock() {
    return *g_clock.load(std::memory_order_acquire);
}

void SetClock(Clock* clock) {
    g_clock.store(clock ? clock : &g_realClock, std::memory_order_release);
}

bool Clock::SleepUnless(std::chrono::milliseconds span, const std::function<bool()>& stop,
                        std::chrono::milliseconds slice) {
    // The deadline is fixed once, so a slice that oversleeps shortens the rest instead of
    // lengthening the total. With 120 ms and slices of 50, exact sleeps run 50, 50 and 20.
    const int64_t end = MonotonicMs() + span.count();
    for (;;) {
        // Asked before the time check, so a stop that already holds returns true even for a span
        // of 0.
        if (stop && stop())
            return true;
        const int64_t left = end - MonotonicMs();
        if (left <= 0)
            return false;
        Sleep(std::min<std::chrono::milliseconds>(slice, std::chrono::milliseconds(left)));
    }
}

int64_t RealClock::MonotonicMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

int64_t RealClock::MonotonicUs() {
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

std::chrono::system_clock::time_point RealClock::Now() {
    return std::chrono::system_clock::now();
}

void RealClock::Sleep(std::chrono::milliseconds span) {
    std::this_thread::sleep_for(span);
}

bool RealClock::WaitFor(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                        std::chrono::milliseconds span, const std::function<bool()>& done) {
    return cv.wait_for(lock, span, done);
}

TestClock::TestClock(double speed, std::chrono::system_clock::time_point wallStart)
    : m_speed(speed), m_realStart(std::chrono::steady_clock::now()), m_wallStart(wallStart) {}

int64_t TestClock::ElapsedUs() {
    std::lock_guard guard(m_mutex);
    int64_t elapsed = m_advancedUs;
    if (m_speed > 0) {
        const auto real = std::chrono::steady_clock::now() - m_realStart;
        // Only real time is scaled: at speed 60, 2 real seconds add 120,000,000 us, while advanced
        // time counts as given.
        elapsed += static_cast<int64_t>(std::chrono::duration<double, std::micro>(real).count() * m_speed);
    }
    return elapsed;
}

int64_t TestClock::MonotonicMs() {
    return 1'000'000 + ElapsedUs() / 1000;
}

int64_t TestClock::MonotonicUs() {
    return 1'000'000'000 + ElapsedUs();
}

std::chrono::system_clock::time_point TestClock::Now() {
    return m_wallStart + std::chrono::milliseconds(ElapsedUs() / 1000);
}

void TestClock::Advance(std::chrono::microseconds span) {
    std::lock_guard guard(m_mutex);
    m_advancedUs += span.count();
}

void TestClock::Sleep(std::chrono::milliseconds span) {
    if (m_speed > 0) {
        std::this_thread::sleep_for(std::chrono::duration<double, std::milli>(span.count() / m_speed));
    } else {
        Advance(span);
        std::this_thread::yield();
    }
}

bool TestClock::WaitFor(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                        std::chrono::milliseconds span, const std::function<bool()>& done) {
    if (done())
        return true;
    if (m_speed > 0) {
        return cv.wait_for(lock, std::chrono::duration<double, std::milli>(span.count() / m_speed), done);
    }
    // Time stands still: give other threads a brief real chance, then let the span pass at once.
    if (cv.wait_for(lock, std::chrono::milliseconds(1), done))
        return true;
    // The caller's `lock` is held here; Advance takes the clock's own mutex, a different one.
    // done() is asked again because a condition that reads this clock may hold only now.
    Advance(span);
    return done();
}

ScopedTestClock::ScopedTestClock(double speed) : m_clock(speed), m_previous(&GetClock()) {
    SetClock(&m_clock);
}

ScopedTestClock::~ScopedTestClock() {
    SetClock(m_previous);
}

} // namespace platform
