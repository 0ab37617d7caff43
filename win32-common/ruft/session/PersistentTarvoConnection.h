// The persistent RUFT session of the process: one tvcp job order per direction, launched on the
// RUFT manager on first use and fed one file at a time by the RUFT file transfers. At most one
// session exists; every operation on it runs under the RUFT transfer lock.
//
// Every wait here has a deadline on the process clock and watches the caller's cancel event; a
// wait that runs out or is cancelled discards the session's jobs (the manager and its tvcp
// processes end) and ends in a RUFT error.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "DovrelBase/cpp/Log.h"
#include "ruft/RuftError.h"
#include "ruft/TarvoParameters.h"
#include "ruft/manager/Manager.h"
#include "ruft/session/RuftCallback.h"
#include "ruft/session/TarvoJob.h"

class EventManagementBlock;
class XferParameters;

class PersistentTarvoConnection {
public:
    // How long tvcp may take to report its session after a launch.
    static constexpr std::chrono::milliseconds kSessionStartLimit{60000};
    // How long tvcp may take to end its session once told to.
    static constexpr std::chrono::milliseconds kSessionStopLimit{30000};

    PersistentTarvoConnection() = default;
    // Deletes the jobs, the parameters copy, the callback, its functor and the logger. Jobs still
    // launched on the manager are ended first (the manager is destroyed), so that no event can
    // reach the deleted callback.
    ~PersistentTarvoConnection();
    PersistentTarvoConnection(const PersistentTarvoConnection&) = delete;
    PersistentTarvoConnection& operator=(const PersistentTarvoConnection&) = delete;

    // Returns the session (creating it on first use) once it is ready for a transfer of `type`.
    // `*session` receives the singleton (none when the parameters are missing). The result;
    // failures may also be thrown (TarvoException among them).
    static RuftError GetPersistentTarvoConnection(XferParameters* parameters, CLog* logger,
                                                  const std::string& where, const std::string& cookie,
                                                  TarvoJobType type, PersistentTarvoConnection** session,
                                                  const EventManagementBlock* cancel = nullptr);
    // Builds the job order of the type, launches it and waits until tvcp reports its session.
    static RuftError SubmitJobOrder(TarvoJobType type, PersistentTarvoConnection* session, CLog* logger,
                                    const XferParams& parameters,
                                    const EventManagementBlock* cancel = nullptr);
    // Builds the TarvoJob of the type with its locations and order (replacing the one before).
    static RuftError InitJobOrder(TarvoJobType type, PersistentTarvoConnection* session, CLog* logger,
                                  const XferParams& parameters);
    // Throws a TarvoException when the job of the type has failed.
    static void CheckForSessionError(CLog* logger, const std::string& where,
                                     PersistentTarvoConnection* session, TarvoJobType type);
    // Ends the job of the type (DONE, then its end awaited) and removes it.
    static RuftError StopJobOrder(PersistentTarvoConnection* session, CLog* logger, TarvoJobType type,
                                  const EventManagementBlock* cancel = nullptr);
    // Destroys the RUFT manager; the session's jobs go with it.
    static RuftError ResetRuftManagerInstance(PersistentTarvoConnection* session, CLog* logger);
    // End of a worker thread: ends the session's jobs, destroys the manager and deletes the
    // session; `*session` is cleared. The result of ending the jobs, or none when they were not
    // ended: no session, one not the caller's, tvcp not available, or an exception on the way
    // (logged).
    static std::unique_ptr<RuftError>
    ReleasePersistentTarvoConnection(const std::string& caller, CLog* logger,
                                     PersistentTarvoConnection** session,
                                     const EventManagementBlock* cancel = nullptr);
    // Program end: deletes a session left behind.
    static void DeleteLeftoverSession(CLog* logger);
    // The singleton, or null (read under the transfer lock).
    static PersistentTarvoConnection* GetSingleton();

    void SetTarvoParameters(const ::TarvoParameters& parameters);
    TarvoJob* GetTarvoJob(TarvoJobType type) const;
    std::string GetManagerJobId(TarvoJobType type) const;
    // A logger of the category "ZantroConnect" at info, named after the category and the thread.
    static CLog* CreateLogger();
    static void LogTargetRate(const XferParams& parameters, CLog* logger);
    std::string Dump(const std::string& indent) const;

    RuftCallback* GetRuftCallback() const { return m_ruftCallback.get(); }
    Tarvo::RuftManager::Manager* GetManager() const { return m_manager; }
    bool IsTarvoAvailable() const { return m_tarvoIsAvailable; }
    void SetSessionBusy(bool busy) { m_sessionIsBusy = busy; }

private:
    // The session of the process; read and written under the RUFT transfer lock only.
    static PersistentTarvoConnection*& Singleton();

    struct LoggerDeleter {
        void operator()(CLog* logger) const { CLog::Delete(logger); }
    };

    // Steps of GetPersistentTarvoConnection on an existing session and on a new one.
    RuftError UseExistingSession(CLog* logger, const std::string& where, TarvoJobType type,
                                 const XferParams& order, const EventManagementBlock* cancel);
    static RuftError CreateSession(CLog* logger, const std::string& where,
                                   const ::TarvoParameters& parameters, TarvoJobType type, XferParams& order,
                                   const EventManagementBlock* cancel);
    // Waits until the launched job of the type is ready; its failure is thrown.
    void AwaitReady(CLog* logger, const std::string& where, TarvoJobType type,
                    const EventManagementBlock* cancel);
    // Ends the job orders of both directions for a release.
    RuftError StopJobsForRelease(CLog* logger, const EventManagementBlock* cancel);
    std::unique_ptr<TarvoJob>& JobSlot(TarvoJobType type);
    bool HasLaunchedJobs() const;
    // Forgets both job records (their manager jobs are gone).
    void DropJobs();

    std::unique_ptr<CLog, LoggerDeleter> m_logger;
    std::unique_ptr<::TarvoParameters> m_tarvoParameters;
    std::unique_ptr<RuftCallback> m_ruftCallback;
    std::unique_ptr<TarvoJob> m_downloadJob;
    std::unique_ptr<TarvoJob> m_uploadJob;
    Tarvo::RuftManager::Manager* m_manager = nullptr; // not owned
    std::unique_ptr<RuftCallbackFunctor> m_callback;
    bool m_sessionIsBusy = false;
    bool m_tarvoIsAvailable = true;
};

// A worker thread's hold on the session: released with ReleasePersistentTarvoConnection when the
// scope ends, on every path out of it.
class PersistentTarvoConnectionRelease {
public:
    PersistentTarvoConnectionRelease(std::string caller, CLog* logger, const EventManagementBlock* cancel)
        : m_caller(std::move(caller)), m_logger(logger), m_cancel(cancel) {}
    ~PersistentTarvoConnectionRelease() {
        (void)PersistentTarvoConnection::ReleasePersistentTarvoConnection(m_caller, m_logger, &m_session,
                                                                          m_cancel);
    }
    PersistentTarvoConnectionRelease(const PersistentTarvoConnectionRelease&) = delete;
    PersistentTarvoConnectionRelease& operator=(const PersistentTarvoConnectionRelease&) = delete;

    // The session pointer the thread keeps (none, or the one InitializeTarvoIfAvailable gave).
    PersistentTarvoConnection*& Session() { return m_session; }

private:
    std::string m_caller;
    CLog* m_logger;
    const EventManagementBlock* m_cancel;
    PersistentTarvoConnection* m_session = nullptr;
};
