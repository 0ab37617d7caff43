/*
 * Moves one file at a time over a persistent tvcp session and turns what tvcp reports into a
 * single RuftError. A transfer goes to the installed backend if there is one; otherwise its
 * arguments are packed into a Call, which passes under the transfer lock to RunFile (get a
 * session, add the file) and WaitForFile (wait, add a silent upload again). The session's
 * RuftCallback is the shared state: it must expect the file before the manager gets it, and its
 * state is read before it is set back for the next file. TransferUsingPersistentTarvoConnection
 * handles exceptions, resets a failed session and marks it idle.
 */
#include "ruft/session/RuftTransfer.h"

#include <atomic>
#include <memory>
#include <optional>

#include "DovrelBase/cpp/ErrorCodeException.h"
#include "DovrelBase/cpp/HWException.h"
#include "DovrelBase/cpp/Log.h"
#include "DovrelBase/cpp/StringFormat.h"
#include "DovrelBase/cpp/SysUtil.h"
#include "platform/core/Clock.h"
#include "ruft/TarvoStatusContext.h"
#include "ruft/manager/Manager.h"
#include "ruft/manager/ManagerExceptions.h"
#include "ruft/session/PersistentTarvoConnection.h"
#include "transfer/policy/XferParameters.h"

namespace {

constexpr const char* kUploadWhere = "RuftTransfer::UploadFileUsingPersistentTarvoConnection";
constexpr const char* kDownloadWhere = "RuftTransfer::DownloadFileUsingPersistentTarvoConnection";
constexpr const char* kResultWhere = "RuftTransfer::GetRuftResultCode";
constexpr const char* kErrorWhere = "RuftTransfer::GetRuftErrorCode";
// Nothing sleeps for this long. It only converts the time since the file was added into the loop
// count of the stall warning: 50000 ms / 50 = 1000, printed as <01000>.
constexpr int kPollMs = 50;
// The failure of a file that tvcp never took because its session had ended before.
constexpr const char* kEndedBeforeTheFile = "tvcp ended before it took the file";

// Null sends transfers to the persistent session. The pointer is not owned and the atomic guards
// only its value, so a backend has to outlive the calls that have already loaded it.
std::atomic<RuftTransferBackend*> g_backend{nullptr};

// The snapshot checks of GetRuftResultCode and GetRuftErrorCode: a failure record, or none with
// both copies filled.
std::optional<RuftError> TakeSnapshots(RuftCallback* callback, const char* where,
                                       std::unique_ptr<RuftJobStats>& job,
                                       std::unique_ptr<RuftFileStats>& file) {
    if (!callback)
        return RuftError(where, "RuftCallback is NULL", -1);
    callback->CopySnapshots(job, file);
    if (!job)
        return RuftError(where, "RuftCallback.RuftJobStats is NULL", -1);
    if (!file)
        return RuftError(where, "RuftCallback.RuftFileStats is NULL", -1);
    return std::nullopt;
}

// The code's row of tvcp's error table (its retryable flag included) with tvcp's own text as
// the message; a code without a row carries that text throughout.
RuftError ErrorOf(const char* where, int code, const std::string& text) {
    // tvcp's exact text in Message matters beyond the log: IsLostTvcp recognises a lost tvcp by
    // comparing that text, so rewording it here would stop a file cut off midway from being marked
    // retryable.
    RuftError error = GetRuftError(code, where);
    error.Message = text;
    if (!RuftError::FindRow(code))
        error.Name = error.Description = text;
    return error;
}

// The file's error, else the session's, else success.
RuftError ChooseResult(const char* where, const RuftJobStats& job, const RuftFileStats& file) {
    // The file's own error wins over the session's: file 20 with session 12 gives 20, file 0 with
    // session 12 gives 12, and only 0 in both gives success.
    if (file.FileStats->err_code != 0)
        return ErrorOf(where, file.FileStats->err_code, file.FileStats->err_description);
    if (job.JobStats->err_code != 0)
        return ErrorOf(where, job.JobStats->err_code, job.JobStats->err_description);
    return GetRuftError(0, where);
}

} // namespace

