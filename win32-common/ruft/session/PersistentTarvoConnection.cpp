// The session's life: creation on first use, the readiness of its job orders, its records and
// dump, and the deletion that ends its jobs first.
#include "ruft/session/PersistentTarvoConnection.h"

#include <cinttypes>
#include <mutex>
#include <typeinfo>

#include "DovrelBase/cpp/DumpLayout.h"
#include "DovrelBase/cpp/ErrorCodeException.h"
#include "DovrelBase/cpp/ExceptionLog.h"
#include "DovrelBase/cpp/HWException.h"
#include "DovrelBase/cpp/StringFormat.h"
#include "DovrelBase/cpp/SysUtil.h"
#include "platform/core/Clock.h"
#include "ruft/manager/ManagerExceptions.h"
#include "ruft/session/RuftInterface.h"
#include "ruft/session/RuftTransfer.h"
#include "transfer/policy/XferParameters.h"

namespace {

constexpr const char* kGetWhere = "PersistentTarvoConnection::GetPersistentTarvoConnection";

// Uses the monotonic clock, so setting the system time does not move a deadline. A span of 2000 ms
// taken at 5000 gives 7000.
int64_t DeadlineAfter(std::chrono::milliseconds span) {
    return platform::GetClock().MonotonicMs() + span.count();
}

} // namespace

// Returns the pointer by reference so that callers can replace it. It takes no lock itself:
// TransferLock must be held around each use.
PersistentTarvoConnection*& PersistentTarvoConnection::Singleton() {
    static PersistentTarvoConnection* session = nullptr;
    return session;
}

// The manager is reset first, while the jobs and the callback it reports to still exist.
// HasLaunchedJobs reads the job records, so it has to run before they are freed. The manager is
// not owned here, hence the plain null at the end. Singleton() is left untouched, so whoever
// deletes the session must clear it.
PersistentTarvoConnection::~PersistentTarvoConnection() {
    if (m_manager && HasLaunchedJobs())
        m_manager = RuftInterface::ResetRuftManagerInstance(m_logger.get(), m_manager);
    m_downloadJob.reset();
    m_uploadJob.reset();
    m_tarvoParameters.reset();
    m_ruftCallback.reset();
    m_callback.reset();
    m_logger.reset();
    m_manager = nullptr;
}

// The lock covers the reading of the pointer only; it does not keep the session alive after the
// return.
PersistentTarvoConnection* PersistentTarvoConnection::GetSingleton() {
    std::lock_guard lock(RuftTransfer::TransferLock());
    return Singleton();
}

void PersistentTarvoConnection::DeleteLeftoverSession(CLog* logger) {
    std::lock_guard lock(RuftTransfer::TransferLock());
    if (!Singleton())
        return;
    LogTo(logger, kLogInfo,
          StringFormat("%s - deleting the persistent tarvo connection left behind",
                       "PersistentTarvoConnection::DeleteLeftoverSession"));
    // Deleting and clearing happen under one lock, so GetSingleton cannot return the freed session
    // in between.
    delete Singleton();
    Singleton() = nullptr;
}

void PersistentTarvoConnection::SetTarvoParameters(const ::TarvoParameters& parameters) {
    m_tarvoParameters = std::make_unique<::TarvoParameters>(parameters);
}

// Any type other than Upload yields the download slot, whereas GetTarvoJob answers null for other
// types. Pass only Upload or Download.
std::unique_ptr<TarvoJob>& PersistentTarvoConnection::JobSlot(TarvoJobType type) {
    return type == TarvoJobType::Upload ? m_uploadJob : m_downloadJob;
}

TarvoJob* PersistentTarvoConnection::GetTarvoJob(TarvoJobType type) const {
    if (type == TarvoJobType::Upload)
        return m_uploadJob.get();
    if (type == TarvoJobType::Download)
        return m_downloadJob.get();
    return nullptr;
}

// An empty string covers both a missing job and a job that was never launched. Callers rely on
// that as their test for a launched job.
std::string PersistentTarvoConnection::GetManagerJobId(TarvoJobType type) const {
    const TarvoJob* job = GetTarvoJob(type);
    return job && job->ManagerJobId ? *job->ManagerJobId : std::string();
}

bool PersistentTarvoConnection::HasLaunchedJobs() const {
    return (m_uploadJob && m_uploadJob->ManagerJobId) || (m_downloadJob && m_downloadJob->ManagerJobId);
}

