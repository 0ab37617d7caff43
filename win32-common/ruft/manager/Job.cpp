/*
 * Keeps the record of one transfer while tvcp reports on it. Messages arrive as MgmtArgs:
 * UpdateSess and UpdateSessNotif write the session, UpdateStats feeds the statistics, and
 * AnswerQuery replies with the password. GetJobStats merges session, state, clocks and statistics
 * into one snapshot, which InvokeCallback hands to the callbacks. Nothing here locks, so callers
 * must hold the manager's job-table mutex.
 */
#include "ruft/manager/Job.h"

#include "platform/process/Process.h"
#include "platform/tarvo/Files.h"
#include "platform/tarvo/Log.h"
#include "ruft/manager/ManagerExceptions.h"
#include "ruft/manager/MgmtMessages.h"
#include "ruft/manager/MgmtProtocol.h"
#include "ruft/manager/TraceScope.h"

#include <signal.h>
#include <strings.h>

#include <exception>

namespace Tarvo::RuftManager {

using platform::tarvo::as_dbg;
using platform::tarvo::as_err;

namespace {

bool SameText(const std::string& a, const char* b) {
    return ::strcasecmp(a.c_str(), b) == 0;
}

// The policy name of a session snapshot.
const char* PolicyName(const SessionInfo& session) {
    // The policy text decides first and the priority only splits what remains: any other policy
    // with priority "1" is "High", and with anything else "Fair".
    if (SameText(session.policy, "Fixed"))
        return "Fixed";
    if (SameText(session.policy, "Trickle"))
        return "Low";
    return session.priority == "1" ? "High" : "Fair";
}

} // namespace

const char* SessionStateName(int32_t state) {
    static const char* const names[] = {"Idle",         "Connecting", "Authenticating", "Starting",
                                        "Transferring", "Failed",     "Finished"};
    // The table has one name for each state from 0 to kFinished (6), in enum order; a new state
    // needs its name at the same position.
    return state >= 0 && state <= kFinished ? names[state] : "Unknown";
}

// The start is taken on two clocks: the wall clock gives the start time shown to callbacks, the
// monotonic one the elapsed time, which a clock change must not disturb. A null callback is
// allowed and leaves the job with none of its own.
Job::Job(const LocationImpl& source, const LocationImpl& destination, const XferParams& parameters,
         const Functor* callback, std::string jobId, std::string extraCommandText)
    : m_source(std::make_unique<LocationImpl>(source)),
      m_destination(std::make_unique<LocationImpl>(destination)),
      m_parameters(std::make_unique<XferParams>(parameters)), m_startTime(platform::tarvo::as_gettimeofday()),
      m_startMonotonicMs(platform::tarvo::as_monotonic_ms()), m_jobId(std::move(jobId)),
      m_stats(std::make_unique<Stats>()), m_persistent(parameters.keepalive),
      m_extraCommandText(std::move(extraCommandText)) {
    if (callback)
        m_callbacks.push_back(callback->Clone());
}

Job::~Job() {
    // A job is removed only once its session has ended; a tvcp that still runs has no use left.
    TerminateProcess();
    // The source's list file was written for this job's command line, so it goes when the job
    // goes.
    if (m_source)
        m_source->DeleteListFile();
}

void Job::Close() {
    TraceScope trace("Close");
    as_dbg(1, "RUFT Manager: [%s] closing RUFT Job - sock: %d", m_jobId.c_str(), m_socket);
    // A failure must survive closing, since callbacks read the state afterwards through
    // GetJobStats.
    if (m_state != kFailed)
        m_state = kFinished;
    if (m_socket != -1) {
        const int result = platform::tarvo::as_sock_close(m_socket);
        if (result != 0)
            as_err("RUFT Manager: [%s] as_sock_close(%d) = %d", m_jobId.c_str(), m_socket, result);
        // With -1 stored, a second Close skips the socket and cannot close a descriptor number
        // that has since been given to something else.
        m_socket = -1;
    }
}

// The snapshots are locals taken once, so every callback of this event sees the same figures, and
// the pointers are good only during the call.
void Job::InvokeCallback(int32_t event, GlobalCallbacks* global) {
    TraceScope trace("InvokeCallback");
    JobStats jobStats;
    GetJobStats(jobStats);
    FileStats fileStats;
    m_stats->GetFileStats(fileStats, m_session.rate_cap);
    if (global)
        global->InvokeGlobalCallbacks(event, &jobStats, &fileStats);
    for (const std::unique_ptr<Functor>& callback : m_callbacks) {
        // Each of the job's own callbacks has its own try, so one that throws is logged and the
        // next still runs.
        try {
            callback->Invoke(event, &jobStats, &fileStats);
        } catch (const Exception& e) {
            as_err("RUFT Manager Job: Unexpected exception during callback (%s)", e.GetMessage().c_str());
        } catch (const std::exception& e) {
            as_err("RUFT Manager Job: Unexpected exception during callback (%s)", e.what());
        } catch (...) {
            as_err("RUFT Manager Job: Unexpected exception during callback");
        }
    }
}

// Numbers missing from the notification keep their earlier value, so a message that carries only a
// new rate leaves the bandwidth and the pre-transfer totals alone. Policy and priority are copied
// without that test.
void Job::UpdateSessNotif(const MgmtArgs& args) {
    TraceScope trace("UpdateSessNotif");
    if (args.Has(MgmtArgs::Rate))
        m_session.target_rate = args.GetNumber(MgmtArgs::Rate);
    if (args.Has(MgmtArgs::MinRate))
        m_session.min_rate = args.GetNumber(MgmtArgs::MinRate);
    if (args.Has(MgmtArgs::BWMeasurement))
        m_session.measured_bandwidth = args.GetNumber(MgmtArgs::BWMeasurement);
    if (args.Has(MgmtArgs::PreTransferFiles))
        m_session.pre_transfer_files = args.GetNumber(MgmtArgs::PreTransferFiles);
    if (args.Has(MgmtArgs::PreTransferBytes))
        m_session.pre_transfer_bytes = args.GetNumber(MgmtArgs::PreTransferBytes);
    m_session.policy = args.Get(MgmtArgs::Adaptive);
    m_session.priority = args.Get(MgmtArgs::Priority);
}

// Fills the session from tvcp's description. User string, cookie, token and rate cap keep their
// value when absent; the other fields are overwritten each time.
void Job::UpdateSess(const MgmtArgs& args) {
    TraceScope trace("UpdateSess");
    m_session.version = args.version == 1 ? 1 : 2;
    m_session.session_id = static_cast<uint32_t>(args.GetNumber(MgmtArgs::SessionId));
    if (args.Has(MgmtArgs::UserStr))
        m_session.user_string = args.Get(MgmtArgs::UserStr);
    if (args.Has(MgmtArgs::Cookie))
        m_session.cookie = args.Get(MgmtArgs::Cookie);
    m_session.user = args.Get(MgmtArgs::User);
    m_session.host = args.Get(MgmtArgs::Host);
    // The comparison ignores case, and any text other than "Receive" counts as sending.
    m_session.direction = SameText(args.Get(MgmtArgs::Direction), "Receive") ? 2 : 1;
    if (args.Has(MgmtArgs::Token))
        m_session.token = args.Get(MgmtArgs::Token);
    m_session.target_rate = args.GetNumber(MgmtArgs::Rate);
    m_session.min_rate = args.GetNumber(MgmtArgs::MinRate);
    if (args.Has(MgmtArgs::RateCap))
        m_session.rate_cap = args.GetNumber(MgmtArgs::RateCap);
    m_session.encryption = SameText(args.Get(MgmtArgs::Encryption), "Yes") ? "AES-128" : "None";
    m_session.policy = args.Get(MgmtArgs::Adaptive);
    m_session.priority = args.Get(MgmtArgs::Priority);
    m_session.remote = SameText(args.Get(MgmtArgs::Remote), "Yes");
    m_session.port = static_cast<uint16_t>(args.GetNumber(MgmtArgs::Port));
    m_session.source = args.Get(MgmtArgs::Source);
    m_session.destination = args.Get(MgmtArgs::Destination);
}

void Job::UpdateStats(const MgmtArgs& args) {
    m_stats->Update(args);
}

// Queries for anything but "PASSWORD" are ignored and leave the state as it is. The state changes
// before the answer goes out, so after a SendException the job still stands at kAuthenticating.
void Job::AnswerQuery(const MgmtArgs& args) {
    if (args.Get(MgmtArgs::Query) != "PASSWORD")
        return;
    m_state = kAuthenticating;
    if (SendPasswordRsp(*this) != 0) {
        as_err("RUFT Manager: [%s] error sending passwd rsp message (throwing exception)", m_jobId.c_str());
        throw SendException("error sending passwd rsp message");
    }
}

void Job::SetError(int32_t code, const std::string& text) {
    m_stats->SetError(code, text);
}

void Job::AddCallback(const Functor& callback) {
    m_callbacks.push_back(callback.Clone());
}

void Job::SaveRates(uint64_t rate, uint64_t minRate) {
    m_savedRate = rate;
    m_savedMinRate = minRate;
}

std::string Job::GetRemotePassword() const {
    // When the source is not remote the destination is asked, even if it is local too; a location
    // from CreateLocalLocation has an empty password.
    const LocationImpl* remote = m_source && m_source->IsRemote() ? m_source.get() : m_destination.get();
    return remote ? remote->GetPassword() : std::string();
}

// Starts from an empty JobStats, so nothing the caller had in it remains. Rates, paths and port
// come from the session as tvcp reported it, not from the order's parameters.
void Job::GetJobStats(JobStats& stats) const {
    stats = JobStats();
    stats.job_id = m_jobId;
    stats.job_state = m_state;
    stats.src_loc_path = m_session.source;
    stats.dst_loc_path = m_session.destination;
    stats.udp_port = m_session.port;
    stats.target_rate = m_session.target_rate;
    stats.min_rate = m_session.min_rate;
    stats.encryption = m_session.encryption;
    stats.policy = PolicyName(m_session);
    const int64_t elapsed = platform::tarvo::as_monotonic_ms() - m_startMonotonicMs;
    // A negative difference would become a huge number in the unsigned field, so it is shown as 0.
    stats.elapsed_ms = elapsed > 0 ? static_cast<uint64_t>(elapsed) : 0;
    m_stats->FillJobStats(stats);
    stats.measured_link_rate_kbps = m_session.measured_bandwidth;
    stats.cookie = m_session.cookie;
    stats.ruft_version = m_session.version;
    stats.host = m_session.host;
    // Whole milliseconds, with the rest dropped: 12 s and 345678 us give 12000 + 345 = 12345.
    stats.start_time_ms = static_cast<uint64_t>(m_startTime.seconds) * 1000 +
                          static_cast<uint64_t>(m_startTime.microseconds) / 1000;
    stats.token = m_session.token;
    stats.precalc_total_bytes = m_session.pre_transfer_bytes;
    stats.precalc_total_files = m_session.pre_transfer_files;
    stats.user = m_session.user;
    stats.remote = m_session.remote;
    stats.direction = m_session.direction;
}

} // namespace Tarvo::RuftManager