// Carries one transfer through the private methods; the strings are its own copies, the pointers
// are borrowed. The first eight members are filled by position in the upload and download entry
// points, so reordering them or inserting one among them changes what those lists set.
struct RuftTransfer::Call {
    TarvoJobType type;
    const char* where;
    CLog* logger;
    TarvoStatusContext* context;
    XferParameters* parameters;
    std::string cookie;
    std::string source;
    std::string destination;
    bool verbose = true;
    const EventManagementBlock* cancel = nullptr;
    PersistentTarvoConnection* session = nullptr;
    // The session's state when the wait ended, kept because RunFile puts the callback itself back
    // to SessionStart. Paths that return before the wait leave this default and so cause no reset.
    RuftSessionState finalState = RuftSessionState::SessionStart;

    bool IsUpload() const { return type == TarvoJobType::Upload; }
    // The session is idle again and its callback forgets the file (and the status context).
    void EndFile() const {
        // Failures that came before a session was obtained end up here too, so there may be
        // nothing to release. Otherwise the callback drops the file before the session is marked
        // idle.
        if (!session)
            return;
        if (RuftCallback* callback = session->GetRuftCallback())
            callback->EndFile();
        session->SetSessionBusy(false);
    }
};

std::recursive_mutex& RuftTransfer::TransferLock() {
    static std::recursive_mutex lock;
    return lock;
}

RuftTransferBackend* RuftTransfer::SetBackend(RuftTransferBackend* backend) {
    return g_backend.exchange(backend);
}

RuftError RuftTransfer::UploadFile(CLog* logger, TarvoStatusContext* context, XferParameters* parameters,
                                   const std::string& cookie, const std::string& source,
                                   const std::string& destination) {
    // The backend is loaded once, so a swap during the call does not redirect it. It is called
    // without TransferLock, which is taken here only on the persistent path.
    if (RuftTransferBackend* backend = g_backend.load())
        return backend->UploadFile(logger, context, parameters, cookie, source, destination);
    return UploadFileUsingPersistentTarvoConnection(logger, context, parameters, cookie, source, destination);
}

RuftError RuftTransfer::DownloadFile(CLog* logger, TarvoStatusContext* context, XferParameters* parameters,
                                     const std::string& trackingId, const std::string& remoteName,
                                     const std::string& localPath) {
    if (RuftTransferBackend* backend = g_backend.load())
        return backend->DownloadFile(logger, context, parameters, trackingId, remoteName, localPath);
    return DownloadFileUsingPersistentTarvoConnection(logger, context, parameters, trackingId, remoteName,
                                                      localPath);
}

RuftError RuftTransfer::UploadFileUsingPersistentTarvoConnection(CLog* logger, TarvoStatusContext* context,
                                                                 XferParameters* parameters,
                                                                 const std::string& cookie,
                                                                 const std::string& source,
                                                                 const std::string& destination) {
    Call call{TarvoJobType::Upload, kUploadWhere, logger, context, parameters, cookie, source, destination};
    return TransferUsingPersistentTarvoConnection(call);
}

RuftError RuftTransfer::DownloadFileUsingPersistentTarvoConnection(CLog* logger, TarvoStatusContext* context,
                                                                   XferParameters* parameters,
                                                                   const std::string& cookie,
                                                                   const std::string& source,
                                                                   const std::string& destination) {
    Call call{
        TarvoJobType::Download, kDownloadWhere, logger, context, parameters, cookie, source, destination};
    return TransferUsingPersistentTarvoConnection(call);
}

