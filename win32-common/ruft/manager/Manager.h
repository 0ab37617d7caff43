// The RUFT manager: starts one tvcp process per transfer job, accepts the management connection
// each tvcp opens back to it on the loopback address, and steers the job over it. A process-wide
// singleton reached through this interface.
#pragma once

#include "ruft/XferParams.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace Tarvo::RuftManager {

// The error text of a job whose tvcp went away (its connection closed) before the job ended: the
// program was lost, the file is not at fault.
inline constexpr const char* kUnexpectedFailure = "Transfer failed unexpectedly";

class Location;
struct JobStats;
struct FileStats;

// The events handed to callbacks.
enum RuftEvent : int32_t {
    F_EVENT_BANDWIDTH_MEASUREMENT = 0,
    F_EVENT_CONNECTING = 1,
    F_EVENT_FILE_ERROR = 2,
    F_EVENT_FILE_START = 3,
    F_EVENT_FILE_STOP = 4,
    F_EVENT_PROGRESS = 5,
    F_EVENT_RATE_MODIFICATION = 6,
    F_EVENT_SESSION_ERROR = 7,
    F_EVENT_SESSION_START = 8,
    F_EVENT_SESSION_STOP = 9,
};

// A callback. The manager keeps clones and calls them on its handler thread; the snapshots are
// valid only during the call.
class Functor {
public:
    virtual ~Functor() = default;
    virtual std::unique_ptr<Functor> Clone() const = 0;
    virtual void Invoke(int32_t event, const JobStats* jobStats, const FileStats* fileStats) = 0;
    // True when both stand for the same callback.
    virtual bool Equals(const Functor& other) const = 0;
};

// A transfer order. The caller owns it and what it points to.
struct RuftJobOrder {
    Location* source = nullptr;
    Location* destination = nullptr;
    // Null: the manager puts default parameters into `defaultParams` and points here at them.
    XferParams* xferParams = nullptr;
    std::unique_ptr<XferParams> defaultParams;
};

// A rate update for ControlJob, in the units of XferParams.
struct JobUpdateParams {
    uint64_t target_rate = 0;
    uint64_t min_rate = 0;
    // 0 fixed, 1 high, 2 fair, 3 low.
    int32_t policy = 2;
};

// Control codes of ControlJob; every other code is an update whose bits select the fields sent.
enum ControlCode : int32_t {
    kControlNothing = 0,
    kControlPause = 1,
    kControlResume = 2,
    kControlCancel = 4,
    kControlTargetRate = 8,
    kControlMinRate = 16,
    kControlPolicy = 32,
};

class Manager {
public:
    // Validates the order, creates the job and starts tvcp; the new job's id.
    virtual std::string LaunchJob(RuftJobOrder* order, const Functor* callback) = 0;
    // Pause, resume, cancel or a rate update (see ControlCode); `params` may be null for 0, 1, 2, 4.
    virtual void ControlJob(int32_t code, const JobUpdateParams* params, const std::string& jobId) = 0;
    // One more source/destination pair for a persistent job.
    virtual void AddSourcePath(const std::string& jobId, const std::string& source,
                               const std::string& destination, uint64_t firstByte, uint64_t lastByte) = 0;
    virtual void CancelJob(const std::string& jobId) = 0;
    // Ends a persistent job's session.
    virtual void StopJob(const std::string& jobId) = 0;
    // Ends a persistent job's session after its queue and refuses further paths.
    virtual void LockPersistentJob(const std::string& jobId) = 0;
    // Deletes a finished or failed job.
    virtual void RemoveJob(const std::string& jobId) = 0;
    virtual void AddCallback(const std::string& jobId, const Functor* callback) = 0;
    virtual void AddGlobalCallback(const Functor* callback) = 0;
    virtual void RemoveGlobalCallback(const Functor* callback) = 0;
    // The ids of all jobs in byte order.
    virtual std::vector<std::string> GetJobIdList() = 0;
    // Fills `stats` with the job's snapshot and returns it.
    virtual JobStats* GetJobStats(JobStats* stats, const std::string& jobId) = 0;
    // Writes (true) or deletes (false) the port file.
    virtual bool PublishPortFile(bool publish) = 0;
    virtual void SetDebugLevel(int32_t level) = 0;
    virtual ~Manager() = default;

    // The singleton, created and started on first use; throws when it cannot start.
    static Manager* GetInstance(bool logToFile);
    // Stops and deletes the singleton: its sockets are closed and its tvcp processes ended.
    static void Destroy();
};

} // namespace Tarvo::RuftManager
