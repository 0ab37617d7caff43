/*
 * Starts named threads, keeps their records in a list and joins them. A finished worker is joined
 * at the next start, the others when everything is stopped. One mutex guards the list and the done
 * flags.
 */
#include "control/halvyn/ScreenWorkers.h"

#include "DovrelBase/cpp/Log.h"
#include "DovrelBase/cpp/StringFormat.h"

#include "platform/com/ComTypes.h"

#include <exception>

ScreenWorkers::~ScreenWorkers() {
    JoinAll();
}

void ScreenWorkers::Start(const std::string& name, std::function<void(std::stop_token)> body) {
    std::lock_guard guard(m_mutex);
    ReapFinishedLocked();
    // A list node keeps its address while others come and go, so the thread may hold a reference
    // to its own.
    Worker& worker = m_workers.emplace_back();
    worker.name = name;
    platform::com::BeginBackgroundWork();
    worker.thread = std::jthread([this, &worker, body = std::move(body)](std::stop_token stop) {
        try {
            body(stop);
        } catch (const std::exception& e) {
            LogTo(m_logger, kLogError,
                  StringFormat("ScreenWorkers - Worker <%s> failed <%s>", worker.name.c_str(), e.what()));
        } catch (...) {
            LogTo(m_logger, kLogError,
                  StringFormat("ScreenWorkers - Worker <%s> failed", worker.name.c_str()));
        }
        {
            std::lock_guard done(m_mutex);
            worker.done = true;
        }
        platform::com::EndBackgroundWork();
    });
}

// Joining under the lock cannot deadlock: a worker uses the mutex for the last time when it sets
// its flag.
void ScreenWorkers::ReapFinishedLocked() {
    for (auto it = m_workers.begin(); it != m_workers.end();) {
        if (it->done) {
            it->thread.join();
            it = m_workers.erase(it);
        } else {
            ++it;
        }
    }
}

void ScreenWorkers::JoinAll() {
    // The joins run after the lock is released, since an ending worker needs the mutex to set its
    // flag.
    std::list<Worker> workers;
    {
        std::lock_guard guard(m_mutex);
        for (Worker& worker : m_workers)
            worker.thread.request_stop();
        workers.swap(m_workers);
    }
    // The workers' records move with the list nodes, so a worker that is still ending writes
    // into its own node.
    for (Worker& worker : workers) {
        if (worker.thread.joinable())
            worker.thread.join();
    }
}

int ScreenWorkers::Running() const {
    std::lock_guard guard(m_mutex);
    int running = 0;
    for (const Worker& worker : m_workers)
        running += worker.done ? 0 : 1;
    return running;
}
