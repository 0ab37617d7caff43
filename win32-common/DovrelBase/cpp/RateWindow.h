// The rate of a transfer from its running byte count: bytes over the last second or more, or over
// the whole transfer while it is shorter than that.
#pragma once

#include <cstdint>
#include <deque>

// Measures on the process's clock (platform::GetClock), so that tests can drive it. Not locked:
// one thread feeds and reads it.
class RateWindow {
public:
    explicit RateWindow(int64_t windowMs = 1000);

    // Starts measuring now with `bytes` already counted.
    void Start(int64_t bytes = 0);
    // The running count now; starts the measuring when it has not started.
    void Record(int64_t bytes);
    bool IsStarted() const { return !m_samples.empty(); }

    // Bytes per second from the newest reading at least the window old (the start while the
    // transfer is younger) to the last reading; 0 while no time has passed.
    double BytesPerSecond() const;
    // Bytes per second over the whole transfer, from the start to now.
    double AverageBytesPerSecond(int64_t bytes) const;
    // Milliseconds since the start (0 before it).
    int64_t ElapsedMs() const;

private:
    struct Sample {
        int64_t us;
        int64_t bytes;
    };

    int64_t m_windowUs;
    Sample m_start{0, 0};
    std::deque<Sample> m_samples;
};
