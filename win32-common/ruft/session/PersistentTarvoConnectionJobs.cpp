// The session's job orders on the RUFT manager: building and launching them, stopping and
// removing them, the manager's reset, and the release at the end of a worker thread.
#include <mutex>
#include <typeinfo>

#include "DovrelBase/cpp/ErrorCodeException.h"
#include "DovrelBase/cpp/ExceptionLog.h"
#include "DovrelBase/cpp/HWException.h"
#include "DovrelBase/cpp/StringFormat.h"
#include "DovrelBase/cpp/SysUtil.h"
#include "platform/core/Clock.h"
#include "ruft/manager/ManagerExceptions.h"
#include "ruft/session/PersistentTarvoConnection.h"
#include "ruft/session/RuftInterface.h"
#include "ruft/session/RuftTransfer.h"

namespace {

// Carries each direction's job through a fixed life. InitJobOrder fills the direction's slot,
// SubmitJobOrder launches that job and waits for readiness, and StopJobOrder ends it, waits,
// removes it and empties the slot. Both directions share one callback and one functor, made at the
// first launch, which must outlive the jobs launched with them. ResetRuftManagerInstance is the
// way out when a stop is cancelled or runs out of time: manager and both job records go together.
// ReleasePersistentTarvoConnection drives the stops under the transfer lock and then deletes the
// session.
constexpr const char* kSubmitWhere = "PersistentTarvoConnection::SubmitJobOrder";
constexpr const char* kInitWhere = "PersistentTarvoConnection::InitJobOrder";
constexpr const char* kStopWhere = "PersistentTarvoConnection::StopJobOrder";
constexpr const char* kResetWhere = "PersistentTarvoConnection::ResetRuftManagerInstance";
constexpr const char* kReleaseWhere = "PersistentTarvoConnection::ReleasePersistentTarvoConnection";

// Compares whole messages, case included. The manager's exceptions are told apart only by their
// text here, so a changed wording there would turn a tolerated error into a thrown one.
bool IsOneOf(const std::string& message, std::initializer_list<const char*> texts) {
    for (const char* text : texts)
        if (message == text)
            return true;
    return false;
}

// Pads to at least eight hex digits for log lines: 0x1a2b is printed as 0x00001a2b.
std::string Address(const void* pointer) {
    return StringFormat("0x%08lx", static_cast<unsigned long>(reinterpret_cast<uintptr_t>(pointer)));
}

} // namespace