RuftError RuftTransfer::TransferUsingPersistentTarvoConnection(Call& call) {
    call.verbose = call.context ? call.context->DetailedLoggingEnabled : true;
    call.cancel = call.context ? call.context->CancelEventManagementBlock : nullptr;
    const char* where = call.where;
    CLog* logger = call.logger;
    // A transfer in flight is bounded by its own deadlines, so this wait is bounded too.
    std::lock_guard lock(TransferLock());
    RuftError result;
    try {
        // Refusals found before the wait come back as a RuftError and share the ending below.
        // Exceptions differ: the manager's are wrapped in a TarvoException, the other known types
        // are rethrown after cleanup, and an unknown one becomes a result with Code -1.
        result = RunFile(call);
    } catch (const Tarvo::RuftManager::Exception& e) {
        LogTo(logger, kLogInfo, StringFormat("%s - Exception thrown: %s", where, e.GetMessage().c_str()));
        call.EndFile();
        (void)StopAndReset(call.type, call.session, logger);
        // The manager refused the file before any of it moved, and the session starts afresh: a
        // retry is safe.
        RuftError error(where, e.GetMessage(), -1);
        error.Retryable = true;
        throw TarvoException(where, error);
    } catch (const TarvoException& e) {
        LogTo(logger, kLogInfo,
              StringFormat(call.IsUpload() ? "%s - TarvoException <%s>" : "%s - exception <%s>", where,
                           e.what()));
        call.EndFile();
        (void)StopAndReset(call.type, call.session, logger);
        throw;
    } catch (const std::exception& e) {
        LogTo(logger, kLogInfo,
              StringFormat(call.IsUpload() ? "%s - std::exception& <%s>" : "%s - exception <%s>", where,
                           e.what()));
        call.EndFile();
        throw;
    } catch (const ErrorCodeException& e) {
        const uint32_t code = e.Code();
        LogTo(logger, kLogInfo,
              call.IsUpload() ? StringFormat("%s - dword exception <%d>%s", where, static_cast<int>(code),
                                             SysUtil::GetErrorText(code).c_str())
                              : StringFormat("%s - exception <%d>", where, static_cast<int>(code)));
        call.EndFile();
        throw;
    } catch (...) {
        LogTo(logger, kLogInfo,
              StringFormat(call.IsUpload() ? "%s - unknown exception (...)" : "%s - Exception (...)", where));
        call.EndFile();
        result = RuftError(where, "Unknown Exception", -1);
    }
    if (result.Code != 0)
        LogTo(logger, kLogInfo,
              StringFormat("%s - transfer ended with error <%d><%s>", where, result.Code,
                           result.GetName().c_str()));
    // Only SessionError leads to a reset at this point; in other states the session stays as
    // RunFile left it. The reset comes before EndFile, so the session still counts as busy
    // meanwhile, and its outcome is merged with the file's.
    if (call.finalState == RuftSessionState::SessionError)
        result = MergeRuftErrors(where, result, StopAndReset(call.type, call.session, logger));
    call.EndFile();
    return result;
}

RuftError RuftTransfer::RunFile(Call& call) {
    const char* where = call.where;
    CLog* logger = call.logger;
    // The session is written straight into the Call, not into a local, so that the caller's
    // handlers can still release and reset it if a later step throws.
    RuftError status = PersistentTarvoConnection::GetPersistentTarvoConnection(
        call.parameters, logger, where, call.cookie, call.type, &call.session, call.cancel);
    if (status.Code != 0)
        return status;
    if (!call.session)
        return RuftError(where, "PersistentTarvoConnection is null", -1);
    if (!call.session->IsTarvoAvailable())
        return RuftError(where, "Tarvo Not Available", -1);

    if (call.IsUpload())
        call.session->SetSessionBusy(true);
    RuftError validation = ValidateXferParameters(call.parameters, logger, call.source, call.destination);
    if (validation.Code != 0)
        return validation;
    call.session->SetSessionBusy(true);

    RuftCallback* callback = call.session->GetRuftCallback();
    Tarvo::RuftManager::Manager* manager = call.session->GetManager();
    if (!callback || !manager)
        return RuftError(where, "Tarvo Not Available", -1);
    const std::string jobId = call.session->GetManagerJobId(call.type);
    // The callback has to know the file before AddSourcePath hands it to the manager. A report may
    // follow at once, and WaitForFile depends on the callback tying it to this file.
    callback->ExpectFile(jobId, call.source, call.destination, call.context);
    if (call.verbose) {
        if (call.IsUpload())
            LogTo(logger, kLogInfo,
                  StringFormat("%s - Tarvo transfer of <%s> to <%s>", where, call.source.c_str(),
                               call.destination.c_str()));
        else
            LogTo(logger, kLogInfo,
                  StringFormat("%s - Tarvo Download of <%s> to <%s> using persistent connection <%p>\n%s",
                               where, call.source.c_str(), call.destination.c_str(),
                               static_cast<void*>(call.session), call.session->Dump("    ").c_str()));
    }
    manager->SetDebugLevel(0);
    manager->AddSourcePath(jobId, call.source, call.destination, 0, 0);

    const RuftWaitEnd end = WaitForFile(call);
    call.finalState = callback->GetState();
    const bool fileMoved = callback->FileEventSeen();
    RuftError result;
    if (end == RuftWaitEnd::Done) {
        if (call.verbose && call.IsUpload())
            LogTo(logger, kLogInfo,
                  StringFormat("%s - Transfer has finished. Session State <%s>", where,
                               RuftSessionStateName(static_cast<int>(call.finalState))));
        // An error is made retryable below in two cases, both needing SessionError: no event of
        // the file was seen, or the error is that of a lost tvcp. A file error in a session that
        // did not fail keeps the Retryable flag that GetRuftError gave it.
        result = GetRuftResultCode(callback, logger, call.verbose, call.source, call.destination);
        // The session failed before tvcp touched the file (nothing moved), or tvcp went away in
        // the middle of it (the file is not at fault): the session starts afresh, and sending the
        // file again is harmless.
        if (result.Code != 0 && call.finalState == RuftSessionState::SessionError &&
            (!fileMoved || IsLostTvcp(result))) {
            if (fileMoved) {
                LogTo(logger, kLogWarn,
                      StringFormat("%s - tvcp was lost during <%s>: a fresh tvcp takes it again", where,
                                   call.source.c_str()));
            } else if (IsLostTvcp(result)) {
                // tvcp had gone before it took the file (it ended after the previous one, and the
                // end was seen only now): its session ended between two files, and no tvcp was
                // lost in the middle of this one.
                LogTo(logger, kLogWarn,
                      StringFormat("%s - tvcp ended before it took <%s>: a fresh tvcp takes it", where,
                                   call.source.c_str()));
                // IsLostTvcp goes by the message, so with this text the result no longer passes
                // for a tvcp lost in the middle of a file. The code is left as tvcp gave it.
                result.Message = kEndedBeforeTheFile;
            }
            result.Retryable = true;
        }
    } else {
        const bool cancelled = end == RuftWaitEnd::Cancelled;
        LogTo(logger, kLogInfo,
              cancelled
                  ? StringFormat("%s - Tarvo transfer of <%s> cancelled", where, call.source.c_str())
                  : StringFormat("%s - no report of <%s> from tvcp for <%d> s: the transfer is stalled",
                                 where, call.source.c_str(), static_cast<int>(kSilenceLimit.count() / 1000)));
        // Code 28 reports a cancel and 40 the silence limit, the timeout described at
        // kSilenceLimit. The snapshots are not consulted, since no end of the file was reported.
        result = GetRuftError(cancelled ? 28 : 40, where);
        call.EndFile();
        // tvcp may still work on the file: its job goes, with the manager.
        (void)PersistentTarvoConnection::ResetRuftManagerInstance(call.session, logger);
    }
    callback->EndFile();
    // Without this, a SessionError left by this file could be read as the state of the next one.
    // The caller decides on a reset from call.finalState, which was saved above.
    callback->SetState(RuftSessionState::SessionStart);
    return result;
}

