/*
 * Counts the users of the socket kit so that only the first starts it and only the last stops it.
 * Initialize and Uninitialize change one process-wide count under its lock, and InetUse pairs the
 * two calls over a scope. A caller using the pair directly must release once for each Initialize
 * that returned true.
 */
#include "transfer/http/InetManager.h"

#include "DovrelBase/cpp/Log.h"
#include "DovrelBase/cpp/ScopeLock.h"
#include "DovrelBase/cpp/StringFormat.h"
#include "platform/net/InetKit.h"

namespace {

struct KitUse {
    ScopeLock lock;
    int count = 0;
};

KitUse& TheKitUse() {
    static KitUse* use = new KitUse; // kept to the very end of the process
    return *use;
}

void LogLockFailure(CLog* logger, const char* function, const std::string& where) {
    std::string text = StringFormat("%s - Failed to acquire scope lock for <%s>", function, where.c_str());
    if (logger) {
        logger->LogMessage(kLogError, text);
    } else {
        std::unique_ptr<CLog> temporary(GetLogger("SysUtil"));
        temporary->LogMessage(kLogError, text);
    }
}

} // namespace

bool InetManager::Initialize(CLog* logger, const std::string& where) {
    KitUse& use = TheKitUse();
    ScopeLockGuard guard(use.lock);
    if (!guard) {
        LogLockFailure(logger, "InetManager::Initialize", where);
        return false;
    }
    // The count rises only after a successful start, so a failed start leaves it at 0 and the next
    // caller tries again.
    if (use.count == 0 && !platform::InetInitialize()) {
        LogTo(logger, kLogError,
              StringFormat("%s - Socket kit failed to start for <%s>", "InetManager::Initialize",
                           where.c_str()));
        return false;
    }
    ++use.count;
    return true;
}

void InetManager::Uninitialize(CLog* logger, const std::string& where) {
    KitUse& use = TheKitUse();
    ScopeLockGuard guard(use.lock);
    if (!guard) {
        LogLockFailure(logger, "InetManager::Uninitialize", where);
        return;
    }
    // An unmatched release leaves the count at 0; at -1 the next Initialize would skip the start
    // and still report success.
    if (use.count <= 0) {
        LogTo(
            logger, kLogWarn,
            StringFormat("%s - Release without a use for <%s>", "InetManager::Uninitialize", where.c_str()));
        return;
    }
    if (--use.count == 0)
        platform::InetUninitialize();
}

int InetManager::GetUseCount() {
    KitUse& use = TheKitUse();
    ScopeLockGuard guard(use.lock);
    return use.count;
}

InetUse::InetUse(CLog* logger, std::string where) : m_logger(logger), m_where(std::move(where)) {
    m_taken = InetManager::Initialize(m_logger, m_where);
}

InetUse::~InetUse() {
    // Without a use of its own, a release here would give up another holder's.
    if (m_taken)
        InetManager::Uninitialize(m_logger, m_where);
}
