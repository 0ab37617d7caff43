#include "app/RunOutcome.h"

#include "platform/net/InetKit.h"

AgentExitStatus ExitStatusForServerFailure(int httpResult, uint32_t lastError) {
    if (httpResult != 0)
        return AgentExitStatus::ServerRefused;
    switch (lastError) {
    case platform::kInetErrorSecurityFailed:
    case platform::kInetErrorCertificateNotTrusted:
    case platform::kInetErrorCertificateNameMismatch:
        return AgentExitStatus::SecureConnectionFailed;
    default:
        return AgentExitStatus::ServerUnreachable;
    }
}

void RunOutcome::Decide(int status) {
    int undecided = kUndecided;
    m_status.compare_exchange_strong(undecided, status);
}

void RunOutcome::SetDelivered() {
    int status = m_status.load();
    while (status == kUndecided || status == static_cast<int>(AgentExitStatus::Cancelled) ||
           status >= static_cast<int>(AgentExitStatus::Interrupted)) {
        if (m_status.compare_exchange_weak(status, kSucceeded))
            return;
    }
}

int RunOutcome::ExitStatus() const {
    const int status = m_status.load();
    return status == kUndecided ? static_cast<int>(AgentExitStatus::Failed) : status;
}
