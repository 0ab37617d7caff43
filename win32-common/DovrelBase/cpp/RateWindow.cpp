/*
 * Keeps a queue of timed byte counts and divides the bytes between its two ends by the time
 * between them. Recording trims the front, so the queue spans about one window, while the start
 * reading is kept apart for the average over the whole transfer.
 */
#include "DovrelBase/cpp/RateWindow.h"

#include "platform/core/Clock.h"

namespace {

double PerSecond(int64_t bytes, int64_t us) {
    return us > 0 ? static_cast<double>(bytes) * 1000000.0 / static_cast<double>(us) : 0.0;
}

} // namespace

RateWindow::RateWindow(int64_t windowMs) : m_windowUs(windowMs * 1000) {}

void RateWindow::Start(int64_t bytes) {
    m_samples.clear();
    m_start = {platform::GetClock().MonotonicUs(), bytes};
    m_samples.push_back(m_start);
}

void RateWindow::Record(int64_t bytes) {
    if (m_samples.empty()) {
        Start(bytes);
        return;
    }
    const int64_t now = platform::GetClock().MonotonicUs();
    // With a 1000 ms window and readings at 0, 400, 1100 and 1500 ms, the last one drops the
    // reading at 0: the one at 400 is then 1100 ms old and becomes the base.
    m_samples.push_back({now, bytes});
    // Keep the newest reading that is at least the window old as the base, nothing older.
    while (m_samples.size() > 2 && now - m_samples[1].us >= m_windowUs)
        m_samples.pop_front();
}

double RateWindow::BytesPerSecond() const {
    if (m_samples.size() < 2)
        return 0.0;
    const Sample& base = m_samples.front();
    const Sample& last = m_samples.back();
    return PerSecond(last.bytes - base.bytes, last.us - base.us);
}

double RateWindow::AverageBytesPerSecond(int64_t bytes) const {
    if (m_samples.empty())
        return 0.0;
    return PerSecond(bytes - m_start.bytes, platform::GetClock().MonotonicUs() - m_start.us);
}

int64_t RateWindow::ElapsedMs() const {
    return m_samples.empty() ? 0 : (platform::GetClock().MonotonicUs() - m_start.us) / 1000;
}
