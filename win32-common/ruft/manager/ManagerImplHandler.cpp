// The manager's handler thread: the loopback listener, the loop over the management connections,
// the binding of each connection to its job, the dispatch of every message, and the failure paths.
#include "ruft/manager/ManagerImpl.h"

#include "platform/tarvo/Files.h"
#include "platform/tarvo/Log.h"
#include "platform/tarvo/System.h"
#include "ruft/manager/ManagerExceptions.h"
#include "ruft/manager/ScopedMutexLock.h"
#include "ruft/manager/TraceScope.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <exception>

namespace Tarvo::RuftManager {

using platform::tarvo::as_dbg;
using platform::tarvo::as_err;
using platform::tarvo::as_log;

namespace {

// Upper bound on one wait in poll, so CheckTimeouts still runs about once a second while no
// connection has anything to say.
constexpr int kCycleMs = 1000;
constexpr int kBacklog = 10;

// Saves errno first, because logging and closing the socket can both change it. A socket of -1
// means there is nothing to close yet.
[[noreturn]] void ListenerFailure(int socket, const char* line, const char* message) {
    const int error = errno;
    as_err(line, error);
    if (socket != -1)
        platform::tarvo::as_sock_close(socket);
    throw SocketException(message);
}

} // namespace

// Works on a local descriptor and stores it in m_listener only once listen has succeeded, so each
// failure before that closes the socket and leaves the member as it was.
void ManagerImpl::Init() {
    TraceScope trace("Init");
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener < 0)
        ListenerFailure(-1, "RUFT Manager: can't bind server socket, errno=%d (throwing exception)",
                        "error binding server socket");
    const int reuse = 1;
    ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel pick a free port. getsockname below overwrites address with the real
    // one, which is how m_port gets its value.
    address.sin_port = 0;
    if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
        ListenerFailure(listener, "RUFT Manager: can't bind server socket, errno=%d (throwing exception)",
                        "error binding server socket");
    socklen_t length = sizeof address;
    if (::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        ListenerFailure(listener,
                        "RUFT Manager: can't read server socket info, errno=%d (throwing exception)",
                        "error reading server socket info");
    m_port = ntohs(address.sin_port);
    as_log("RUFT Manager: RUFT Manager started on port %hu", m_port);
    if (::listen(listener, kBacklog) != 0)
        ListenerFailure(listener,
                        "RUFT Manager: can't set socket listen number, errno=%d (throwing exception)",
                        "error setting socket listen number");
    m_listener = listener;
    // Non-blocking, so neither Wake nor the read in DoWork can stall on it. Should it be -1, Wake
    // returns early and poll ignores the entry, leaving the loop to run on its timeout.
    m_wakeEvent = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

// Adds one to the event counter, which makes the poll in DoWork return before its timeout. Several
// calls before the next read merge into one wake-up.
void ManagerImpl::Wake() {
    if (m_wakeEvent == -1)
        return;
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = ::write(m_wakeEvent, &one, sizeof one);
}

// Both handlers end in FailAllJobs, so an exception from the loop fails the jobs and stops the
// manager instead of leaving jobs waiting for a loop that no longer runs.
void ManagerImpl::HandlerThreadMain() {
    m_handlerId = std::this_thread::get_id();
    try {
        DoWork();
    } catch (const Exception& e) {
        as_err("Internal error in RUFT management - %s", e.GetMessage().c_str());
        FailAllJobs();
    } catch (...) {
        as_err("Unexpected internal error in RUFT management");
        FailAllJobs();
    }
}

// One cycle builds the poll set, waits, drains the wake event, accepts, reads the ready
// connections and then checks timeouts. m_state is tested once per cycle, so a change takes effect
// after the current cycle ends.
void ManagerImpl::DoWork() {
    TraceScope trace("DoWork");
    while (m_state == kStarted) {
        std::vector<Connection*> polled;
        std::vector<pollfd> fds = SetFdsets(polled);
        const int ready = ::poll(fds.data(), fds.size(), kCycleMs);
        if (ready < 0) {
            const int error = errno;
            if (!IsNonFatalSocketError(error)) {
                as_err("RUFT Manager: non recoverable error selecting RUFT Job sock, errno=%d", error);
                FailAllJobs();
                break;
            }
            // An interrupted wait still checks timeouts, so frequent signals cannot put them off.
            CheckTimeouts();
            continue;
        }
        if (fds[1].revents & POLLIN) {
            // Reading resets the counter to zero. Without it poll would find the event readable on
            // every cycle and the loop would spin.
            uint64_t count = 0;
            [[maybe_unused]] const ssize_t got = ::read(m_wakeEvent, &count, sizeof count);
        }
        // The new connection goes to the end of a list, which leaves the pointers in polled valid.
        // It is polled from the next cycle on.
        if (fds[0].revents & POLLIN)
            AcceptConnection();
        as_dbg(2, "RUFT Manager: checking monitoring messages (ready=%d)", ready);
        // Slots 0 and 1 of fds hold the listener and the wake event, so polled[0] belongs to
        // fds[2].
        for (size_t i = 0; i < polled.size(); ++i) {
            as_dbg(2, "RUFT Manager: entered jsock checking loop - list has %u jsocks",
                   static_cast<unsigned>(m_openSockets.size()));
            Connection& connection = *polled[i];
            const short events = fds[i + 2].revents;
            if (connection.closed || events == 0)
                continue;
            // POLLNVAL means the descriptor is not open, so it is not read. Hang-up and error
            // still go through ReadRuftMsg, so that messages which arrived before the end are
            // handled first.
            bool lost = (events & POLLNVAL) != 0;
            if (!lost && (events & (POLLIN | POLLHUP | POLLERR)))
                lost = ReadRuftMsg(connection) != 0;
            if (lost && !connection.closed)
                HandleLostConnection(connection);
        }
        // Must follow the loop above: it erases closed connections, and polled points at those
        // entries.
        CheckTimeouts();
    }
}

// Fills fds and polled in step after the two fixed entries. DoWork relies on that order to match
// events to connections.
std::vector<pollfd> ManagerImpl::SetFdsets(std::vector<Connection*>& polled) {
    TraceScope trace("SetFdsets");
    std::vector<pollfd> fds;
    fds.push_back(pollfd{m_listener, POLLIN, 0});
    fds.push_back(pollfd{m_wakeEvent, POLLIN, 0});
    for (Connection& connection : m_openSockets) {
        if (connection.closed || connection.socket == -1)
            continue;
        fds.push_back(pollfd{connection.socket, POLLIN, 0});
        polled.push_back(&connection);
    }
    return fds;
}

bool ManagerImpl::IsNonFatalSocketError(int error) {
    return error == EINTR || error == EAGAIN || error == EMSGSIZE || error == ECONNRESET;
}

// A failed accept is logged and the loop goes on. The new entry has no job until DispatchMessage
// binds it by its first message.
void ManagerImpl::AcceptConnection() {
    const int socket = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (socket < 0) {
        as_err("RUFT Manager: error accepting new RUFT connection, errno=%d", errno);
        return;
    }
    Connection& connection = m_openSockets.emplace_back();
    connection.socket = socket;
}

// Returns 0 to keep the connection and -1 to have DoWork treat it as lost. The result of Fill is
// looked at only after the buffered messages: if a peer sends DONE and closes at once, Fill
// returns -2, but DONE is dispatched first, marks the connection closed, and the method returns 0.
int ManagerImpl::ReadRuftMsg(Connection& connection) {
    const int filled = connection.reader.Fill(connection.socket);
    // A peer may send several messages at once, or half of one: every whole message is handled,
    // and a partial one waits in the connection's buffer without holding up the other jobs.
    for (;;) {
        auto args = std::make_unique<MgmtArgs>();
        const int result = connection.reader.Next(*args);
        if (result == 1)
            break;
        // Next has already removed the bad message from the buffer, so going on makes progress
        // instead of meeting it again.
        if (result == -3) {
            as_err("RUFT Manager: parsing error in RUFT message");
            continue;
        }
        as_dbg(2, "RUFT Manager: RUFT message successfully read %s", as_mgmt_cmd2str(args->command));
        if (!DispatchMessage(connection, *args))
            return -1;
        // DONE and ERROR close the job, so whatever is still buffered behind them is not
        // dispatched.
        if (connection.closed)
            return 0;
    }
    if (filled == -2) {
        as_err("RUFT Manager: connection lost while reading a management message");
        return -1;
    }
    if (filled == -1) {
        as_err("RUFT Manager: error reading RUFT message");
        return -1;
    }
    return 0;
}

// Holds m_jobMutex for the whole message. Returning false refuses the connection: ReadRuftMsg
// passes it on as -1, and HandleLostConnection closes the socket because no job owns it.
bool ManagerImpl::DispatchMessage(Connection& connection, const MgmtArgs& args) {
    ScopedMutexLock lock(m_jobMutex);
    Job* job = FindJobBySocket(connection.socket);
    if (!job) {
        as_dbg(2, "RUFT Manager: didn't find job matching socket");
        // A connection belongs to the job named by its first message, and only when that job has
        // no connection yet: no other process can take a job over or ask for its password.
        const std::string& jobId = args.Get(MgmtArgs::UserStr);
        job = FindJob(jobId);
        if (!job) {
            as_err("RUFT Manager: user string (%s) matches no job - refusing the connection", jobId.c_str());
            return false;
        }
        // The state test also covers a job that ended without ever getting a connection, such as
        // one failed by CheckInitTimeouts.
        if (job->GetSocket() != -1 || job->GetState() == kFailed || job->GetState() == kFinished) {
            as_err("RUFT Manager: [%s] job is not waiting for a connection - refusing another",
                   jobId.c_str());
            return false;
        }
        job->SetSocket(connection.socket);
    }
    // A failed reply is only logged. The connection stays, and if the peer is really gone a later
    // read reports it.
    try {
        ProcessRuftMsg(*job, args);
    } catch (const SendException& e) {
        as_err("RUFT Manager: [%s] send error while processing management message (%s)",
               args.Get(MgmtArgs::UserStr).c_str(), e.GetMessage().c_str());
    }
    return true;
}

// Runs under the m_jobMutex taken by DispatchMessage. State and statistics are updated before
// RaiseEvent, so the event goes out with the job already up to date.
void ManagerImpl::ProcessRuftMsg(Job& job, const MgmtArgs& args) {
    TraceScope trace("ProcessRuftMsg");
    const unsigned code = static_cast<unsigned>(args.GetNumber(MgmtArgs::Code));
    switch (args.command) {
    case kMgmtInit:
        job.SetState(kConnecting);
        job.OnInit();
        RaiseEvent(job, F_EVENT_CONNECTING);
        break;
    case kMgmtQuery:
        job.AnswerQuery(args);
        RaiseEvent(job, F_EVENT_CONNECTING);
        break;
    case kMgmtSession:
        job.SetState(kStarting);
        job.UpdateSess(args);
        RaiseEvent(job, F_EVENT_SESSION_START);
        break;
    case kMgmtNotification:
        job.UpdateSessNotif(args);
        RaiseEvent(job, args.Has(MgmtArgs::BWMeasurement) ? F_EVENT_BANDWIDTH_MEASUREMENT
                                                          : F_EVENT_RATE_MODIFICATION);
        break;
    case kMgmtStats:
        job.SetState(kTransferring);
        job.UpdateStats(args);
        // IsNewFile is asked after UpdateStats, so the answer takes this message into account.
        RaiseEvent(job, job.GetStats().IsNewFile() ? F_EVENT_FILE_START : F_EVENT_PROGRESS);
        break;
    // STOP and FILEERROR concern one file, so the job state stays as it is; DONE or ERROR ends the
    // session.
    case kMgmtStop:
        job.UpdateStats(args);
        RaiseEvent(job, F_EVENT_FILE_STOP);
        break;
    case kMgmtFileError:
        job.UpdateStats(args);
        as_log("RUFT Manager: received FILEERROR msg, error=%u, %s", code,
               as_mgmt_err2str(static_cast<int>(code)));
        RaiseEvent(job, F_EVENT_FILE_ERROR);
        break;
    case kMgmtError:
        job.SetState(kFailed);
        job.UpdateStats(args);
        CloseJob(job);
        as_log("RUFT Manager: received ERROR msg, error=%u, %s", code,
               as_mgmt_err2str(static_cast<int>(code)));
        RaiseEvent(job, F_EVENT_SESSION_ERROR);
        break;
    case kMgmtDone:
        job.SetState(kFinished);
        job.UpdateStats(args);
        CloseJob(job);
        RaiseEvent(job, F_EVENT_SESSION_STOP);
        break;
    default:
        break;
    }
}

void ManagerImpl::HandleLostConnection(Connection& connection) {
    ScopedMutexLock lock(m_jobMutex);
    Job* job = FindJobBySocket(connection.socket);
    if (!job) {
        // A connection that never belonged to a job is closed here; nothing else would close it.
        platform::tarvo::as_sock_close(connection.socket);
        connection.closed = true;
        return;
    }
    // A job still bound to this socket has had neither DONE nor ERROR, since both would have
    // closed the connection, so the loss counts as a failure.
    job->SetState(kFailed);
    FailUnexpectedly(*job);
    CloseJob(*job);
    RaiseEvent(*job, F_EVENT_SESSION_ERROR);
}

// Keeps an error code the job already has, so a cause reported earlier is not replaced by the
// general text.
void ManagerImpl::FailUnexpectedly(Job& job) {
    if (job.GetStats().ErrorCode() == 0)
        job.SetError(job.GetStats().FilesComplete() > 0 ? 2 : 27, kUnexpectedFailure);
}

// The socket number is the key to the connection entry, so it is read before Close runs on the
// job.
void ManagerImpl::CloseJob(Job& job) {
    MarkClosed(job.GetSocket());
    job.Close();
}

// Only sets the flag, because DoWork and ReadRuftMsg may still hold a reference to the entry;
// PurgeClosedSockets erases it later. A job without a connection has -1 and matches nothing.
void ManagerImpl::MarkClosed(int socket) {
    if (socket == -1)
        return;
    for (Connection& connection : m_openSockets)
        if (connection.socket == socket && !connection.closed)
            connection.closed = true;
}

// Init timeouts come first, so connections they mark closed are purged in the same pass.
void ManagerImpl::CheckTimeouts() {
    CheckInitTimeouts();
    PurgeClosedSockets();
}

void ManagerImpl::CheckInitTimeouts() {
    ScopedMutexLock lock(m_jobMutex);
    const int64_t now = platform::tarvo::as_monotonic_ms();
    for (auto& [id, job] : m_jobs) {
        if (job->GetState() != kIdle)
            continue;
        // Whole seconds on the monotonic clock, so setting the wall clock has no effect. The
        // fraction is dropped: 2900 ms counts as 2, and a job fails only a full second past the
        // limit.
        const int64_t seconds = (now - job->GetStartMonotonicMs()) / 1000;
        if (seconds <= kInitTimeoutSeconds)
            continue;
        as_err("RUFT Manager: error - INIT not received after %d seconds. Closing mgmt socket.",
               kInitTimeoutSeconds);
        // Leaving kIdle also keeps the next pass from timing out the same job again.
        job->SetState(kFailed);
        CloseJob(*job);
        // A tvcp that never reported in has no part left to play.
        job->TerminateProcess();
        job->SetError(11,
                      job->GetStartResult() != 0 ? "unable to start tvcp process" : "tvcp process timed out");
        RaiseEvent(*job, F_EVENT_SESSION_ERROR);
    }
}

void ManagerImpl::PurgeClosedSockets() {
    m_openSockets.remove_if([](const Connection& connection) { return connection.closed; });
}

// The inner block releases m_jobMutex before Stop is called, so this method does not hold the lock
// across the shutdown.
void ManagerImpl::FailAllJobs() {
    {
        ScopedMutexLock lock(m_jobMutex);
        for (auto& [id, job] : m_jobs) {
            job->SetState(kFailed);
            FailUnexpectedly(*job);
            CloseJob(*job);
            RaiseEvent(*job, F_EVENT_SESSION_ERROR);
        }
    }
    Stop();
}

} // namespace Tarvo::RuftManager
