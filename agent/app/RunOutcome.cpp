/*
 * Holds how a run ended in one atomic integer and turns exit statuses into the sentences shown to
 * the user. Ordinary reports go through Decide, where the first one wins; SetDelivered is the
 * exception and may replace a cancel or a stop signal with success. Statuses above 128 carry a
 * signal number, which the text functions take out again by subtraction.
 */
#include "app/RunOutcome.h"

#include "DovrelBase/cpp/AgentExitAdvice.h"
#include "DovrelBase/cpp/Log.h"
#include "DovrelBase/cpp/SignalHandler.h"
#include "DovrelBase/cpp/StringFormat.h"
#include "platform/net/InetKit.h"

#include <csignal>

AgentExitStatus ExitStatusForServerFailure(int httpResult, uint32_t lastError) {
    // Any reply at all proves that the server was reached, so the connection's last error is not
    // consulted.
    if (httpResult != 0)
        return AgentExitStatus::ServerRefused;
    switch (lastError) {
    case platform::kInetErrorSecurityFailed:
    case platform::kInetErrorCertificateNotTrusted:
    case platform::kInetErrorCertificateNameMismatch:
        return AgentExitStatus::SecureConnectionFailed;
    // Everything else counts as unreachable, an error code of 0 included.
    default:
        return AgentExitStatus::ServerUnreachable;
    }
}

void RunOutcome::Decide(int status) {
    int undecided = kUndecided;
    // The exchange succeeds only while the status is still undecided, so later reports change
    // nothing, whichever thread they come from. The strong form matters because there is no retry:
    // a weak one may fail spuriously and lose the report.
    m_status.compare_exchange_strong(undecided, status);
}

void RunOutcome::SetDelivered() {
    int status = m_status.load();
    // A failed exchange reloads status, so the condition is tested again on what another thread
    // has just stored. For example 130 (Ctrl-C) or 7 (cancelled) becomes 0, while 6 (transfer
    // failed) ends the loop and stays.
    while (status == kUndecided || status == static_cast<int>(AgentExitStatus::Cancelled) ||
           status >= static_cast<int>(AgentExitStatus::Interrupted)) {
        if (m_status.compare_exchange_weak(status, kSucceeded))
            return;
    }
}

void RunOutcome::SetDeliveredDespiteStop(CLog* log, const char* where, const char* what) {
    if (StopSignalReceived() != 0)
        LogTo(log, kLogWarn,
              StringFormat("%s - <%s> came while the server took the completion: the %s is complete", where,
                           GetSignalText(StopSignalReceived()).c_str(), what));
    // Must come before the status is handed on below; otherwise an undecided run would be passed
    // on as Failed. A failure decided earlier is passed on unchanged.
    SetDelivered();
    // The transfer is the run's last task: a stop signal from here on ends the process with how
    // the transfer ended, not as the signal would.
    SetTaskExitStatus(ExitStatus());
}

int RunOutcome::ExitStatus() const {
    const int status = m_status.load();
    return status == kUndecided ? static_cast<int>(AgentExitStatus::Failed) : status;
}

std::string StopSignalName(int signalNumber) {
    switch (signalNumber) {
    case SIGINT:
        return "Ctrl-C (SIGINT)";
    case SIGTERM:
        return "SIGTERM";
    case SIGHUP:
        return "SIGHUP";
    case SIGQUIT:
        return "SIGQUIT";
    default:
        return "signal " + std::to_string(signalNumber);
    }
}

std::string StoppedQuestionLine(int signalNumber, const std::string& what, const std::string& result) {
    return what + " was stopped by " + StopSignalName(signalNumber) + ": " + result + ".";
}

std::string StoppedTransferLine(int exitStatus, bool upload, AgentStart start) {
    const std::string transfer = upload ? "upload" : "download";
    // Strictly greater, because 128 alone carries no signal: 143 - 128 gives 15, SIGTERM, whereas
    // 128 itself falls through to the empty result.
    if (exitStatus > static_cast<int>(AgentExitStatus::Interrupted)) {
        // The way to run it again that this run's start allows: a transfer file was deleted once read.
        const std::string resume = start == AgentStart::CommandLine
                                       ? std::string("running the same transfer again resumes it.")
                                       : "it resumes when started again: " + AgentRunAgainStep(start) + ".";
        return "The " + transfer + " was stopped by " +
               StopSignalName(exitStatus - static_cast<int>(AgentExitStatus::Interrupted)) +
               " before it ended; " + resume;
    }
    if (exitStatus != static_cast<int>(AgentExitStatus::Cancelled))
        return {};
    const std::string next = " What to do next: " + AgentExitAdvice(exitStatus, start) + ".";
    if (upload)
        return "The upload was cancelled: it was given up and nothing of it was kept; starting it again "
               "sends every block again." +
               next;
    return "The download was cancelled: the files it had not yet stored were given up, and the server "
           "was told so." +
           next;
}
