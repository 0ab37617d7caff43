// One transfer of the RUFT manager: one tvcp process, the management connection it opens back,
// the session as tvcp describes it, the job's state, its statistics and its own callbacks.
// Every operation runs under the manager's job-table mutex.
#pragma once

#include "platform/tarvo/System.h"
#include "ruft/XferParams.h"
#include "ruft/manager/Location.h"
#include "ruft/manager/Manager.h"
#include "ruft/manager/Stats.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace platform {
class Process;
}

namespace Tarvo::RuftManager {

struct MgmtArgs;

enum SessionState : int32_t {
    kIdle = 0,
    kConnecting = 1,
    kAuthenticating = 2,
    kStarting = 3,
    kTransferring = 4,
    kFailed = 5,
    kFinished = 6,
};
// "Idle", "Connecting", ..., "Unknown" for any other value.
const char* SessionStateName(int32_t state);

// The session as tvcp reports it (SESSION and NOTIFICATION).
struct SessionInfo {
    uint32_t session_id = 0;
    std::string user_string;
    std::string user;
    std::string host;
    uint64_t target_rate = 0;
    uint64_t min_rate = 0;
    uint64_t rate_cap = 0;
    // 1 send, 2 receive.
    int32_t direction = 1;
    std::string encryption;
    std::string policy;
    std::string priority;
    bool remote = false;
    uint16_t port = 0;
    uint64_t measured_bandwidth = 0;
    std::string cookie;
    int32_t version = 2;
    std::string token;
    std::string source;
    std::string destination;
    uint64_t pre_transfer_bytes = 0;
    uint64_t pre_transfer_files = 0;
};

// How tvcp is started: its argument vector (the program first) and its whole environment.
struct TvcpCommand {
    std::vector<std::string> arguments;
    std::vector<std::string> environment;
    // The arguments as one line for the log, arguments with blanks or none between quotes.
    std::string Text() const;
};

// The manager's callbacks for every job's events.
class GlobalCallbacks {
public:
    virtual void InvokeGlobalCallbacks(int32_t event, const JobStats* jobStats,
                                       const FileStats* fileStats) = 0;

protected:
    ~GlobalCallbacks() = default;
};

class Job {
public:
    // A launched job: copies of the order's locations and parameters, a clone of the callback.
    Job(const LocationImpl& source, const LocationImpl& destination, const XferParams& parameters,
        const Functor* callback, std::string jobId, std::string extraCommandText);
    // Deletes the list file; a tvcp still running is told to end and reaped in the background.
    ~Job();
    Job(const Job&) = delete;
    Job& operator=(const Job&) = delete;

    // Closes the management connection; the job is Finished unless it Failed.
    void Close();
    void OnInit() {}
    // Snapshots, then the global callbacks, then the job's own.
    void InvokeCallback(int32_t event, GlobalCallbacks* global);
    void UpdateSessNotif(const MgmtArgs& args);
    void UpdateSess(const MgmtArgs& args);
    void UpdateStats(const MgmtArgs& args);
    // Answers a QUERY for "PASSWORD"; throws SendException when the answer cannot be sent.
    void AnswerQuery(const MgmtArgs& args);
    void SetError(int32_t code, const std::string& text);
    void AddCallback(const Functor& callback);
    platform::tarvo::TimeValue GetStartTime() const { return m_startTime; }
    // When the job was made, on the monotonic clock.
    int64_t GetStartMonotonicMs() const { return m_startMonotonicMs; }

    // BuildCmd and BeginXfer in one.
    int PrepareCommand(uint16_t port, int32_t debugLevel);
    // Starts tvcp; 0, or the error number.
    int BeginXfer(const TvcpCommand& command);
    // tvcp's argument vector and environment; writes the source's list file. Throws Exception when
    // the list file cannot be written and ValidationException for values that cannot be passed.
    TvcpCommand BuildCmd(uint16_t port, int32_t debugLevel);
    // Waits up to `grace` for tvcp to end, then ends it; returns once it is reaped.
    void EndProcess(std::chrono::milliseconds grace);
    // Tells a tvcp that still runs to end, without waiting.
    void TerminateProcess();

    int32_t GetState() const { return m_state; }
    void SetState(int32_t state) { m_state = state; }
    int GetSocket() const { return m_socket; }
    void SetSocket(int socket) { m_socket = socket; }
    bool IsPersistent() const { return m_persistent; }
    bool IsLocked() const { return m_locked; }
    void SetLocked() { m_locked = true; }
    int32_t GetStartResult() const { return m_startResult; }
    const std::string& GetJobId() const { return m_jobId; }
    SessionInfo GetSessionInfo() const { return m_session; }
    const Stats& GetStats() const { return *m_stats; }
    void SaveRates(uint64_t rate, uint64_t minRate);
    uint64_t GetSavedRate() const { return m_savedRate; }
    uint64_t GetSavedMinRate() const { return m_savedMinRate; }
    // The password of the remote side (the source when it is remote, else the destination).
    std::string GetRemotePassword() const;
    void GetJobStats(JobStats& stats) const;

private:
    void AddRemoteOptions(std::vector<std::string>& arguments) const;
    std::vector<std::string> BuildEnvironment() const;

    std::unique_ptr<LocationImpl> m_source;
    std::unique_ptr<LocationImpl> m_destination;
    std::unique_ptr<XferParams> m_parameters;
    SessionInfo m_session;
    platform::tarvo::TimeValue m_startTime;
    int64_t m_startMonotonicMs = 0;
    std::vector<std::unique_ptr<Functor>> m_callbacks;
    int m_socket = -1;
    std::string m_jobId;
    int32_t m_state = kIdle;
    std::unique_ptr<Stats> m_stats;
    uint64_t m_savedRate = 0;
    uint64_t m_savedMinRate = 0;
    bool m_persistent = false;
    bool m_locked = false;
    std::string m_extraCommandText;
    int32_t m_startResult = 0;
    std::unique_ptr<platform::Process> m_process;
};

} // namespace Tarvo::RuftManager