void PersistentTarvoConnection::DropJobs() {
    for (TarvoJobType type : {TarvoJobType::Upload, TarvoJobType::Download}) {
        std::unique_ptr<TarvoJob>& job = JobSlot(type);
        // The callback must forget the job before the reset, because the id it is told lives
        // inside the job. A job that was never launched has no id and is simply freed.
        if (job && job->ManagerJobId && m_ruftCallback)
            m_ruftCallback->ForgetJob(*job->ManagerJobId);
        job.reset();
    }
}

CLog* PersistentTarvoConnection::CreateLogger() {
    return ::CreateLogger("ZantroConnect", GetLoggerName("ZantroConnect"), kLogInfo);
}

void PersistentTarvoConnection::LogTargetRate(const XferParams& parameters, CLog* logger) {
    LogTo(logger, kLogInfo,
          StringFormat("%s - target_rate will be <%" PRIu64 "> with minimum_rate <%" PRIu64 ">", kGetWhere,
                       parameters.target_rate, parameters.min_rate));
}

// The two jobs are dumped in full, one level deeper, while the other objects appear as addresses
// only.
std::string PersistentTarvoConnection::Dump(const std::string& indent) const {
    const std::string deeper = indent + "    ";
    std::string text = DumpHeader(indent, "PersistentTarvoConnection:", this);
    text += DumpField(indent, "CLog") + DumpAddress(m_logger.get());
    text += DumpField(indent, "TarvoParameters") + DumpAddress(m_tarvoParameters.get());
    text += DumpField(indent, "RuftCallback") + DumpAddress(m_ruftCallback.get());
    text += DumpField(indent, "DownloadTarvoJob") + DumpAddress(m_downloadJob.get());
    if (m_downloadJob)
        text += m_downloadJob->Dump(deeper);
    text += DumpField(indent, "UploadTarvoJob") + DumpAddress(m_uploadJob.get());
    if (m_uploadJob)
        text += m_uploadJob->Dump(deeper);
    text += DumpField(indent, "Manager") + DumpAddress(m_manager);
    text += DumpField(indent, "Callback") + DumpAddress(m_callback.get());
    text += DumpField(indent, "SessionIsBusy") + StringFormat("<%s>\n", m_sessionIsBusy ? "true" : "false");
    text +=
        DumpField(indent, "TarvoIsAvailable") + StringFormat("<%s>\n", m_tarvoIsAvailable ? "true" : "false");
    return text;
}

RuftError PersistentTarvoConnection::GetPersistentTarvoConnection(
    XferParameters* parameters, CLog* logger, const std::string& where, const std::string& cookie,
    TarvoJobType type, PersistentTarvoConnection** session, const EventManagementBlock* cancel) {
    // Held for the whole call, including the wait for tvcp, so two threads cannot both create a
    // session. It also means that other users of TransferLock wait as long.
    std::lock_guard lock(RuftTransfer::TransferLock());
    RuftError result = GetRuftError(0, kGetWhere);
    // Tells that the parameters were complete, not that a session exists. With incomplete
    // parameters the caller gets null even if a session is open.
    bool found = false;
    if (!parameters)
        result = RuftError(kGetWhere, "XferParameters is NULL", -1);
    else if (!parameters->TarvoParameters)
        result = RuftError(kGetWhere, "XferParameters.TarvoParameters is NULL", -1);
    else if (!parameters->TarvoParameters->XferParams)
        result = RuftError(kGetWhere, "XferParameters.TarvoParameters.XferParams is NULL", -1);
    else {
        found = true;
        // The order of this call carries the cookie; the caller's parameters stay as they are.
        std::unique_ptr<XferParams> order(CopyXferParams(*parameters->TarvoParameters->XferParams));
        order->cookie = cookie;
        try {
            if (Singleton())
                result = Singleton()->UseExistingSession(logger, where, type, *order, cancel);
            else
                result = CreateSession(logger, where, *parameters->TarvoParameters, type, *order, cancel);
        } catch (const Tarvo::RuftManager::Exception& e) {
            // A manager exception becomes an error result with code -1, while the known kinds
            // below are logged and rethrown.
            LogTo(logger, kLogInfo,
                  StringFormat("%s - Exception thrown: %s", kGetWhere, e.GetMessage().c_str()));
            // Compares the exact text, so rewording that message would break this check. Once the
            // flag is false, later calls return early from UseExistingSession and do not try to
            // launch tvcp again.
            if (e.GetMessage() == "tvcp not found" && Singleton())
                Singleton()->m_tarvoIsAvailable = false;
            result = RuftError(kGetWhere, e.GetMessage(), -1);
        } catch (const TarvoException& e) {
            // Stands before the std::exception handler because TarvoException is derived from it.
            // Rethrowing skips the end of the function, so `*session` keeps the value the caller
            // gave it.
            LogTo(logger, kLogInfo, StringFormat("%s - TarvoException <%s>", kGetWhere, e.what()));
            throw;
        } catch (const std::exception& e) {
            LogTo(logger, kLogInfo, StringFormat("%s - std::exception& <%s>", kGetWhere, e.what()));
            throw;
        } catch (const ErrorCodeException& e) {
            LogTo(logger, kLogInfo,
                  StringFormat("%s - dword exception <%d>%s", kGetWhere, static_cast<int>(e.Code()),
                               SysUtil::GetErrorText(e.Code()).c_str()));
            throw;
        } catch (const HWException& e) {
            LogTo(logger, kLogInfo,
                  StringFormat("%s - HWException <%s>", kGetWhere, HWException::GetText(e).c_str()));
            LogHWException(logger, kGetWhere, e);
            throw;
        } catch (...) {
            // The exception is swallowed and `result` still holds code 0, since the assignment in
            // the try block never happened. The cleared flag is the only sign of the failure, so
            // callers have to check availability too.
            LogTo(logger, kLogInfo, StringFormat("%s - Unknown Exception thrown!", kGetWhere));
            if (Singleton())
                Singleton()->m_tarvoIsAvailable = false;
        }
    }
    if (result.Code != 0)
        LogTo(logger, kLogInfo,
              StringFormat("%s - <%s> %s", kGetWhere, where.c_str(), result.GetDescription().c_str()));
    // The session is handed out even when `result` carries an error, as long as the parameters
    // were complete.
    if (session)
        *session = found ? Singleton() : nullptr;
    return result;
}