// Two limits run side by side. Silence counts from the last event and ends the transfer; the stall
// limit counts from the latest add and applies only to an upload with no file event yet. If an
// upload is added at 0 ms, the last event is also at 0 and nothing follows, the file is added
// again at 50000 and 100000, and at 150000 the wait gives up.
RuftWaitEnd RuftTransfer::WaitForFile(Call& call) {
    platform::Clock& clock = platform::GetClock();
    RuftCallback* callback = call.session->GetRuftCallback();
    const std::string jobId = call.session->GetManagerJobId(call.type);
    int64_t added = clock.MonotonicMs();
    for (;;) {
        int64_t deadline = callback->LastEventMs() + kSilenceLimit.count();
        if (call.IsUpload() && !callback->FileEventSeen())
            deadline = std::min(deadline, added + kStallLimit.count());
        const RuftWaitEnd end = callback->WaitForFileEnd(deadline, call.cancel);
        if (end != RuftWaitEnd::TimedOut)
            return end;
        const int64_t now = clock.MonotonicMs();
        // Silence is tested before the stall, so when both limits fall together, as at 150000 in
        // the example above, the transfer ends instead of adding the file once more. If an event
        // arrived during the wait, neither test may hold, and the loop waits again with a later
        // deadline.
        if (now - callback->LastEventMs() >= kSilenceLimit.count())
            return RuftWaitEnd::TimedOut;
        if (call.IsUpload() && !callback->FileEventSeen() && now - added >= kStallLimit.count()) {
            LogTo(
                call.logger, kLogWarn,
                StringFormat("%s - Persistent Transfer wait loop <%05d>. Session State <%s> Last Event <%s>. "
                             "Appears to be stalled",
                             call.where, static_cast<int>((now - added) / kPollMs),
                             callback->GetSessionStateName().c_str(),
                             RuftEventName(callback->GetLastEvent()).c_str()));
            call.session->GetManager()->AddSourcePath(jobId, call.source, call.destination, 0, 0);
            // The repeated add gets a full stall limit of its own. With the old time kept, the
            // next deadline would already have passed and the file would be added again on each
            // pass.
            added = now;
        }
    }
}

