// Process signal handling. Stop signals (SIGINT, SIGTERM, SIGHUP, and SIGQUIT as the keyboard's
// break sequence) ask the running work to stop through the program's cancel path; fault signals
// (SIGILL, SIGFPE, SIGSEGV, SIGBUS, SIGABRT) write one line and abort the process.
#pragma once

#include <functional>
#include <string>

// The program's cancel path, called on an ordinary thread (never inside the signal handler) with
// the number of the stop signal. A second stop signal after the cancel path ran, or a stop signal
// while no cancel path is set, ends the process as the signal would by default (or with the task's
// status, once it is set).
using SignalCancelHandler = std::function<void(int signalNumber)>;

// Installs the handlers (once per process; later calls do nothing) and starts the thread that
// runs the cancel path.
void InstallSignalHandlers();
// Sets (or with an empty function clears) the cancel path. When the cancel path is running on the
// stop thread, waits for it to return first, so that what it reaches may end after this call.
void SetSignalCancelHandler(SignalCancelHandler handler);
// The task has ended with `status`: from here on, a stop signal that no cancel path takes ends the
// process at once with that status, not as the signal would (a run that succeeded says so even
// when stopped twice while it closes). A negative status withdraws it.
void SetTaskExitStatus(int status);
// At the end of the program: stop signals are ignored from here on (the process ends with its own
// status), the stop requests already received are run, and the stop thread ends, so that nothing
// runs a cancel path while static objects are destroyed.
void EndSignalHandling();
// Also writes the fatal-signal line to this file (appending); an empty path stops that. The line
// always goes to standard error.
void SetFatalSignalLogFile(const std::string& path);

// The first stop signal this process received (noted before its cancel path runs; the same note as
// platform::StopRequested), 0 when none came. Work stopped by a
// signal (a shutdown, a lost session) is not a cancel the user chose: what a later run needs to
// resume stays.
int StopSignalReceived();

// The signal's text: "SIGINT - interupt", ..., or "Signal <n>".
std::string GetSignalText(int signalNumber);

// The handler installed for every handled signal.
void SignalHandler(int signalNumber);
