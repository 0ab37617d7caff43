// The persistent RUFT session's receiver of the RUFT manager's events. The manager's handler
// thread calls it for every event of the session's jobs; it keeps what the waiting transfers ask
// for (the session state, the latest statistics, what each launched job has reported) and the
// progress messages of the file in flight, which the waiting transfer sends to its windows from
// its own thread (the handler thread holds the manager's lock and must never wait for a window).
//
// One mutex guards everything the handler thread writes and the transfers read; the transfers
// wait on a condition (on the process clock, watching their cancel event) instead of polling.
// While a transfer waits for one file, events of any other file leave the state and statistics
// alone, so a late report of an earlier file cannot end the wait of the next one; once the file
// has ended, its outcome stays as it was until the transfer has read it.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "DovrelBase/cpp/StopWatch.h"
#include "platform/win/Window.h"
#include "ruft/XferParams.h"
#include "ruft/manager/Manager.h"
#include "ruft/manager/Stats.h"
#include "ruft/session/RuftFileStats.h"
#include "ruft/session/RuftJobStats.h"

class CLog;
class EventManagementBlock;
struct TarvoStatusContext;

enum class RuftSessionState : int {
    Initialized = 1,
    SessionStart = 2,
    FileStop = 3,
    FileError = 4,
    SessionStop = 5,
    SessionError = 6,
};

// "Initialized", ..., "SessionError"; "Undefined" for any other value.
const char* RuftSessionStateName(int state);
// The event's name ("F_EVENT_FILE_STOP", "Unknown Event Code <12>", "" for 0) in angle brackets,
// padded with blanks to 32 characters.
std::string RuftEventName(int event);

// How a wait of the RUFT layer ended.
enum class RuftWaitEnd { Done, TimedOut, Cancelled };

// True when the cancel event is given and signalled.
bool IsCancelSignalled(const EventManagementBlock* cancel);

class RuftCallback {
public:
    // What the callback learnt of one launched job.
    struct JobTrack {
        bool ready = false;  // tvcp reported its session
        bool ended = false;  // the session stopped or failed
        bool failed = false; // it failed
    };

    explicit RuftCallback(CLog* logger);
    ~RuftCallback();
    RuftCallback(const RuftCallback&) = delete;
    RuftCallback& operator=(const RuftCallback&) = delete;

    // One event of the manager, on its handler thread.
    void ReceiveCallback(int32_t event, const Tarvo::RuftManager::JobStats* jobStats,
                         const Tarvo::RuftManager::FileStats* fileStats);
    // Kilobytes per second of the current file since its start (0 right after the start).
    float GetTransferRateKBps(const Tarvo::RuftManager::FileStats* fileStats);

    std::string GetSessionStateName() const;
    RuftSessionState GetState() const;
    void SetState(RuftSessionState state);
    int GetLastEvent() const;
    int GetFilesDone() const;

    // Events of any job other than `jobId` (empty: of every job) leave the session state alone.
    void FocusJob(const std::string& jobId);
    // The file a transfer is about to wait for (a source and destination as added to the job),
    // with the status context that receives its progress messages (may be null).
    void ExpectFile(const std::string& jobId, const std::string& source, const std::string& destination,
                    TarvoStatusContext* context);
    // Forgets the file and its status context: no message reaches the context's windows after
    // this returns, so the caller may delete it.
    void EndFile();
    // Whether a file event of the expected file arrived since ExpectFile.
    bool FileEventSeen() const;
    // The process clock's time of the latest event the waits count (ExpectFile counts as one).
    int64_t LastEventMs() const;

    JobTrack GetJobTrack(const std::string& jobId) const;
    void ForgetJob(const std::string& jobId);

    // Copies of the latest snapshots, taken together (null when none arrived yet).
    void CopySnapshots(std::unique_ptr<RuftJobStats>& job, std::unique_ptr<RuftFileStats>& file) const;

    // Waits until the job has reported its session or has ended.
    RuftWaitEnd WaitForReady(const std::string& jobId, int64_t deadlineMs,
                             const EventManagementBlock* cancel);
    // Waits until the job has ended.
    RuftWaitEnd WaitForJobEnd(const std::string& jobId, int64_t deadlineMs,
                              const EventManagementBlock* cancel);
    // Waits until the expected file has ended or its job has ended, sending the file's progress
    // messages meanwhile.
    RuftWaitEnd WaitForFileEnd(int64_t deadlineMs, const EventManagementBlock* cancel);

    // The parameters of the job order that created the callback (not owned).
    const ::XferParams* TransferParameters = nullptr;

private:
    struct Expected {
        bool active = false;
        std::string jobId;
        std::string source;
        std::string destination;
        TarvoStatusContext* context = nullptr;
        bool eventSeen = false;
        bool ended = false;
    };
    // The messages of one progress or stop event, sent once the lock is released.
    struct Progress {
        bool send = false;
        bool stop = false;
        platform::HWND window = 0;
        platform::HWND window2 = 0;
        int jobIndex = 0;
        uint32_t word = 0;
        int64_t bytes = 0;
        int64_t size = 0;
        float rate = 0;
    };

    RuftWaitEnd Wait(const std::function<bool()>& done, int64_t deadlineMs,
                     const EventManagementBlock* cancel, bool sendProgress = false);
    bool IsOfExpectedFile(const Tarvo::RuftManager::JobStats& job,
                          const Tarvo::RuftManager::FileStats& file) const;
    float RateLocked(const Tarvo::RuftManager::FileStats* fileStats);
    Progress PrepareProgress(const Tarvo::RuftManager::FileStats& file, float rate, bool stop) const;
    void SendProgress(const Progress& progress) const;
    void LogLine(const std::string& text) const;

    CLog* m_logger; // not owned
    const int m_sequenceNumber;
    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    int m_filesDone = 0;
    RuftSessionState m_state = RuftSessionState::Initialized;
    std::unique_ptr<RuftJobStats> m_jobStats;
    std::unique_ptr<RuftFileStats> m_fileStats;
    bool m_busy = false;
    int m_lastEvent = -1;
    StopWatch m_stopWatch;
    std::string m_focusJob;
    Expected m_expected;
    int64_t m_lastEventMs = 0;
    std::map<std::string, JobTrack> m_jobs;
    std::vector<Progress> m_progress; // waiting to be sent by the transfer
};

// The callback functor handed to the manager: calls one RuftCallback's ReceiveCallback.
class RuftCallbackFunctor final : public Tarvo::RuftManager::Functor {
public:
    using Member = void (RuftCallback::*)(int32_t, const Tarvo::RuftManager::JobStats*,
                                          const Tarvo::RuftManager::FileStats*);
    explicit RuftCallbackFunctor(RuftCallback* object, Member member = &RuftCallback::ReceiveCallback)
        : m_object(object), m_member(member) {}

    std::unique_ptr<Functor> Clone() const override {
        return std::make_unique<RuftCallbackFunctor>(m_object, m_member);
    }
    void Invoke(int32_t event, const Tarvo::RuftManager::JobStats* jobStats,
                const Tarvo::RuftManager::FileStats* fileStats) override {
        (m_object->*m_member)(event, jobStats, fileStats);
    }
    bool Equals(const Functor& other) const override {
        const auto* same = dynamic_cast<const RuftCallbackFunctor*>(&other);
        return same && same->m_object == m_object && same->m_member == m_member;
    }

private:
    RuftCallback* m_object;
    Member m_member;
};
