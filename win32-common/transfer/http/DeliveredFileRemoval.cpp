/*
 * Deletes files on one background thread, in the order queued. Remove starts the thread on first
 * use and returns without waiting for the deletion; Drain blocks until the queue is empty and the
 * last deletion has ended.
 */
#include "transfer/http/DeliveredFileRemoval.h"

#include "DovrelBase/cpp/Log.h"
#include "DovrelBase/cpp/SysUtil.h"

DeliveredFileRemoval& DeliveredFileRemoval::Get() {
    static DeliveredFileRemoval removal;
    return removal;
}

DeliveredFileRemoval::~DeliveredFileRemoval() {
    Drain();
    if (m_thread.joinable()) {
        m_thread.request_stop();
        m_work.notify_one();
    }
}

void DeliveredFileRemoval::Remove(const std::string& where, const std::string& reason,
                                  const std::string& path, bool retry) {
    {
        std::lock_guard guard(m_lock);
        m_items.push_back(Item{where, reason, path, retry});
        if (!m_thread.joinable())
            m_thread = std::jthread([this](const std::stop_token& stop) { Run(stop); });
    }
    m_work.notify_one();
}

void DeliveredFileRemoval::Drain() {
    std::unique_lock lock(m_lock);
    // An item leaves the queue before its file is deleted, so an empty queue alone doesn't mean
    // done.
    m_drained.wait(lock, [this] { return m_items.empty() && !m_busy; });
}

void DeliveredFileRemoval::Run(const std::stop_token& stop) {
    // The sender's log, written from this thread.
    CLog* log = ::CreateLogger("ZantroConnect", GetLoggerName("ZantroConnect"), ParseLogLevel("INFO"));
    std::unique_lock lock(m_lock);
    while (true) {
        // A stop request ends this wait too, but queued items are still worked off before the loop
        // breaks.
        m_work.wait(lock, stop, [this] { return !m_items.empty(); });
        if (m_items.empty())
            break; // stopped, nothing left
        Item item = std::move(m_items.front());
        m_items.pop_front();
        m_busy = true;
        // Released during the deletion so that Remove can queue more meanwhile.
        lock.unlock();
        SysUtil::DeleteFile(log, item.where, item.reason, item.path, item.retry);
        lock.lock();
        m_busy = false;
        if (m_items.empty())
            m_drained.notify_all();
    }
    lock.unlock();
    CLog::Delete(log);
}
