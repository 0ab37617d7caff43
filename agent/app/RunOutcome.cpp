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

int RunOutcome::ExitStatus() const {
    const int status = m_status.load();
    return status == kUndecided ? static_cast<int>(AgentExitStatus::Failed) : status;
}