// The text must match exactly, which relies on ErrorOf passing tvcp's description through
// unchanged. An error without a message does not count as a lost tvcp.
bool RuftTransfer::IsLostTvcp(const RuftError& error) {
    return error.Code != 0 && error.Message && *error.Message == Tarvo::RuftManager::kUnexpectedFailure;
}

RuftError RuftTransfer::StopAndReset(TarvoJobType type, PersistentTarvoConnection* session, CLog* logger) {
    static const char* const where = "RuftTransfer::StopAndReset";
    if (!session)
        return GetRuftError(0, where);
    RuftError stopped;
    try {
        // A TarvoException from the stop is turned into an ordinary error so that the reset below
        // still runs; a stop that returns an error does not prevent it either.
        stopped = PersistentTarvoConnection::StopJobOrder(session, logger, type);
    } catch (const TarvoException& e) {
        stopped = e.GetError();
    }
    return MergeRuftErrors(where, stopped,
                           PersistentTarvoConnection::ResetRuftManagerInstance(session, logger));
}

RuftError RuftTransfer::ValidateXferParameters(XferParameters* parameters, CLog* logger,
                                               const std::string& source, const std::string& destination) {
    static const char* const where = "RuftTransfer::ValidateXferParameters";
    const char* missing = nullptr;
    if (!parameters)
        missing = "XferParameters is NULL";
    else if (!parameters->TarvoParameters)
        missing = "XferParameters.TarvoParameters is NULL";
    else if (!parameters->TarvoParameters->XferParams)
        missing = "XferParameters.TarvoParameters.XferParams is NULL";
    if (!missing)
        return GetRuftError(0, where);
    RuftError result(where, missing, -1);
    LogTo(logger, kLogError,
          StringFormat("%s - Tarvo transfer of <%s> to <%s> FAILED. %s", where, source.c_str(),
                       destination.c_str(), result.GetDescription().c_str()));
    return result;
}

RuftError RuftTransfer::GetRuftResultCode(RuftCallback* callback, CLog* logger, bool verbose,
                                          const std::string& source, const std::string& destination) {
    const std::string transfer =
        StringFormat("Tarvo transfer of <%s> to <%s>", source.c_str(), destination.c_str());
    std::unique_ptr<RuftJobStats> job;
    std::unique_ptr<RuftFileStats> file;
    if (std::optional<RuftError> missing = TakeSnapshots(callback, kResultWhere, job, file)) {
        LogTo(logger, kLogError,
              StringFormat("%s - %s. %s FAILED", kResultWhere, missing->GetDescription().c_str(),
                           transfer.c_str()));
        return std::move(*missing);
    }
    RuftError result = ChooseResult(kResultWhere, *job, *file);
    // `verbose` silences only the success line. A failure is logged with both dumps whatever the
    // flag says.
    if (result.Code == 0) {
        if (verbose)
            LogTo(logger, kLogInfo,
                  StringFormat("%s - Transfer has finished. Returning RUFTMANAGER Status <%d><%s>",
                               kResultWhere, result.Code, result.GetDescription().c_str()));
    } else {
        const std::string indent(8, ' ');
        LogTo(
            logger, kLogError,
            StringFormat(
                "%s - Transfer has finished. Returning RUFTMANAGER Status <%d><%s> with JobStats:\n%s\nwith "
                "FileStats:\n%s",
                kResultWhere, result.Code, result.GetName().c_str(), job->Dump(indent).c_str(),
                file->Dump(indent).c_str()));
    }
    return result;
}

RuftError RuftTransfer::GetRuftErrorCode(RuftCallback* callback, CLog* logger) {
    std::unique_ptr<RuftJobStats> job;
    std::unique_ptr<RuftFileStats> file;
    if (std::optional<RuftError> missing = TakeSnapshots(callback, kErrorWhere, job, file)) {
        LogTo(logger, kLogError, "RUFT Job Not Available");
        return std::move(*missing);
    }
    RuftError result = ChooseResult(kErrorWhere, *job, *file);
    // The level follows the chosen result, while the numbers printed are the session's. A file
    // error 20 in a session with 0 is returned as 20 and logged at error level as <0>.
    LogTo(logger, result.Code == 0 ? kLogInfo : kLogError,
          StringFormat("%s - Error <%d> - <%s>", kErrorWhere, job->JobStats->err_code,
                       job->JobStats->err_description.c_str()));
    return result;
}