// Serves a call when a session already exists. It reuses the job of this type if that one is ready
// and still running; otherwise it submits a new order. Depending on the state of the job it may
// block in AwaitReady, and it throws when the job has failed.
RuftError PersistentTarvoConnection::UseExistingSession(CLog* logger, const std::string& where,
                                                        TarvoJobType type, const XferParams& order,
                                                        const EventManagementBlock* cancel) {
    if (!m_tarvoIsAvailable)
        return GetRuftError(0, kGetWhere); // the transfers answer "Tarvo Not Available" without the manager
    if (!m_manager) {
        m_manager = RuftInterface::GetRuftManagerInstance(logger);
        if (!m_manager) {
            LogTo(logger, kLogError,
                  StringFormat("%s - <%s> RuftInterface::GetRuftManagerInstance is NULL", kGetWhere,
                               where.c_str()));
            // Set before the throw, so the next call returns at the check above instead of asking
            // for the manager again.
            m_tarvoIsAvailable = false;
            throw TarvoException(kGetWhere, "TarvoRuftManager Reference is NULL");
        }
    }
    // Other types have no job slot; for them an existing manager is enough.
    if (type != TarvoJobType::Upload && type != TarvoJobType::Download) {
        LogTo(logger, kLogDebug,
              StringFormat("%s - Called for TarvoJobType <%d>", kGetWhere, static_cast<int>(type)));
        return GetRuftError(0, kGetWhere);
    }
    TarvoJob* job = GetTarvoJob(type);
    // A copy, not a reference: StopJobOrder may free the job that holds the id.
    const std::string jobId = GetManagerJobId(type);
    if (job && job->RuftJobOrder && !jobId.empty() && m_ruftCallback) {
        // AwaitReady throws unless the job became ready, so the code after it can count on that.
        // The track is fetched again below because the job may have ended during the wait.
        if (!m_ruftCallback->GetJobTrack(jobId).ready)
            AwaitReady(logger, where, type, cancel);
        if (!m_ruftCallback->GetJobTrack(jobId).ended) {
            m_ruftCallback->FocusJob(jobId);
            m_ruftCallback->SetState(RuftSessionState::SessionStart);
            return GetRuftError(0, kGetWhere);
        }
        // Its session ended between two files (tvcp failed or went away): never reused.
        LogTo(logger, kLogInfo,
              StringFormat("%s - <%s> the %s job <%s> has ended; launching a new one", kGetWhere,
                           where.c_str(), GetTarvoJobTypeName(type), jobId.c_str()));
        (void)StopJobOrder(this, logger, type, cancel);
    }
    const RuftError result = MergeRuftErrors(kGetWhere, GetRuftError(0, kGetWhere),
                                             SubmitJobOrder(type, this, logger, order, cancel));
    // Submitting can succeed while tvcp has already reported a failure for the new job. In that
    // case this throws, and `result` is never returned.
    CheckForSessionError(logger, where, this, type);
    return result;
}

