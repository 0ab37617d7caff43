/*
 * Keeps one process-wide record of the tvcp path and the manager pointer, and controls when the
 * manager is created and destroyed. GetRuftManagerInstance looks the path up if needed and then
 * creates the manager on demand; a reset drops only the manager, while a release also finalises,
 * so that the next use starts with a new lookup. Where both locks are held together, initLock is
 * taken before managerLock, and changes must keep that order to avoid a deadlock.
 */
#include "ruft/session/RuftInterface.h"

#include <mutex>

#include "DovrelBase/cpp/Log.h"
#include "DovrelBase/cpp/StringFormat.h"
#include "ruft/RuftError.h"
#include "ruft/manager/Environment.h"
#include "ruft/manager/ManagerExceptions.h"

namespace {

struct InterfaceState {
    // Guards initialisation and finalisation.
    std::recursive_mutex initLock;
    // Guards the manager pointer; the release holds it while the reset takes it again.
    std::recursive_mutex managerLock;
    // Means that the lookup has run, not that it found anything. With the flag set and no path,
    // tvcp was not found, and it is not looked up again until StaticFinalize.
    bool initialized = false;
    // Not owned: a remembered pointer to the singleton that Manager::Destroy ends.
    Tarvo::RuftManager::Manager* manager = nullptr;
    std::optional<std::string> tvcpPath;
};

InterfaceState& State() {
    // Built on first use, which C++ makes safe against several threads arriving at once.
    static InterfaceState state;
    return state;
}

// What the exception being handled says, for a catch-all's log line: its message when it is one
// of the kinds this layer throws or a standard exception, else that its kind is unknown.
std::string CaughtExceptionText() {
    try {
        // Rethrows the current exception to sort it by type, so this may be called only from
        // inside a catch block; elsewhere it would end the process.
        throw;
    } catch (const Tarvo::RuftManager::Exception& e) {
        return "RUFT Manager exception <" + e.GetMessage() + ">";
    } catch (const TarvoException& e) {
        return std::string("TarvoException <") + e.what() + ">";
    } catch (const std::exception& e) {
        return std::string("exception <") + e.what() + ">";
    } catch (...) {
        return "exception of an unknown kind";
    }
}

// For log lines only; a null pointer prints as 0x00000000.
std::string Address(const void* pointer) {
    return StringFormat("0x%08lx", static_cast<unsigned long>(reinterpret_cast<uintptr_t>(pointer)));
}

} // namespace

void RuftInterface::StaticInitialize(CLog* logger) {
    InterfaceState& state = State();
    std::lock_guard guard(state.initLock);
    try {
        if (!state.initialized) {
            state.tvcpPath = Tarvo::RuftManager::Environment::GetRuft2TvcpPath();
            state.manager = nullptr;
            // Set last, so a lookup that throws leaves the flag false and the next call tries
            // again. The exception itself is logged and not passed on.
            state.initialized = true;
        }
    } catch (...) {
        LogTo(logger, kLogWarn,
              StringFormat("%s - undefined exception: %s", "RuftInterface::StaticInitialize",
                           CaughtExceptionText().c_str()));
    }
}

void RuftInterface::StaticFinalize(CLog* logger) {
    InterfaceState& state = State();
    std::lock_guard guard(state.initLock);
    try {
        // Only a note for the log; the steps below also work when nothing was initialised.
        if (!state.initialized)
            LogTo(logger, kLogDebug,
                  StringFormat("%s - called when m_initialized is false", "RuftInterface::StaticFinalize"));
        std::lock_guard managerGuard(state.managerLock);
        // A manager left behind would keep its thread and its tvcp processes to the end.
        if (state.manager) {
            // Cleared before the destruction, so that a throwing Destroy leaves no stale pointer
            // behind.
            state.manager = nullptr;
            Tarvo::RuftManager::Manager::Destroy();
        }
        state.initialized = false;
        state.tvcpPath.reset();
        Tarvo::RuftManager::Environment::ForgetPaths();
    } catch (...) {
        LogTo(logger, kLogWarn,
              StringFormat("%s - undefined exception: %s", "RuftInterface::StaticFinalize",
                           CaughtExceptionText().c_str()));
    }
}

