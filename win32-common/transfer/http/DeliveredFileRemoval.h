// The removal of an upload's delivered block files (and their compressed copies) off the sender's
// thread: deleting a 10 MB file costs the sender a millisecond or more that the next block's
// request would otherwise wait for. The files go in the order handed over, each as the sender
// deleted it before (logged, retried when asked); Drain waits until every file handed over is
// gone, so a run that has ended leaves none of them behind.
#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

class CLog;

class DeliveredFileRemoval {
public:
    // The process's one removal; its thread starts with the first file handed over.
    static DeliveredFileRemoval& Get();

    DeliveredFileRemoval() = default;
    // Removes what is still queued, then ends its thread.
    ~DeliveredFileRemoval();
    DeliveredFileRemoval(const DeliveredFileRemoval&) = delete;
    DeliveredFileRemoval& operator=(const DeliveredFileRemoval&) = delete;

    // Queues the file for removal; `reason` and `where` are logged with it, `retry` as
    // SysUtil::DeleteFile takes it.
    void Remove(const std::string& where, const std::string& reason, const std::string& path, bool retry);
    // Returns once every file handed over before the call has been removed (or its removal failed,
    // logged).
    void Drain();

private:
    struct Item {
        std::string where;
        std::string reason;
        std::string path;
        bool retry = false;
    };

    void Run(const std::stop_token& stop);

    std::mutex m_lock;
    std::condition_variable_any m_work; // an item queued, or the end
    std::condition_variable m_drained;  // the queue emptied and nothing in hand
    std::deque<Item> m_items;
    bool m_busy = false;
    std::jthread m_thread; // last: stopped and joined before the queue goes
};