// The session must already hold its parameters, and its manager before the launch. A failure
// reported by InitJobOrder comes back as a RuftError; one from the launch or from the wait is
// thrown, so callers have to handle both.
RuftError PersistentTarvoConnection::SubmitJobOrder(TarvoJobType type, PersistentTarvoConnection* session,
                                                    CLog* logger, const XferParams& parameters,
                                                    const EventManagementBlock* cancel) {
    if (type != TarvoJobType::Upload && type != TarvoJobType::Download) {
        // None is an ordinary request for nothing and is logged at debug; another value outside
        // the two directions is logged as a warning. Both count as success with code 0.
        LogTo(logger, type == TarvoJobType::None ? kLogDebug : kLogWarn,
              StringFormat("%s - No action taken for TarvoJobType <%s>", kSubmitWhere,
                           GetTarvoJobTypeName(type)));
        return GetRuftError(0, kSubmitWhere);
    }
    try {
        RuftError initialised = InitJobOrder(type, session, logger, parameters);
        if (initialised.Code != 0)
            return initialised;
        // The pointer is null after a successful reset, so a launch needs a manager set again
        // beforehand. This throw passes through the TarvoException handler below, which logs it
        // and throws it on.
        if (!session->m_manager)
            throw TarvoException(kSubmitWhere, "TarvoRuftManager Reference is NULL");
        // Made once and kept for later launches in either direction, so state left by an earlier
        // job has to be put back when that job is stopped.
        if (!session->m_ruftCallback) {
            session->m_ruftCallback = std::make_unique<RuftCallback>(session->m_logger.get());
            session->m_ruftCallback->TransferParameters = session->m_tarvoParameters->XferParams;
        }
        if (!session->m_callback)
            session->m_callback = std::make_unique<RuftCallbackFunctor>(session->m_ruftCallback.get());
        TarvoJob* job = session->GetTarvoJob(type);
        // The manager gets plain pointers to the order and the functor; the session keeps owning
        // both. From here on the id marks the job as launched, and StopJobOrder refuses a job
        // without one.
        job->ManagerJobId = session->m_manager->LaunchJob(job->RuftJobOrder.get(), session->m_callback.get());
        session->m_ruftCallback->FocusJob(*job->ManagerJobId);
        // The job counts as submitted only once it is ready. A failed, late or cancelled start
        // leaves through an exception, so the return below is reached only with code 0.
        session->AwaitReady(logger, kSubmitWhere, type, cancel);
        return initialised;
    } catch (const Tarvo::RuftManager::Exception& e) {
        LogTo(logger, kLogInfo,
              StringFormat("%s - Exception thrown: %s", kSubmitWhere, e.GetMessage().c_str()));
        // Manager exceptions are turned into TarvoException, so callers need not know the
        // manager's own type. The handlers after this one log and rethrow the exception unchanged.
        throw TarvoException(kSubmitWhere, e.GetMessage());
    } catch (const TarvoException& e) {
        LogTo(logger, kLogInfo, StringFormat("%s - TarvoException <%s>", kSubmitWhere, e.what()));
        throw;
    } catch (const std::exception& e) {
        LogTo(logger, kLogInfo, StringFormat("%s - exception <%s>", kSubmitWhere, e.what()));
        throw;
    } catch (const ErrorCodeException& e) {
        LogTo(logger, kLogInfo,
              StringFormat("%s - exception <%d>", kSubmitWhere, static_cast<int>(e.Code())));
        throw;
    } catch (const HWException& e) {
        LogTo(logger, kLogInfo, StringFormat("%s - HWEXCEPTION class <%s>", kSubmitWhere, typeid(e).name()));
        LogHWException(logger, kSubmitWhere, e);
        throw;
    } catch (...) {
        LogTo(logger, kLogInfo, StringFormat("%s - Exception (...)", kSubmitWhere));
        throw;
    }
}

// Only prepares the job; nothing is launched here. A manager exception becomes a RuftError with
// code -1, while other failures are thrown.
RuftError PersistentTarvoConnection::InitJobOrder(TarvoJobType type, PersistentTarvoConnection* session,
                                                  CLog* logger, const XferParams& parameters) {
    if (type != TarvoJobType::Upload && type != TarvoJobType::Download) {
        LogTo(logger, kLogWarn,
              StringFormat("%s - No action taken for TarvoJobType <%s>", kInitWhere,
                           GetTarvoJobTypeName(type)));
        return GetRuftError(0, kInitWhere);
    }
    try {
        // Built in a local and moved into the slot only when complete, so an exception on the way
        // leaves the slot as it was.
        auto job = std::make_unique<TarvoJob>(type);
        const ::TarvoParameters& tarvo = *session->m_tarvoParameters;
        std::unique_ptr<Tarvo::RuftManager::Location> local = Tarvo::RuftManager::CreateLocalLocation();
        std::unique_ptr<Tarvo::RuftManager::Location> remote = Tarvo::RuftManager::CreateRemoteLocation(
            tarvo.GetServerAddress(), tarvo.GetUserName(), tarvo.GetPassword());
        // The direction decides only which end is the source: an upload reads from the local
        // location and writes to the server, a download the reverse.
        if (type == TarvoJobType::Upload) {
            job->SrcLocation = std::move(local);
            job->DstLocation = std::move(remote);
        } else {
            job->SrcLocation = std::move(remote);
            job->DstLocation = std::move(local);
        }
        job->SetRuftJobOrder(parameters);
        session->JobSlot(type) = std::move(job);
        return GetRuftError(0, kInitWhere);
    } catch (const Tarvo::RuftManager::Exception& e) {
        LogTo(logger, kLogInfo,
              StringFormat("%s - Exception thrown: %s", kInitWhere, e.GetMessage().c_str()));
        // Only this message marks tvcp as unavailable; other manager errors leave the flag alone.
        // With the flag cleared, the release skips the orderly stop of the jobs and just lets the
        // manager go.
        if (e.GetMessage() == "tvcp not found")
            session->m_tarvoIsAvailable = false;
        return RuftError(kInitWhere, e.GetMessage(), -1);
    } catch (const TarvoException& e) {
        LogTo(logger, kLogInfo, StringFormat("%s - TarvoException <%s>", kInitWhere, e.what()));
        throw;
    } catch (...) {
        const std::string line = StringFormat("%s - Unknown Exception thrown!", kInitWhere);
        LogTo(logger, kLogInfo, line);
        // An exception of an unknown kind is treated like a missing tvcp, so the release takes the
        // same short path.
        session->m_tarvoIsAvailable = false;
        throw TarvoException(kInitWhere, line);
    }
}

