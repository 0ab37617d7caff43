// The RUFT manager's one implementation: the singleton, its start and stop, the job operations
// with their checks, the callback registry, the port file, and the handler thread that does all
// the socket work.
#pragma once

#include "platform/tarvo/Mutex.h"
#include "ruft/manager/Job.h"
#include "ruft/manager/Manager.h"
#include "ruft/manager/MgmtProtocol.h"

#include <poll.h>

#include <atomic>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace Tarvo::RuftManager {

class ManagerImpl final : public Manager, private GlobalCallbacks {
public:
    // Manager states.
    static constexpr int32_t kCreated = 1, kStarted = 2, kStopped = 3;
    // tvcp must say INIT within this many whole seconds of its job's launch.
    static constexpr int kInitTimeoutSeconds = 20;

    // The singleton, made and started on first use; published only once it has started.
    static ManagerImpl* GetInstance(bool logToFile);
    static void Destroy();

    explicit ManagerImpl(bool logToFile);
    ~ManagerImpl() override;

    std::string LaunchJob(RuftJobOrder* order, const Functor* callback) override;
    void ControlJob(int32_t code, const JobUpdateParams* params, const std::string& jobId) override;
    void AddSourcePath(const std::string& jobId, const std::string& source, const std::string& destination,
                       uint64_t firstByte, uint64_t lastByte) override;
    void CancelJob(const std::string& jobId) override;
    void StopJob(const std::string& jobId) override;
    void LockPersistentJob(const std::string& jobId) override;
    void RemoveJob(const std::string& jobId) override;
    void AddCallback(const std::string& jobId, const Functor* callback) override;
    void AddGlobalCallback(const Functor* callback) override;
    void RemoveGlobalCallback(const Functor* callback) override;
    std::vector<std::string> GetJobIdList() override;
    JobStats* GetJobStats(JobStats* stats, const std::string& jobId) override;
    bool PublishPortFile(bool publish) override;
    void SetDebugLevel(int32_t level) override;

    // LaunchJob with a text appended to tvcp's arguments (split at blanks).
    std::string ExtendedLaunchJob(RuftJobOrder* order, const Functor* callback, const std::string& extra);
    // Starts the listener and the handler thread (state 1 or 3 only).
    void Start();
    // Ends the handler thread and deletes the port file.
    void Stop();

    uint16_t GetPort() const { return m_port; }
    int32_t GetState() const { return m_state; }

private:
    // One accepted management connection.
    struct Connection {
        int socket = -1;
        MgmtStreamReader reader;
        bool closed = false;
    };

    void HandlerThreadMain();
    void DoWork();
    std::unique_ptr<Job> CreateJob(const RuftJobOrder& order, const Functor* callback,
                                   const std::string& jobId, const std::string& extra);
    void Init();
    std::vector<pollfd> SetFdsets(std::vector<Connection*>& polled);
    void ProcessRuftMsg(Job& job, const MgmtArgs& args);
    bool WritePortFile();
    void AcceptConnection();
    int ReadRuftMsg(Connection& connection);
    void HandleLostConnection(Connection& connection);
    void CheckTimeouts();
    void ValidateJobOrder(RuftJobOrder& order);

    // DONE (or DONE with Linger, which also locks the job) to a persistent job.
    void EndPersistentSession(const std::string& jobId, bool linger);
    void CheckInitTimeouts();
    void PurgeClosedSockets();
    void FailAllJobs();
    static bool IsNonFatalSocketError(int error);
    // Finds the message's job (binding a new connection to its job) and applies the message;
    // false when the connection is refused.
    bool DispatchMessage(Connection& connection, const MgmtArgs& args);
    // Fails the job with "Transfer failed unexpectedly" unless it holds an error already.
    void FailUnexpectedly(Job& job);
    // Closes the job's connection and marks it for removal from the open list.
    void CloseJob(Job& job);
    void MarkClosed(int socket);
    void RaiseEvent(Job& job, int32_t event) { job.InvokeCallback(event, this); }
    void InvokeGlobalCallbacks(int32_t event, const JobStats* jobStats, const FileStats* fileStats) override;
    Job* FindJob(const std::string& jobId);
    Job* FindJobBySocket(int socket);
    void Wake();
    void CloseConnections();

    std::atomic<int32_t> m_state{kCreated};
    int m_listener = -1;
    uint16_t m_port = 0;
    std::thread m_handler;
    std::atomic<std::thread::id> m_handlerId{};
    std::map<std::string, std::unique_ptr<Job>> m_jobs;
    std::list<Connection> m_openSockets;
    std::atomic<int32_t> m_debugLevel{0};
    std::atomic<bool> m_portFilePublished{false};
    bool m_logToFile;
    platform::tarvo::Mutex m_jobMutex;
    platform::tarvo::Mutex m_callbackMutex;
    std::vector<std::unique_ptr<Functor>> m_globalCallbacks;
    // Written by Stop so that the handler's wait ends at once.
    int m_wakeEvent = -1;
};

} // namespace Tarvo::RuftManager