RuftError PersistentTarvoConnection::CreateSession(CLog* logger, const std::string& where,
                                                   const ::TarvoParameters& parameters, TarvoJobType type,
                                                   XferParams& order, const EventManagementBlock* cancel) {
    auto* session = new PersistentTarvoConnection;
    session->m_logger.reset(CreateLogger());
    session->SetTarvoParameters(parameters);
    // Published before the manager is requested, so that the handlers in
    // GetPersistentTarvoConnection find a session to mark as unavailable if a later step throws.
    Singleton() = session;
    LogTargetRate(order, logger);
    // `order` is the copy made by GetPersistentTarvoConnection, so the caller's own parameters are
    // not changed.
    order.keepalive = true;
    session->m_manager = RuftInterface::GetRuftManagerInstance(logger);
    if (!session->m_manager) {
        LogTo(logger, kLogError,
              StringFormat("%s - <%s> RuftInterface::GetRuftManagerInstance is NULL", kGetWhere,
                           where.c_str()));
        session->m_tarvoIsAvailable = false;
        // Code 0 with the flag cleared, where UseExistingSession throws for the same lack of a
        // manager. The session stays in place, and later calls see the flag and return early.
        return GetRuftError(0, kGetWhere);
    }
    session->m_manager->SetDebugLevel(0);
    // No readiness check follows here: if the job is not ready by the next call for its type, that
    // call waits in AwaitReady.
    return SubmitJobOrder(type, session, logger, order, cancel);
}

// Blocks until tvcp reports the session of this job, the limit passes or `cancel` ends the wait. A
// normal return means that the job is ready and has neither failed nor ended; the other outcomes
// throw. The caller must have a launched job and a callback, since neither is checked here.
void PersistentTarvoConnection::AwaitReady(CLog* logger, const std::string& where, TarvoJobType type,
                                           const EventManagementBlock* cancel) {
    static const char* const submitWhere = "PersistentTarvoConnection::SubmitJobOrder";
    const std::string jobId = GetManagerJobId(type);
    const RuftWaitEnd end = m_ruftCallback->WaitForReady(jobId, DeadlineAfter(kSessionStartLimit), cancel);
    if (end != RuftWaitEnd::Done) {
        const bool cancelled = end == RuftWaitEnd::Cancelled;
        LogTo(logger, kLogInfo,
              cancelled ? StringFormat("%s - <%s> cancelled while tvcp started job <%s>", submitWhere,
                                       where.c_str(), jobId.c_str())
                        : StringFormat("%s - <%s> tvcp did not report the session of job <%s> within <%d> s",
                                       submitWhere, where.c_str(), jobId.c_str(),
                                       static_cast<int>(kSessionStartLimit.count() / 1000)));
        (void)ResetRuftManagerInstance(this, logger);
        // Error 28 stands for a cancelled wait and 13 for one that ran out, so the two can be told
        // apart by their code.
        throw TarvoException(submitWhere, GetRuftError(cancelled ? 28 : 13, submitWhere));
    }
    // Done only says that the wait is over, not that the session works. Failure is checked before
    // the plain end because it carries an error of its own, which the general message below would
    // hide.
    CheckForSessionError(logger, where, this, type);
    if (m_ruftCallback->GetJobTrack(jobId).ended) {
        (void)StopJobOrder(this, logger, type);
        throw TarvoException(submitWhere, "tvcp ended its session at once");
    }
}

// Throws if the job of this type has failed and does nothing otherwise. A missing session,
// callback or job id counts as no error, so it can be called before anything was launched.
void PersistentTarvoConnection::CheckForSessionError(CLog* logger, const std::string& where,
                                                     PersistentTarvoConnection* session, TarvoJobType type) {
    if (!session || !session->m_ruftCallback)
        return;
    const std::string jobId = session->GetManagerJobId(type);
    if (jobId.empty() || !session->m_ruftCallback->GetJobTrack(jobId).failed)
        return;
    // The error is read from the callback first, because stopping the job below may discard what
    // was recorded.
    RuftError error = RuftTransfer::GetRuftErrorCode(session->m_ruftCallback.get(), logger);
    LogTo(logger, kLogInfo,
          StringFormat("%s - Tarvo not available because of SESSION ERROR <%d><%s><%s><%s>", where.c_str(),
                       error.Code, error.GetName().c_str(), error.GetDescription().c_str(),
                       error.GetMessage().c_str()));
    // Replaced only after the log line is written, so the log keeps the original message while the
    // exception carries this general one.
    error.Message = "Tarvo not available because of SESSION ERROR";
    // The failed job is gone for good: the next transfer launches a new one.
    (void)StopJobOrder(session, logger, type);
    throw TarvoException("PersistentTarvoConnection::CheckForSessionError", error);
}