// The order matters: stop, wait for the end, remove from the manager, forget in the callback, then
// empty the slot. A missing job, id or manager gives code -1 without touching anything.
RuftError PersistentTarvoConnection::StopJobOrder(PersistentTarvoConnection* session, CLog* logger,
                                                  TarvoJobType type, const EventManagementBlock* cancel) {
    TarvoJob* job = session ? session->GetTarvoJob(type) : nullptr;
    if (!job)
        return RuftError(kStopWhere, "TarvoJob is NULL", -1);
    if (!job->ManagerJobId)
        return RuftError(kStopWhere, "Manager Job Id is NULL", -1);
    if (!session->m_manager)
        return RuftError(kStopWhere, "Ruft Manager Instance is NULL", -1);
    const std::string jobId = *job->ManagerJobId;
    RuftCallback* callback = session->m_ruftCallback.get();
    if (callback)
        callback->FocusJob(jobId);
    bool running = true;
    try {
        session->m_manager->StopJob(jobId);
    } catch (const Tarvo::RuftManager::Exception& e) {
        // Both texts mean there is no running job left to stop, so the goal is already reached.
        // Any other message is a real failure and is thrown, with the job record left in its slot.
        if (!IsOneOf(e.GetMessage(), {"error stopping job - already stopped", "error locating RUFT Job"})) {
            LogTo(logger, kLogInfo,
                  StringFormat("%s - StopPersistentJob failed with Tarvo::RuftManager::Exception&: %s",
                               kStopWhere, e.GetMessage().c_str()));
            throw TarvoException(kStopWhere, e.GetMessage());
        }
        LogTo(logger, kLogInfo,
              StringFormat("%s - StopPersistentJob return error <%s>", kStopWhere, e.GetMessage().c_str()));
        // Skips the wait below: a job that is already gone may send no further end event, and
        // waiting for one could use up the full 30 seconds. The removal is still attempted.
        running = false;
    }
    if (running && callback) {
        // An absolute time on the monotonic clock, so changes to the wall clock do not move it.
        // With the clock at 5000 ms, the wait ends at 35000 ms at the latest.
        const int64_t deadline = platform::GetClock().MonotonicMs() + kSessionStopLimit.count();
        const RuftWaitEnd end = callback->WaitForJobEnd(jobId, deadline, cancel);
        if (end != RuftWaitEnd::Done) {
            // tvcp does not end its session: it is ended with the manager.
            LogTo(logger, kLogInfo,
                  StringFormat("%s - tvcp did not end the session of job <%s>%s; the RUFT manager is reset",
                               kStopWhere, jobId.c_str(),
                               end == RuftWaitEnd::Cancelled ? " (cancelled)" : " in time"));
            (void)ResetRuftManagerInstance(session, logger);
            // RemoveJob and ForgetJob are skipped on this path, because the job ended with its
            // manager. The callback outlives the reset, so its state is put back by hand.
            // Cancellation returns code 28, a timeout -1.
            callback->SetState(RuftSessionState::SessionStart);
            return end == RuftWaitEnd::Cancelled ? GetRuftError(28, kStopWhere)
                                                 : RuftError(kStopWhere, "tvcp did not end its session", -1);
        }
        // A session that ended in an error has still ended: the error is only logged, the job is
        // removed as usual and the result is 0.
        if (callback->GetJobTrack(jobId).failed) {
            const RuftError error = RuftTransfer::GetRuftErrorCode(callback, logger);
            LogTo(logger, kLogInfo,
                  StringFormat("%s - StopPersistentJob ended in SessionError <%d><%s><%s><%s>", kStopWhere,
                               error.Code, error.GetName().c_str(), error.GetDescription().c_str(),
                               error.GetMessage().c_str()));
        }
    }
    try {
        session->m_manager->RemoveJob(jobId);
    } catch (const Tarvo::RuftManager::Exception& e) {
        // A job the manager no longer knows needs no removal, so the cleanup below goes on. Other
        // messages are thrown before the callback and the slot are cleared.
        if (!IsOneOf(e.GetMessage(), {"error removing job - already stopped", "error locating RUFT Job"})) {
            LogTo(logger, kLogInfo,
                  StringFormat("%s - RemoveJob failed with Tarvo::RuftManager::Exception&: %s", kStopWhere,
                               e.GetMessage().c_str()));
            throw TarvoException(kStopWhere, e.GetMessage());
        }
        LogTo(logger, kLogInfo,
              StringFormat("%s - RemoveJob return error <%s>", kStopWhere, e.GetMessage().c_str()));
    }
    if (callback) {
        callback->ForgetJob(jobId);
        callback->SetState(RuftSessionState::SessionStart);
    }
    // Comes last because it destroys the job record. An empty slot is what tells
    // StopJobsForRelease that this direction has nothing to end.
    session->JobSlot(type).reset();
    return GetRuftError(0, kStopWhere);
}

