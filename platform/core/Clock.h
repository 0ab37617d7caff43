// The one source of time for the whole system: monotonic milliseconds, wall time and sleeping.
// Tests replace it so that waits of seconds or minutes cost no real time.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>

namespace platform {

class Clock {
public:
    virtual ~Clock() = default;

    // Milliseconds since an arbitrary start; never goes backwards.
    virtual int64_t MonotonicMs() = 0;
    // The same in microseconds, for measuring short spans (by default the milliseconds' worth).
    virtual int64_t MonotonicUs() { return MonotonicMs() * 1000; }
    // Wall-clock time (for log stamps and expiry dates).
    virtual std::chrono::system_clock::time_point Now() = 0;
    // Blocks the calling thread for the given span of this clock's time.
    virtual void Sleep(std::chrono::milliseconds span) = 0;
    // Waits on `cv` (with `lock` held) until `done()` or until `span` of this clock's time passed.
    // Returns done().
    virtual bool WaitFor(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                         std::chrono::milliseconds span, const std::function<bool()>& done) = 0;

    // Sleeps in short slices and returns early (true) as soon as `stop()` holds.
    bool SleepUnless(std::chrono::milliseconds span, const std::function<bool()>& stop,
                     std::chrono::milliseconds slice = std::chrono::milliseconds(50));
};

// The clock in force for the process (the real one unless a test installed another).
Clock& GetClock();
// Installs `clock` for the whole process; nullptr restores the real clock. Not owned.
void SetClock(Clock* clock);

class RealClock final : public Clock {
public:
    int64_t MonotonicMs() override;
    int64_t MonotonicUs() override;
    std::chrono::system_clock::time_point Now() override;
    void Sleep(std::chrono::milliseconds span) override;
    bool WaitFor(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                 std::chrono::milliseconds span, const std::function<bool()>& done) override;
};

// A clock for tests. With speed 0 time stands still except through Advance() and Sleep(), which
// moves it forward at once; with speed N > 0 it also runs N times faster than real time, so a
// 2-minute wait takes 120/N real seconds.
class TestClock final : public Clock {
public:
    explicit TestClock(double speed = 0.0,
                       std::chrono::system_clock::time_point wallStart = std::chrono::system_clock::now());

    int64_t MonotonicMs() override;
    int64_t MonotonicUs() override;
    std::chrono::system_clock::time_point Now() override;
    void Sleep(std::chrono::milliseconds span) override;
    bool WaitFor(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                 std::chrono::milliseconds span, const std::function<bool()>& done) override;

    // Moves the clock forward (milliseconds convert to it).
    void Advance(std::chrono::microseconds span);

private:
    int64_t ElapsedUs();

    double m_speed;
    std::chrono::steady_clock::time_point m_realStart;
    std::chrono::system_clock::time_point m_wallStart;
    std::mutex m_mutex;
    int64_t m_advancedUs = 0;
};

// Installs a TestClock for the lifetime of the object (RAII), restoring the previous clock after.
class ScopedTestClock {
public:
    explicit ScopedTestClock(double speed = 0.0);
    ~ScopedTestClock();
    ScopedTestClock(const ScopedTestClock&) = delete;
    ScopedTestClock& operator=(const ScopedTestClock&) = delete;

    TestClock& clock() { return m_clock; }

private:
    TestClock m_clock;
    Clock* m_previous;
};

} // namespace platform
