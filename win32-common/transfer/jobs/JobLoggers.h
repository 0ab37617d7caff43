// The process-wide loggers of the job framework (category "ZantroConnectMgr"): made on first
// use, kept for the process, deleted by the application at exit.
#pragma once

#include <atomic>
#include <mutex>

#include "DovrelBase/cpp/Log.h"

class ProcessWideLogger {
public:
    CLog* Get() {
        CLog* log = m_log.load(std::memory_order_acquire);
        if (log)
            return log;
        std::lock_guard guard(m_mutex);
        log = m_log.load(std::memory_order_relaxed);
        if (!log) {
            log = GetLogger("ZantroConnectMgr");
            m_log.store(log, std::memory_order_release);
        }
        return log;
    }
    void Delete() {
        std::lock_guard guard(m_mutex);
        CLog::Delete(m_log.exchange(nullptr));
    }

private:
    std::mutex m_mutex;
    std::atomic<CLog*> m_log{nullptr};
};