// Ends both directions at once, not just the one that caused the reset. No exception leaves this
// method: failures are logged and returned with code -1, and a null session counts as success.
RuftError PersistentTarvoConnection::ResetRuftManagerInstance(PersistentTarvoConnection* session,
                                                              CLog* logger) {
    if (!session)
        return GetRuftError(0, kResetWhere);
    try {
        // The returned pointer replaces the session's, and null means the manager is gone. If the
        // call throws, the assignment does not happen and the job records stay.
        session->m_manager = RuftInterface::ResetRuftManagerInstance(logger, session->m_manager);
    } catch (const Tarvo::RuftManager::Exception& e) {
        const std::string line =
            StringFormat("%s - while resetting RuftManager Interface for <%s> an "
                         "Tarvo::RuftManager::Exception& occurred <%s>",
                         kResetWhere, "RuftTransfer::StopAndReset", e.GetMessage().c_str());
        LogTo(logger, kLogInfo, line);
        return RuftError(kResetWhere, line, -1);
    } catch (...) {
        const std::string line =
            StringFormat("%s - while resetting RuftManager Interface for <%s> an unknown exception occurred",
                         kResetWhere, "RuftTransfer::StopAndReset");
        LogTo(logger, kLogInfo, line);
        return RuftError(kResetWhere, line, -1);
    }
    if (session->m_manager)
        return RuftError(kResetWhere, "RuftManager Instance could not be reset", -1);
    // The destroyed manager took its jobs along.
    session->DropJobs();
    return GetRuftError(0, kResetWhere);
}

// Must run under the transfer lock, which the release holds.
RuftError PersistentTarvoConnection::StopJobsForRelease(CLog* logger, const EventManagementBlock* cancel) {
    if (IsCancelSignalled(cancel)) {
        // A cancelled transfer ends at once: the manager goes with its tvcp processes.
        return ResetRuftManagerInstance(this, logger);
    }
    // A direction without a job has nothing to end.
    const auto stop = [&](TarvoJobType type, const std::unique_ptr<TarvoJob>& job) {
        return job ? StopJobOrder(this, logger, type, cancel) : GetRuftError(0, kReleaseWhere);
    };
    // The slots are looked at one after the other. If the upload's stop times out and resets the
    // manager, the download's slot is empty by the second call, which then gives 0, and the merge
    // receives -1 and 0.
    const RuftError first = stop(TarvoJobType::Upload, m_uploadJob);
    const RuftError second = stop(TarvoJobType::Download, m_downloadJob);
    return MergeRuftErrors(kReleaseWhere, first, second);
}

