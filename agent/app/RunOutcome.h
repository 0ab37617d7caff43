// How a run of the agent ended, as its exit status tells it: 0 only when the task succeeded, one
// status of its own for each kind of failure. The dialog of a transfer and its worker thread both
// write into one outcome (any thread); the start-up turns it into the program's exit status.
#pragma once

#include "DovrelBase/cpp/AgentExitAdvice.h"

#include <atomic>
#include <cstdint>
#include <string>

class CLog;

enum class AgentExitStatus : int {
    Success = 0,
    Failed = 1,                 // the agent itself failed (an unexpected exception)
    BadArguments = 2,           // a bad command line, transfer file, tracking file or input file
    ServerUnreachable = 3,      // no connection to the server: nothing listening, no answer, no such host
    SecureConnectionFailed = 4, // the server's certificate or the TLS negotiation was refused
    ServerRefused = 5,          // the server answered the set-up with an error
    TransferFailed = 6,         // the transfer (or the output it writes) did not complete
    Cancelled = 7,              // the user cancelled before the task ended
    Interrupted = 128,          // plus the signal's number: 130 for Ctrl-C, 143 for SIGTERM
};

// The status for a failed exchange with the server: `httpResult` is the status of the reply (0:
// none came), `lastError` the connection's last error code.
AgentExitStatus ExitStatusForServerFailure(int httpResult, uint32_t lastError);

// The exit status of a run ended by a stop signal.
inline int InterruptedExitStatus(int signalNumber) {
    return static_cast<int>(AgentExitStatus::Interrupted) + signalNumber;
}

// The name a person knows a stop signal by ("Ctrl-C (SIGINT)").
std::string StopSignalName(int signalNumber);

// The line that ends the screen of a run stopped by `signalNumber` while it asked a question (the
// finder's, the settings'): `what` was stopped, and `result` is what that means.
std::string StoppedQuestionLine(int signalNumber, const std::string& what, const std::string& result);

// The line that ends the screen of a transfer stopped before it ended, by a stop signal or the
// user's cancel: what ended and what running it again does; empty for any other exit status.
// `upload` tells the two kinds of transfer apart (what a cancel gives up differs); `start` how the
// run was started (the way to run it again).
std::string StoppedTransferLine(int exitStatus, bool upload, AgentStart start);

// The first end a run reports is the one its exit status tells: a failure, the user's cancel or a
// stop signal while the task still runs, or success. What follows from it (the failures of a
// cancelled transfer, Ctrl-C on a dialog that shows the end) changes nothing.
class RunOutcome {
public:
    void SetFailure(AgentExitStatus status) { Decide(static_cast<int>(status)); }
    void SetCancelled() { Decide(static_cast<int>(AgentExitStatus::Cancelled)); }
    void SetInterrupted(int signalNumber) { Decide(InterruptedExitStatus(signalNumber)); }
    void SetSucceeded() { Decide(kSucceeded); }
    // The server took the transfer's completion: the task succeeded, also when a stop signal or
    // the user's cancel came while it answered. A failure decided before stays.
    void SetDelivered();
    // The same for a transfer whose completion the server took (`what`: "download", "upload"); a
    // stop signal that came meanwhile is logged under `where` as what it now is: too late. The
    // transfer being the run's last task, a stop signal from here on ends the process with its status.
    void SetDeliveredDespiteStop(CLog* log, const char* where, const char* what);

    bool IsDecided() const { return m_status.load() != kUndecided; }
    // The exit status; a run that ended without telling how failed.
    int ExitStatus() const;

private:
    static constexpr int kUndecided = -1;
    static constexpr int kSucceeded = static_cast<int>(AgentExitStatus::Success);
    void Decide(int status);

    std::atomic<int> m_status{kUndecided};
};
