/*
 * Measures elapsed time on a replaceable monotonic clock and writes it as column-aligned lines to
 * one shared log. The calls that take a watch read it, format a line and pass it to a single
 * writer, which holds a mutex for the write. Logging does not stop or restart the watch, so
 * several lines can be timed from the same start.
 */
#include "DovrelBase/cpp/StopWatch.h"

#include "DovrelBase/cpp/Log.h"
#include "DovrelBase/cpp/StringFormat.h"

#include <algorithm>
#include <mutex>

#include "platform/core/Clock.h"

StopWatch::StopWatch() = default;

StopWatch::~StopWatch() = default;

void StopWatch::Start() {
    m_startUs = platform::GetClock().MonotonicUs();
    m_started = true;
}

int64_t StopWatch::GetElapsedMicroseconds() {
    // Without this check a watch never started would report the clock's own reading, as m_startUs
    // is 0.
    if (!m_started)
        return 0;
    // Never negative, also when a test changed the process's clock since the start.
    return std::max<int64_t>(0, platform::GetClock().MonotonicUs() - m_startUs);
}

int64_t StopWatch::GetElapsedMilliseconds() {
    return GetElapsedMicroseconds() / 1000;
}

namespace {

std::once_flag g_timerOnce;
CLog* g_timerLogger = nullptr; // kept for the whole process
std::mutex g_timerMutex;

std::string ItemName(const std::string& item) {
    // Cuts after whichever separator comes last: "a\b/c.txt" gives "c.txt", and an item ending in
    // a separator gives an empty name.
    size_t cut = item.find_last_of("\\/");
    return cut == std::string::npos ? item : item.substr(cut + 1);
}

double Seconds(int64_t microseconds) {
    return static_cast<double>(microseconds) / 1000000.0;
}

void WriteTimerLine(const std::string& line) {
    CLog& log = GetTimerLogger();
    std::lock_guard lock(g_timerMutex);
    log.LogMessage(kLogInfo, line);
}

} // namespace

CLog& GetTimerLogger() {
    std::call_once(g_timerOnce, [] { g_timerLogger = GetLogger("Timer"); });
    return *g_timerLogger;
}

std::string FormatTimerLine(const std::string& label, const std::string& item, int64_t microseconds,
                            int count) {
    // Seconds are padded with zeros to 12 characters: 1500000 microseconds print as 00001.500000.
    // The widths are minimums, so a longer label is kept whole and shifts the later columns.
    return StringFormat("%-60s | %-72s | %012.6f | %9d", label.c_str(), ItemName(item).c_str(),
                        Seconds(microseconds), count);
}

std::string FormatTimerTextLine(const std::string& label, const std::string& item, int64_t microseconds,
                                const std::string& text) {
    return StringFormat("%-60s | %-72s | %012.6f | %s", label.c_str(), ItemName(item).c_str(),
                        Seconds(microseconds), text.c_str());
}

void LogTimer(const std::string& label, const std::string& item, int count, StopWatch& watch) {
    WriteTimerLine(FormatTimerLine(label, item, watch.GetElapsedMicroseconds(), count));
}

void LogTimer(StopWatch& watch, const std::string& label, const std::string& item, int count) {
    LogTimer(label, item, count, watch);
}

void LogTimerText(const std::string& label, const std::string& item, const std::string& text,
                  StopWatch& watch) {
    WriteTimerLine(FormatTimerTextLine(label, item, watch.GetElapsedMicroseconds(), text));
}

void LogTimerMilliseconds(const std::string& label, const std::string& item, uint32_t milliseconds,
                          int count) {
    // Widened before multiplying, as a 32-bit product would wrap above 4294967 ms, about 71
    // minutes.
    WriteTimerLine(FormatTimerLine(label, item, static_cast<int64_t>(milliseconds) * 1000, count));
}