std::unique_ptr<RuftError>
PersistentTarvoConnection::ReleasePersistentTarvoConnection(const std::string& caller, CLog* logger,
                                                            PersistentTarvoConnection** session,
                                                            const EventManagementBlock* cancel) {
    // Held for the whole release, including the waits for tvcp, so other users of the lock may be
    // kept waiting for up to 30 seconds per direction.
    std::lock_guard lock(RuftTransfer::TransferLock());
    std::unique_ptr<RuftError> result;
    if (!Singleton()) {
        LogTo(logger, kLogInfo,
              StringFormat("%s - <%s> Tarvo connection is NULL.  No furthur action needed", kReleaseWhere,
                           caller.c_str()));
    } else if (!session) {
        LogTo(logger, kLogInfo,
              StringFormat(
                  "%s - ERROR: reference to persistent tarvo connection to be released for <%s> is NULL",
                  kReleaseWhere, caller.c_str()));
    } else if (*session != Singleton()) {
        LogTo(logger, kLogInfo,
              StringFormat(
                  "%s - ERROR: persistent tarvo connection <%s> to be released for <%s> does not match "
                  "singleton <%s>",
                  kReleaseWhere, Address(*session).c_str(), caller.c_str(), Address(Singleton()).c_str()));
    } else if (!Singleton()->m_tarvoIsAvailable) {
        LogTo(logger, kLogInfo,
              StringFormat(
                  "%s - ERROR: cannot release persistent tarvo connection <%s> for <%s>. Tarvo not available",
                  kReleaseWhere, Address(Singleton()).c_str(), caller.c_str()));
        // Whatever manager it had goes too, with its thread.
        RuftInterface::ReleaseRuftManagerInstance(logger);
        // The manager has just been released, so the pointer and the job records must go before
        // the session is deleted; its destructor ends jobs that still count as launched.
        Singleton()->m_manager = nullptr;
        Singleton()->DropJobs();
    } else {
        try {
            // Stored before the cleanup that follows, so an exception in a later step still
            // returns the result of ending the jobs.
            result = std::make_unique<RuftError>(Singleton()->StopJobsForRelease(logger, cancel));
            // The functor belongs to the session and is freed with it, so the manager must let go
            // of it first. After a reset the manager is already null and there is nothing to
            // unregister.
            if (Singleton()->m_manager && Singleton()->m_callback)
                Singleton()->m_manager->RemoveGlobalCallback(Singleton()->m_callback.get());
            RuftInterface::ReleaseRuftManagerInstance(logger);
            Singleton()->m_manager = nullptr;
            Singleton()->DropJobs();
        } catch (const Tarvo::RuftManager::Exception& e) {
            // Each handler in this chain logs and returns at once, before the delete below. The
            // singleton and the caller's pointer then stay set, and DeleteLeftoverSession can
            // still delete the session at program end.
            LogTo(logger, kLogInfo,
                  StringFormat("%s - Tarvo::RuftManager::Exception& thrown: %s", kReleaseWhere,
                               e.GetMessage().c_str()));
            return result;
        } catch (const TarvoException& e) {
            LogTo(logger, kLogInfo, StringFormat("%s - TarvoException <%s>", kReleaseWhere, e.what()));
            return result;
        } catch (const std::exception& e) {
            LogTo(logger, kLogInfo, StringFormat("%s - std::exception& <%s>", kReleaseWhere, e.what()));
            return result;
        } catch (const ErrorCodeException& e) {
            LogTo(logger, kLogInfo,
                  StringFormat("%s - dword exception <%d>%s", kReleaseWhere, static_cast<int>(e.Code()),
                               SysUtil::GetErrorText(e.Code()).c_str()));
            return result;
        } catch (...) {
            LogTo(logger, kLogInfo, StringFormat("%s - Exception (...)", kReleaseWhere));
            return result;
        }
    }
    // Also reached when there was no session: deleting a null pointer does nothing, and the
    // caller's pointer is cleared all the same.
    delete Singleton();
    Singleton() = nullptr;
    if (session)
        *session = nullptr;
    return result;
}
