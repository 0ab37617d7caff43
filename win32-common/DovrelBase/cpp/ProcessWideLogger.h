// A logger of one category for the whole process: made on first use by whichever thread asks
// first, kept for the process, deleted by its owner at exit (Delete).
#pragma once

#include <atomic>
#include <mutex>

#include "DovrelBase/cpp/Log.h"

class ProcessWideLogger {
public:
    explicit constexpr ProcessWideLogger(const char* category) : m_category(category) {}
    ProcessWideLogger(const ProcessWideLogger&) = delete;
    ProcessWideLogger& operator=(const ProcessWideLogger&) = delete;

    CLog* Get() {
        CLog* log = m_log.load(std::memory_order_acquire);
        if (log)
            return log;
        std::lock_guard guard(m_mutex);
        log = m_log.load(std::memory_order_relaxed);
        if (!log) {
            log = GetLogger(m_category);
            m_log.store(log, std::memory_order_release);
        }
        return log;
    }
    void Delete() {
        std::lock_guard guard(m_mutex);
        CLog::Delete(m_log.exchange(nullptr));
    }

private:
    const char* m_category;
    std::mutex m_mutex;
    std::atomic<CLog*> m_log{nullptr};
};
