/*
 * Runs the caller's side of the manager: it creates and destroys the singleton, launches jobs and
 * steers them by id. A launch validates the order, turns it into a Job with a tvcp command, stores
 * the job in m_jobs and only then starts the process. Later operations find the job under
 * m_jobMutex, check that its state allows the request and send one management message; a refusal
 * or a failed send is logged and thrown. The global callbacks have a mutex of their own,
 * m_callbackMutex. Start must have set up the listener and the handler thread before a launch, and
 * Stop ends that thread before the destructor takes the jobs apart.
 */
#include "ruft/manager/ManagerImpl.h"

#include "platform/tarvo/Files.h"
#include "platform/tarvo/Log.h"
#include "platform/tarvo/Thread.h"
#include "ruft/manager/Environment.h"
#include "ruft/manager/ManagerExceptions.h"
#include "ruft/manager/MgmtMessages.h"
#include "ruft/manager/ScopedMutexLock.h"
#include "ruft/manager/TraceScope.h"

#include <unistd.h>

#include <algorithm>
#include <exception>
#include <mutex>

namespace Tarvo::RuftManager {

using platform::tarvo::as_dbg;
using platform::tarvo::as_err;
using platform::tarvo::as_log;

namespace {

constexpr const char* kVersion = "3.4.81668";
constexpr const char* kLogFileName = "tarvo-ruftmanager.log";
constexpr int kLargestDebugLevel = 4;
// How long tvcp gets to end by itself once its management connection is closed at destruction.
constexpr std::chrono::milliseconds kExitGrace{500};

// Guards the g_instance pointer only; the manager's own data has its own mutexes.
std::mutex g_instanceMutex;
ManagerImpl* g_instance = nullptr;

// Failed and finished are the two end states: operations that steer a job refuse them, while
// RemoveJob requires one of them.
bool HasEnded(const Job& job) {
    return job.GetState() == kFailed || job.GetState() == kFinished;
}

// The text is a printf format that must hold exactly one %s, for the job id. Because this never
// returns, callers use the job pointer after their null check without a further branch.
[[noreturn]] void NotFound(const char* line, const std::string& jobId) {
    as_err(line, jobId.c_str());
    throw JobNotFoundException("error locating RUFT Job");
}

} // namespace

Manager* Manager::GetInstance(bool logToFile) {
    return ManagerImpl::GetInstance(logToFile);
}

void Manager::Destroy() {
    ManagerImpl::Destroy();
}

// The flag counts only for the call that creates the manager; later calls get the existing
// instance whatever they pass. The mutex is held during the start, so threads racing for the first
// use wait and then share one manager. If Start throws, the unique_ptr deletes the manager and
// g_instance stays null, so the next call tries again.
ManagerImpl* ManagerImpl::GetInstance(bool logToFile) {
    TraceScope trace("GetInstance");
    std::lock_guard guard(g_instanceMutex);
    if (!g_instance) {
        // Published only once started: no other thread ever sees a manager that failed to start.
        auto manager = std::make_unique<ManagerImpl>(logToFile);
        manager->Start();
        // From here the raw global owns the manager, and Destroy is what deletes it.
        g_instance = manager.release();
    }
    return g_instance;
}

// Pointers handed out earlier by GetInstance are invalid afterwards. A second call finds null and
// does nothing.
void ManagerImpl::Destroy() {
    TraceScope trace("Destroy");
    ManagerImpl* instance = nullptr;
    {
        // Only the pointer swap happens under the mutex. Stopping joins a thread and can take a
        // while, and a GetInstance call need not wait for it; such a call creates a new manager.
        std::lock_guard guard(g_instanceMutex);
        std::swap(instance, g_instance);
    }
    if (instance) {
        instance->Stop();
        delete instance;
    }
}

// Sets up logging alone; sockets and the handler thread wait for Start, so a failure there still
// has a log to go to.
ManagerImpl::ManagerImpl(bool logToFile) : m_logToFile(logToFile) {
    TraceScope trace("ManagerImpl");
    if (m_logToFile) {
        platform::tarvo::as_log_open(kLogFileName);
        platform::tarvo::as_log_enable(true);
        platform::tarvo::as_log_debug_enable(true);
    }
}

ManagerImpl::~ManagerImpl() {
    TraceScope trace("~ManagerImpl");
    // Comes first because it joins the handler thread, which works on the same jobs and sockets
    // that are taken apart below.
    Stop();
    // Every management connection is closed, so that each tvcp ends its session; a tvcp that never
    // connected is told to end at once, and whatever still runs after a grace period is ended.
    std::vector<Job*> unconnected;
    // The list has to be taken before CloseConnections, since it depends on the sockets the jobs
    // hold at this moment.
    for (auto& [id, job] : m_jobs)
        if (job->GetSocket() == -1)
            unconnected.push_back(job.get());
    CloseConnections();
    for (Job* job : unconnected)
        job->TerminateProcess();
    for (auto& [id, job] : m_jobs)
        job->EndProcess(kExitGrace);
    // Cleared by hand so that the jobs are destroyed while the log is still open, not later with
    // the other members.
    m_jobs.clear();
    as_log("RUFT Manager: deleting RUFT Manager");
    if (m_listener != -1)
        platform::tarvo::as_sock_close(m_listener);
    if (m_wakeEvent != -1)
        ::close(m_wakeEvent);
    if (m_logToFile)
        platform::tarvo::as_log_close();
}

// A connection already bound to a job is closed through that job; one that no job holds is closed
// directly.
void ManagerImpl::CloseConnections() {
    ScopedMutexLock lock(m_jobMutex);
    for (Connection& connection : m_openSockets) {
        // An entry marked closed has given up its descriptor. The system may have reused the
        // number since, so closing it again could hit an unrelated file or socket.
        if (connection.closed)
            continue;
        if (Job* job = FindJobBySocket(connection.socket))
            job->Close();
        else
            platform::tarvo::as_sock_close(connection.socket);
        connection.closed = true;
    }
    m_openSockets.clear();
}

// Does nothing when already started. The tvcp check precedes the state change, so a missing
// program leaves the state as it was.
void ManagerImpl::Start() {
    TraceScope trace("Start");
    if (m_state == kStarted)
        return;
    if (!Environment::GetRuft2TvcpPath())
        throw Exception("tvcp not found");
    as_log("RUFT Manager: starting RUFT Manager version %s", kVersion);
    // Set before the thread exists, so the handler finds kStarted from its first step on; Init
    // likewise runs to its end before the handler can use what it sets up.
    m_state = kStarted;
    Init();
    const int error = platform::tarvo::as_thread_spawn(m_handler, [this] {
        TraceScope handlerTrace("g_ruft_handler");
        HandlerThreadMain();
    });
    if (error != 0) {
        // Back to stopped, so that Start can be tried again and a later Stop has no handler to
        // wake.
        m_state = kStopped;
        as_err("RUFT Manager: error spawning RUFT handler thread, errno=%d (throwing exception)", error);
        throw Exception("error spawning handler thread");
    }
}

// May be called repeatedly, and is: Destroy calls it, then the destructor does so again. The
// second time the state exchange fails, the thread is no longer joinable and the port file flag is
// already cleared.
void ManagerImpl::Stop() {
    TraceScope trace("Stop");
    int32_t started = kStarted;
    // The exchange lets just one caller make the step from started to stopped, so the wake is sent
    // once per start.
    if (m_state.compare_exchange_strong(started, kStopped))
        Wake();
    // A thread cannot join itself, so a Stop that comes from the handler thread skips the join.
    const bool onHandler = m_handlerId.load() == std::this_thread::get_id();
    if (!onHandler && m_handler.joinable()) {
        as_dbg(1, "RUFT Manager: joining on ruft manager listener thread");
        m_handler.join();
        as_dbg(1, "RUFT Manager: stopping RUFT Manager thread");
    }
    PublishPortFile(false);
}

std::string ManagerImpl::LaunchJob(RuftJobOrder* order, const Functor* callback) {
    return ExtendedLaunchJob(order, callback, "");
}

// May change the order: validation fills in missing parameters and can make the transfer
// persistent.
std::string ManagerImpl::ExtendedLaunchJob(RuftJobOrder* order, const Functor* callback,
                                           const std::string& extra) {
    TraceScope trace("ExtendedLaunchJob");
    if (!order)
        throw ValidationException("No transfer order given");
    ValidateJobOrder(*order);
    const std::string jobId = platform::tarvo::as_uuid_text();
    std::unique_ptr<Job> job = CreateJob(*order, callback, jobId, extra);
    const TvcpCommand command = job->BuildCmd(m_port, m_debugLevel);
    ScopedMutexLock lock(m_jobMutex);
    // The job enters the map before its process starts, and the mutex is held across both steps.
    // Another thread that takes the mutex therefore sees either no such job or one whose start has
    // been tried and has succeeded. The reference stays valid because map entries do not move.
    Job& started = *m_jobs.emplace(jobId, std::move(job)).first->second;
    if (started.BeginXfer(command) != 0) {
        // Deletes the job, so a launch that failed leaves no id behind; the reference above must
        // not be used after this.
        m_jobs.erase(jobId);
        throw XferException("Unable to start tvcp");
    }
    return jobId;
}

// Settles whether the transfer is persistent. Without keepalive, a source with paths is accepted
// as it stands, and a source without paths turns keepalive on. With keepalive given by the caller,
// paths on either side are refused, since a persistent job gets them later through AddSourcePath.
void ManagerImpl::ValidateJobOrder(RuftJobOrder& order) {
    // The cast gives null both for a null pointer and for another implementation of Location, so
    // one check below covers both.
    auto* source = dynamic_cast<LocationImpl*>(order.source);
    auto* destination = dynamic_cast<LocationImpl*>(order.destination);
    if (!source || !destination)
        throw ValidationException("A transfer order needs a source and a destination location");
    if (!order.xferParams) {
        as_log("RUFT Manager: Warning... no XferParams specified, assuming defaults.");
        order.defaultParams = std::make_unique<XferParams>();
        // The order owns these defaults and keeps them after the launch; launching the same order
        // again finds the pointer set and reuses them.
        order.xferParams = order.defaultParams.get();
    }
    if (!order.xferParams->keepalive) {
        if (source->HasPaths())
            return;
        as_log("RUFT Manager: Warning... no source file specified, assuming persistent transfer.");
        // Written into the caller's own parameters when it supplied some. An order used again is
        // then persistent from the start, and is refused if paths were added to it in between.
        order.xferParams->keepalive = true;
        return;
    }
    if (source->HasPaths() || destination->HasPaths())
        throw ValidationException(
            "To start a persistent session do not add any paths to Source or Destination objects");
}

// Needs an order that passed ValidateJobOrder: the reference casts throw std::bad_cast on another
// type, and the parameters pointer is dereferenced unchecked.
std::unique_ptr<Job> ManagerImpl::CreateJob(const RuftJobOrder& order, const Functor* callback,
                                            const std::string& jobId, const std::string& extra) {
    return std::make_unique<Job>(dynamic_cast<const LocationImpl&>(*order.source),
                                 dynamic_cast<const LocationImpl&>(*order.destination), *order.xferParams,
                                 callback, jobId, extra);
}

void ManagerImpl::ControlJob(int32_t code, const JobUpdateParams* params, const std::string& jobId) {
    TraceScope trace("ControlJob");
    ScopedMutexLock lock(m_jobMutex);
    Job* job = FindJob(jobId);
    if (!job)
        NotFound("RUFT Manager: [%s] can't control job - doesn't exist (throwing exception)", jobId);
    if (HasEnded(*job)) {
        as_err("RUFT Manager: [%s] can't control job in current state: %s (throwing exception)",
               jobId.c_str(), SessionStateName(job->GetState()));
        throw StateException("error controlling job in current state");
    }
    // Only the three rate bits (8, 16 and 32) need parameters. Code 40, target rate plus policy,
    // is refused here when they are null; a code without these bits passes.
    if ((code & (kControlTargetRate | kControlMinRate | kControlPolicy)) && !params) {
        as_err("RUFT Manager: [%s] can't send null update params in management message (throwing exception)",
               jobId.c_str());
        throw SendException("error sending null update params in management message");
    }
    int result = 0;
    // Pause, resume and cancel are matched as whole values, not as bits. Code 4 cancels, but 9
    // (pause plus target rate) goes to the default branch and is sent as an update.
    switch (code) {
    case kControlNothing:
        // Sends nothing, yet the checks above have run, so an unknown or ended job still throws.
        break;
    case kControlPause:
        result = SendPauseMsg(*job);
        break;
    case kControlResume:
        result = SendResumeMsg(*job);
        break;
    case kControlCancel:
        result = SendCancelMsg(*job);
        break;
    default:
        result = SendUpdateMsg(*job, code, params ? *params : JobUpdateParams{});
        break;
    }
    if (result != 0) {
        as_err("RUFT Manager: [%s] can't send control message (err=%d, throwing exception)", jobId.c_str(),
               result);
        throw SendException("error sending RUFT management message");
    }
}

// The checks run from the general to the particular: the job exists, has not ended, is persistent,
// is not locked, has a connection, and the message could be built. The first that fails decides
// the exception.
void ManagerImpl::AddSourcePath(const std::string& jobId, const std::string& source,
                                const std::string& destination, uint64_t firstByte, uint64_t lastByte) {
    TraceScope trace("AddSourcePath");
    as_dbg(1, "RUFT Manager: [%s] Adding path src: %s dst: %s", jobId.c_str(), source.c_str(),
           destination.c_str());
    // Everything, the send included, under the mutex: the job's socket cannot change meanwhile.
    ScopedMutexLock lock(m_jobMutex);
    Job* job = FindJob(jobId);
    if (!job)
        NotFound("RUFT Manager: [%s] can't add source - job doesn't exist (throwing exception)", jobId);
    const char* state = SessionStateName(job->GetState());
    if (HasEnded(*job)) {
        as_err("RUFT Manager: [%s] can't add source in current state: %s (throwing exception)", jobId.c_str(),
               state);
        throw StateException("can't add source in current state");
    }
    if (!job->IsPersistent()) {
        as_err("RUFT Manager: [%s] can't add source to a non-persistent job : %s (throwing exception)",
               jobId.c_str(), state);
        throw StateException("job not persistent - can't add source");
    }
    if (job->IsLocked()) {
        as_err("RUFT Manager: [%s] can't add source to a job locked by LockPersistentJob : %s (throwing "
               "exception)",
               jobId.c_str(), state);
        throw StateException(
            "Persistent session locked - cannot add source path. Was LockPersistentJob called ?");
    }
    const std::unique_ptr<MgmtArgs> message = BuildStartMsg(*job, source, destination, firstByte, lastByte);
    // The socket is -1 until tvcp has connected back and been bound to the job, so a path added
    // right after LaunchJob can be refused here; the caller has to wait for the connection.
    if (job->GetSocket() == -1) {
        as_err("RUFT Manager: [%s] Can't add source path - invalid socket (throwing exception)",
               jobId.c_str());
        throw StateException("Can't add source path - invalid socket");
    }
    if (!message) {
        as_err("RUFT Manager: [%s] Can't add source path - invalid message (throwing exception)",
               jobId.c_str());
        throw StateException("Can't add source path - invalid message");
    }
    const int result = SendMgmtMsg(job->GetSocket(), *message);
    if (result != 0) {
        as_err("RUFT Manager: [%s] can't send start message (err=%d, throwing exception)", jobId.c_str(),
               result);
        throw SendException("Can't add source path - error sending RUFT management message");
    }
}

void ManagerImpl::StopJob(const std::string& jobId) {
    TraceScope trace("StopJob");
    as_dbg(1, "RUFT Manager: [%s] Stopping job", jobId.c_str());
    EndPersistentSession(jobId, false);
}

void ManagerImpl::LockPersistentJob(const std::string& jobId) {
    TraceScope trace("LockPersistentJob");
    as_dbg(1, "RUFT Manager: [%s] Stopping job with 'linger' option", jobId.c_str());
    EndPersistentSession(jobId, true);
}

// Persistence is checked before the state, so a job of the other kind gets
// InvalidOperationException even after it has ended.
void ManagerImpl::EndPersistentSession(const std::string& jobId, bool linger) {
    ScopedMutexLock lock(m_jobMutex);
    Job* job = FindJob(jobId);
    if (!job)
        NotFound("RUFT Manager: [%s] can't stop the job - job doesn't exist (throwing exception)", jobId);
    if (!job->IsPersistent()) {
        as_err("RUFT Manager: [%s] this job is not persistent - use CancelJob instead (throwing exception)",
               jobId.c_str());
        throw InvalidOperationException("this job is not persistent - use CancelJob instead");
    }
    if (HasEnded(*job)) {
        as_err("RUFT Manager: [%s] job already stopped: %s (throwing exception)", jobId.c_str(),
               SessionStateName(job->GetState()));
        throw StateException("error stopping job - already stopped");
    }
    const int result = linger ? SendDoneLingerMsg(*job) : SendDoneMsg(*job);
    if (result != 0) {
        as_err(linger ? "RUFT Manager: [%s] can't send done-linger message (err=%d, throwing exception)"
                      : "RUFT Manager: [%s] can't send done message (err=%d, throwing exception)",
               jobId.c_str(), result);
        throw SendException("error sending RUFT management message");
    }
    // Locked only after the message went out: when the send fails, the job still takes paths and
    // the call can be repeated.
    if (linger)
        job->SetLocked();
}

// Works for persistent and other jobs alike. It only asks tvcp to cancel; the job stays in the
// map, and RemoveJob takes it out once it has failed or finished.
void ManagerImpl::CancelJob(const std::string& jobId) {
    TraceScope trace("CancelJob");
    as_dbg(1, "RUFT Manager: [%s] Canceling job", jobId.c_str());
    ScopedMutexLock lock(m_jobMutex);
    Job* job = FindJob(jobId);
    if (!job)
        NotFound("RUFT Manager: [%s] can't cancel the job - job doesn't exist (throwing exception)", jobId);
    if (HasEnded(*job)) {
        as_err("RUFT Manager: [%s] job already stopped: %s (throwing exception)", jobId.c_str(),
               SessionStateName(job->GetState()));
        throw StateException("error cancelling job - already stopped");
    }
    const int result = SendCancelMsg(*job);
    if (result != 0) {
        as_err("RUFT Manager: [%s] can't send cancel message (err=%d, throwing exception)", jobId.c_str(),
               result);
        throw SendException("error sending RUFT management message");
    }
}

void ManagerImpl::RemoveJob(const std::string& jobId) {
    TraceScope trace("RemoveJob");
    as_dbg(1, "RUFT Manager: Remove job [%s]", jobId.c_str());
    ScopedMutexLock lock(m_jobMutex);
    Job* job = FindJob(jobId);
    if (!job)
        NotFound("RUFT Manager: [%s] can't remove job - doesn't exist (throwing exception)", jobId);
    if (!HasEnded(*job)) {
        as_err("RUFT Manager: [%s] can't remove job in current state: %s (throwing exception)", jobId.c_str(),
               SessionStateName(job->GetState()));
        throw StateException("error removing job in current state");
    }
    as_dbg(1, "RUFT Manager: [%s] removing job - sock: %d", jobId.c_str(), job->GetSocket());
    // Destroys the Job, which is why the socket is logged first and why pointers from FindJob must
    // not outlive the lock.
    m_jobs.erase(jobId);
}

void ManagerImpl::AddCallback(const std::string& jobId, const Functor* callback) {
    TraceScope trace("AddCallback");
    ScopedMutexLock lock(m_jobMutex);
    Job* job = FindJob(jobId);
    if (!job)
        NotFound("RUFT Manager: [%s] can't add callback to job - doesn't exist (throwing exception)", jobId);
    as_dbg(1, "RUFT Manager: [%s] adding callback to job", jobId.c_str());
    // A null callback is ignored, but only after the job was found, so an unknown id throws in
    // either case.
    if (callback)
        job->AddCallback(*callback);
}

JobStats* ManagerImpl::GetJobStats(JobStats* stats, const std::string& jobId) {
    TraceScope trace("GetJobStats");
    ScopedMutexLock lock(m_jobMutex);
    Job* job = FindJob(jobId);
    if (!job)
        NotFound("RUFT Manager: [%s] can't get job stats - job doesn't exist (throwing exception)", jobId);
    // Null is allowed and returned as null; the call then merely tells whether the job exists, by
    // throwing when it does not.
    if (stats)
        job->GetJobStats(*stats);
    return stats;
}

// The list is a copy. A job can be removed once the mutex is released, so a later call with one of
// these ids may throw JobNotFoundException.
std::vector<std::string> ManagerImpl::GetJobIdList() {
    TraceScope trace("GetJobIdList");
    ScopedMutexLock lock(m_jobMutex);
    std::vector<std::string> ids;
    for (const auto& [id, job] : m_jobs)
        ids.push_back(id);
    return ids;
}

void ManagerImpl::AddGlobalCallback(const Functor* callback) {
    TraceScope trace("AddGlobalCallback");
    if (!callback)
        return;
    as_dbg(1, "RUFT Manager: AddGlobalCallback acquiring mutex");
    {
        ScopedMutexLock lock(m_callbackMutex);
        // The manager keeps its own clone, so the caller's object may go away after this call.
        m_globalCallbacks.push_back(callback->Clone());
    }
    as_dbg(1, "RUFT Manager: AddGlobalCallback released mutex");
}

void ManagerImpl::RemoveGlobalCallback(const Functor* callback) {
    TraceScope trace("RemoveGlobalCallback");
    if (!callback)
        return;
    as_dbg(1, "RUFT Manager: RemoveGlobalCallback acquiring mutex");
    {
        ScopedMutexLock lock(m_callbackMutex);
        // Clones have other addresses than the caller's object, so Equals decides. Only the first
        // match, held in this iterator, is erased: a callback added twice has to be removed twice.
        const auto kept =
            std::find_if(m_globalCallbacks.begin(), m_globalCallbacks.end(),
                         [&](const std::unique_ptr<Functor>& clone) { return callback->Equals(*clone); });
        if (kept != m_globalCallbacks.end())
            m_globalCallbacks.erase(kept);
    }
    as_dbg(1, "RUFT Manager: RemoveGlobalCallback released mutex");
}

void ManagerImpl::InvokeGlobalCallbacks(int32_t event, const JobStats* jobStats, const FileStats* fileStats) {
    TraceScope trace("InvokeGlobalCallbacks");
    as_dbg(1, "RUFT Manager: InvokeGlobalCallbacks acquiring mutex");
    {
        // Held while the callbacks run. A RemoveGlobalCallback on another thread thus waits for a
        // round in progress, and the removed clone is not called once it returns; a slow callback
        // delays such calls.
        ScopedMutexLock lock(m_callbackMutex);
        for (const std::unique_ptr<Functor>& callback : m_globalCallbacks) {
            // Caught for each callback, so that one that throws neither keeps the rest from being
            // called nor ends the calling thread. Exception does not derive from std::exception
            // and needs its own handler.
            try {
                callback->Invoke(event, jobStats, fileStats);
            } catch (const Exception& e) {
                as_err("RUFT Manager: Unexpected exception during callback: %s", e.GetMessage().c_str());
            } catch (const std::exception& e) {
                as_err("RUFT Manager: Unexpected exception during callback: %s", e.what());
            } catch (...) {
                as_err("RUFT Manager: Unexpected exception during callback");
            }
        }
    }
    as_dbg(1, "RUFT Manager: InvokeGlobalCallbacks released mutex");
}

// Publishing again while the file is out writes nothing and returns true. Withdrawing returns true
// even when there was nothing to delete.
bool ManagerImpl::PublishPortFile(bool publish) {
    if (publish)
        return m_portFilePublished ? true : WritePortFile();
    // Only a file this manager wrote is deleted.
    const std::optional<std::string> path = GetPortFilePath();
    // The exchange clears the flag and tells whether it was set in one step, so of two threads
    // withdrawing at once only one deletes the file.
    if (path && m_portFilePublished.exchange(false))
        platform::tarvo::as_file_remove(*path);
    return true;
}

bool ManagerImpl::WritePortFile() {
    const std::optional<std::string> path = GetPortFilePath();
    if (!path)
        return false;
    // The file holds the port as bare decimal digits with no line end, for example 40001. The mode
    // lets the owner write and everyone read.
    if (platform::tarvo::as_file_write(*path, std::to_string(m_port), 0644) != 0) {
        as_err("RUFT Manager: Unable to publish portfile at path \"%s\"", path->c_str());
        return false;
    }
    // Set only after a successful write, so a failed attempt can be repeated and Stop does not
    // delete a file this manager did not write.
    m_portFilePublished = true;
    as_dbg(1, "RUFT Manager: Published portfile at path \"%s\"", path->c_str());
    return true;
}

// Without a log file the call has no effect and the level for tvcp stays 0. Levels are forced into
// 0 to 4: 9 becomes 4, -1 becomes 0, and 0 turns debug lines off.
void ManagerImpl::SetDebugLevel(int32_t level) {
    if (!m_logToFile)
        return;
    level = std::clamp(level, 0, kLargestDebugLevel);
    // Also handed to the tvcp of jobs launched from now on, through BuildCmd; processes already
    // running are not told.
    m_debugLevel = level;
    platform::tarvo::as_log_debug_enable(level > 0);
    platform::tarvo::as_log_set_debug_level(level);
}

// The caller holds m_jobMutex and uses the pointer only while it does, since RemoveJob may delete
// the job afterwards.
Job* ManagerImpl::FindJob(const std::string& jobId) {
    const auto found = m_jobs.find(jobId);
    return found == m_jobs.end() ? nullptr : found->second.get();
}

Job* ManagerImpl::FindJobBySocket(int socket) {
    // Jobs without a connection hold -1, so looking up -1 would otherwise return the first of them
    // as a match.
    if (socket <= 0)
        return nullptr;
    for (auto& [id, job] : m_jobs)
        if (job->GetSocket() == socket)
            return job.get();
    return nullptr;
}

} // namespace Tarvo::RuftManager
