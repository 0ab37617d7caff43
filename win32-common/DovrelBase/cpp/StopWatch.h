// Timing: a monotonic stopwatch and the process-wide "Timer" log lines.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

class CLog;

// Measures on the process's clock (platform::GetClock), so that tests can drive it.
class StopWatch {
public:
    StopWatch();
    virtual ~StopWatch();

    // Clears the readings and starts measuring now.
    void Start();
    // Whole milliseconds since Start (0 before it); the watch keeps running.
    int64_t GetElapsedMilliseconds();
    // Whole microseconds since Start, taking a new stop reading.
    int64_t GetElapsedMicroseconds();

private:
    int64_t m_startUs = 0;
    bool m_started = false;
};

// The process-wide "Timer" logger, made once on first use and kept for the process.
CLog& GetTimerLogger();

// "%-60s | %-72s | %012.6f | %9d": label, the item after its last "\" or "/", seconds, count.
void LogTimer(const std::string& label, const std::string& item, int count, StopWatch& watch);
// The same with the watch first.
void LogTimer(StopWatch& watch, const std::string& label, const std::string& item, int count);
// The same with a text in the last column.
void LogTimerText(const std::string& label, const std::string& item, const std::string& text,
                  StopWatch& watch);
// The same from a time already measured.
void LogTimerMilliseconds(const std::string& label, const std::string& item, uint32_t milliseconds,
                          int count);

// The Timer line texts themselves (what the functions above write).
std::string FormatTimerLine(const std::string& label, const std::string& item, int64_t microseconds,
                            int count);
std::string FormatTimerTextLine(const std::string& label, const std::string& item, int64_t microseconds,
                                const std::string& text);
