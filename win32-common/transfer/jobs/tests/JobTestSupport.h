// Jobs and waits shared by the job framework's tests.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "transfer/jobs/CActionEvent.h"
#include "transfer/jobs/CJob.h"
#include "transfer/jobs/CMThreadedJobQ.h"
#include "transfer/jobs/TransferJobOwner.h"

// A job that runs the given body and counts its own destruction.
class FunctionJob : public CJob {
public:
    explicit FunctionJob(std::function<void()> body, std::atomic<int>* destroyed = nullptr)
        : m_body(std::move(body)), m_destroyed(destroyed) {}
    ~FunctionJob() override {
        if (m_destroyed)
            ++*m_destroyed;
    }
    void Execute() override {
        if (m_body)
            m_body();
    }
    std::string GetJobType() override { return "FunctionJob"; }
    std::string GetLogCategory() override { return "JobTest"; }

private:
    std::function<void()> m_body;
    std::atomic<int>* m_destroyed;
};

// A gate that holds jobs until it is opened.
class Gate {
public:
    void Wait() {
        std::unique_lock lock(m_mutex);
        ++m_waiting;
        m_changed.notify_all();
        m_changed.wait(lock, [this] { return m_open; });
        --m_waiting;
    }
    void Open() {
        {
            std::lock_guard guard(m_mutex);
            m_open = true;
        }
        m_changed.notify_all();
    }
    // Waits (up to a generous real-time bound) until `count` jobs stand at the gate.
    bool WaitForWaiting(int count) {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, std::chrono::seconds(60), [&] { return m_waiting >= count; });
    }
    int Waiting() {
        std::lock_guard guard(m_mutex);
        return m_waiting;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_open = false;
    int m_waiting = 0;
};

// Polls a condition until it holds; the bound only keeps a broken build from hanging.
inline bool Eventually(const std::function<bool()>& condition) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// An owner of jobs that records the statistics steps its jobs log; it owns its "PostProcessing"
// queue and its post-processing templates.
class RecordingJobOwner : public TransferJobOwner {
public:
    RecordingJobOwner() { PostProcessingCActionEventVector = new std::vector<CActionEvent*>(); }
    ~RecordingJobOwner() override {
        delete PostProcessingCMThreadedJobQ;
        if (PostProcessingCActionEventVector) {
            for (auto it = PostProcessingCActionEventVector->rbegin();
                 it != PostProcessingCActionEventVector->rend(); ++it)
                delete *it;
            delete PostProcessingCActionEventVector;
        }
    }
    void SetRunning(const std::string&) { IsRunning = false; }
    void LogPassStatistics(const std::string& step, int pass) override {
        PassSteps.push_back(step);
        LastPass = pass;
    }

    std::vector<std::string> PassSteps;
    int LastPass = -1;
};