Tarvo::RuftManager::Manager* RuftInterface::GetRuftManagerInstance(CLog* logger) {
    static const char* const where = "RuftInterface::GetRuftManagerInstance";
    // Runs before managerLock is taken, because initLock must not be requested while managerLock
    // is held.
    StaticInitialize(logger);
    InterfaceState& state = State();
    std::lock_guard guard(state.managerLock);
    try {
        // Checked under the lock, so two threads cannot both create the manager. A null result is
        // not final: the next call tries again.
        if (!state.manager) {
            if (!state.tvcpPath) {
                LogTo(logger, kLogInfo,
                      StringFormat("%s - Tarvo::RuftManager::Environment::GetRuft2TvcpPath returned NULL, "
                                   "RuftManagerInstance not available <0x%08x>",
                                   where, 0));
            } else {
                state.manager = Tarvo::RuftManager::Manager::GetInstance(true);
                if (!state.manager)
                    LogTo(logger, kLogInfo,
                          StringFormat("%s - Tarvo::RuftManager::Manager::GetInstance returned NULL <0x%08x>",
                                       where, 0));
            }
        }
    } catch (const Tarvo::RuftManager::Exception& e) {
        LogTo(logger, kLogInfo,
              StringFormat("%s - Tarvo::RuftManager::Exception& thrown getting RUFT Manager Instance <%s>",
                           where, e.GetMessage().c_str()));
        // Translated so that callers need to catch only TarvoException for a manager failure.
        throw TarvoException(where, e.GetMessage());
    } catch (const TarvoException& e) {
        LogTo(
            logger, kLogInfo,
            StringFormat("%s - TarvoException * thrown getting RUFT Manager Instance <%s>", where, e.what()));
        throw;
    } catch (...) {
        LogTo(logger, kLogWarn,
              StringFormat("%s - %s thrown getting RUFT Manager Instance", where,
                           CaughtExceptionText().c_str()));
        // Unlike the two handlers above, this one does not throw: the caller gets null and must
        // check for it.
        state.manager = nullptr;
    }
    return state.manager;
}

Tarvo::RuftManager::Manager* RuftInterface::ResetRuftManagerInstance(CLog* logger,
                                                                     Tarvo::RuftManager::Manager* manager) {
    static const char* const where = "RuftInterface::ResetRuftManagerInstance";
    InterfaceState& state = State();
    LogTo(logger, kLogInfo,
          StringFormat("%s - Destroy RuftManagerInstance at <%s> singleton at <%s>", where,
                       Address(manager).c_str(), Address(state.manager).c_str()));
    std::lock_guard guard(state.managerLock);
    try {
        state.manager = nullptr;
        // The argument only decides whether to destroy and what to return; Destroy itself takes no
        // pointer and acts on the singleton.
        if (manager)
            Tarvo::RuftManager::Manager::Destroy();
        LogTo(logger, kLogInfo,
              StringFormat("%s - RuftManager Instance at <%s> was successfully reset", where,
                           Address(manager).c_str()));
        return nullptr;
    } catch (...) {
        LogTo(logger, kLogInfo,
              StringFormat("%s - %s during reset for RuftManagerInstance at <%s>", where,
                           CaughtExceptionText().c_str(), Address(manager).c_str()));
        // The remembered pointer is already cleared at this point, so the next
        // GetRuftManagerInstance asks the manager class anew even though the reset failed.
        return manager;
    }
}

void RuftInterface::ReleaseRuftManagerInstance(CLog* logger) {
    InterfaceState& state = State();
    {
        std::lock_guard guard(state.managerLock);
        try {
            if (state.manager)
                ResetRuftManagerInstance(logger, state.manager);
            state.manager = nullptr;
        } catch (...) {
            LogTo(logger, kLogWarn,
                  StringFormat("%s - %s releasing the RUFT Manager Instance",
                               "RuftInterface::ReleaseRuftManagerInstance", CaughtExceptionText().c_str()));
        }
    }
    // Called after the block has released managerLock, since StaticFinalize takes initLock first.
    // Calling it inside the block would reverse the lock order.
    StaticFinalize(logger);
}

// The answer holds only for the moment of the call; another thread may create or reset the manager
// right after.
bool RuftInterface::HasManager() {
    InterfaceState& state = State();
    std::lock_guard guard(state.managerLock);
    return state.manager != nullptr;
}
