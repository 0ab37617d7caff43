// The worker threads of the control's screens. The control owns them, not the screens: a worker
// shares ownership of the state it writes with its screen, gets a stop token, and is stopped
// and joined when the control goes, so no worker outlives the control or writes into a screen
// that has been deleted.
#pragma once

#include <functional>
#include <list>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>

class CLog;

class ScreenWorkers {
public:
    explicit ScreenWorkers(CLog* logger) : m_logger(logger) {}
    // Stops and joins every worker.
    ~ScreenWorkers();
    ScreenWorkers(const ScreenWorkers&) = delete;
    ScreenWorkers& operator=(const ScreenWorkers&) = delete;

    // Starts a worker; an exception that escapes `body` is logged and ends the worker.
    void Start(const std::string& name, std::function<void(std::stop_token)> body);
    // Stops and waits for every worker.
    void JoinAll();
    // Workers started and not yet ended.
    int Running() const;

private:
    struct Worker {
        std::string name;
        std::jthread thread;
        bool done = false;
    };
    void ReapFinishedLocked();

    CLog* m_logger;
    mutable std::mutex m_mutex;
    std::list<Worker> m_workers;
};
