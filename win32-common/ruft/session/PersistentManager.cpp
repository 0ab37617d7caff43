/*
 * Decides step by step whether a worker thread transfers over RUFT or falls back to streaming, and
 * keeps the dialog informed on the way. InitializeTarvoIfAvailable checks the policy, then the UDP
 * port, and only then lets SessionInitialize open the shared session. The outcome travels two
 * ways: in the returned pointer and in the policy, which is switched to streaming when the port
 * test or the session fails. Exceptions from opening the session are logged and turned into that
 * fallback, so they do not reach the caller.
 */
#include "ruft/session/PersistentManager.h"

#include <cstdint>
#include <memory>

#include "DovrelBase/cpp/HWException.h"
#include "DovrelBase/cpp/Log.h"
#include "DovrelBase/cpp/StringFormat.h"
#include "DovrelBase/cpp/WindowMessages.h"
#include "ruft/RuftError.h"
#include "ruft/manager/ManagerExceptions.h"
#include "ruft/session/PersistentTarvoConnection.h"
#include "ruft/session/UDPTest.h"
#include "transfer/policy/CZantroTransferPolicy.h"

namespace {

constexpr const char* kWhere = "PersistentManager::InitializeTarvoIfAvailable";
constexpr const char* kSessionWhere = "PersistentTarvoConnection::SessionInitialize";

// Tells the dialog (when there is one) whether RUFT will be used; false when the post failed.
bool Post(platform::HWND window, uint32_t message, LPARAM enabled) {
    // Having no window counts as success, so a caller without a dialog never gets WindowGone().
    return !window || platform::PostMessage(window, message, 0, enabled);
}

// The result of the post is dropped: a window that has gone at this point is not reported as
// WindowGone().
void StreamInstead(CZantroTransferPolicy* policy, platform::HWND window) {
    policy->SetStream();
    Post(window, MSGB_IS_TARVO_SERVICE_ENABLED, 0);
}

} // namespace

PersistentTarvoConnection* PersistentManager::WindowGone() {
    // The value is a marker and not an object, so callers must compare with it before they
    // dereference or release what they got.
    return reinterpret_cast<PersistentTarvoConnection*>(UINTPTR_MAX);
}

PersistentTarvoConnection* PersistentManager::InitializeTarvoIfAvailable(
    CZantroTransferPolicy* policy, platform::HWND window, CLog* logger, const std::string& accessUrl,
    XferParameters* parameters, TarvoJobType type, const EventManagementBlock* cancel) {
    if (!policy || !policy->IsTarvo())
        return nullptr;
    // The defaults are stored on the policy itself, so they remain there for the caller after this
    // call.
    if (!policy->TarvoParameters)
        policy->TarvoParameters = TarvoParameters::CreateDefault();
    if (!policy->TarvoParameters->TarvoEnabled)
        return Post(window, MSGB_IS_TARVO_SERVICE_ENABLED, 0) ? nullptr : WindowGone();
    Post(window, MSGB_IS_TARVO_SERVICE_ENABLED, 1);

    // The port is tried before the session is opened, so an unreachable server costs no tvcp
    // launch.
    const bool accessible = UDPTest(policy, accessUrl, 0, kUdpTestPort).IsAccessible(logger);
    if (!accessible) {
        LogTo(logger, kLogInfo, StringFormat("%s - Unable to access UDP ports", kWhere));
        policy->SetStream();
        return Post(window, MSGB_UDP_LISTENER_IS_ENABLED, 0) ? nullptr : WindowGone();
    }
    LoggedSendMessage(logger, kWhere, window, MSGB_UDP_LISTENER_IS_ENABLED, 0, 1);
    return SessionInitialize(logger, window, policy, parameters, type, cancel);
}

PersistentTarvoConnection* PersistentManager::SessionInitialize(CLog* logger, platform::HWND window,
                                                                CZantroTransferPolicy* policy,
                                                                XferParameters* parameters, TarvoJobType type,
                                                                const EventManagementBlock* cancel) {
    // Stays null when the call below throws, because the pointer is stored only on its normal
    // return.
    PersistentTarvoConnection* session = nullptr;
    try {
        const RuftError error = PersistentTarvoConnection::GetPersistentTarvoConnection(
            parameters, logger, kSessionWhere, "", type, &session, cancel);
        bool usable = true;
        if (error.Code != 0) {
            LogTo(logger, kLogInfo,
                  StringFormat(
                      "%s - PersistentTarvoConnection initialization encountered error <%d><%s> for <%s>",
                      kSessionWhere, error.Code, error.GetDescription().c_str(), kWhere));
            usable = false;
        } else if (!session || !session->IsTarvoAvailable()) {
            // Code 0 does not prove that RUFT works: it is also returned when no manager could be
            // had or when an unknown exception was swallowed. The session therefore has to be
            // asked as well.
            LogTo(logger, kLogInfo,
                  StringFormat("%s - PersistentTarvoConnection initialization returned NULL for <%s>",
                               kSessionWhere, kWhere));
            usable = false;
        }
        if (!usable)
            StreamInstead(policy, window);
    } catch (const std::exception& e) {
        // Only the wording of the log line depends on this; both kinds of exception lead to
        // streaming.
        const bool tarvo = dynamic_cast<const TarvoException*>(&e) != nullptr;
        LogTo(logger, kLogInfo,
              StringFormat(tarvo ? "%s - Tarvo Exception <%s>" : "%s - Exception <%s>", kSessionWhere,
                           e.what()));
        LogTo(logger, kLogInfo,
              StringFormat("%s - PersistentTarvoConnection initialization encountered an exception for <%s>",
                           kSessionWhere, kWhere));
        StreamInstead(policy, window);
    } catch (const HWException& e) {
        LogCaughtHWException(kSessionWhere, logger, e);
        LogTo(logger, kLogInfo,
              StringFormat("%s - PersistentTarvoConnection initialization encountered an exception for <%s>",
                           kSessionWhere, kWhere));
        StreamInstead(policy, window);
    } catch (...) {
        LogTo(logger, kLogInfo,
              StringFormat("%s - PersistentTarvoConnection initialization encountered an exception for <%s>",
                           kSessionWhere, kWhere));
        StreamInstead(policy, window);
    }
    // This can be non-null even though the policy now streams, because the session is also handed
    // out along with an error code. Whether RUFT is used must be read from the policy, not from
    // the pointer.
    return session;
}
