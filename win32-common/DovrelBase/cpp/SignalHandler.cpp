#include "DovrelBase/cpp/SignalHandler.h"

#include "DovrelBase/cpp/Log.h"
#include "DovrelBase/cpp/StringFormat.h"
#include "DovrelBase/cpp/SysUtil.h"
#include "platform/core/FileDescriptor.h"
#include "platform/core/StopRequest.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

namespace {

// Signals that ask the running work to stop, and signals that mean the process is broken. SIGQUIT
// is the keyboard's break sequence here; SIGHUP comes when the terminal closes or the session that
// started the program is lost.
constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGQUIT, SIGHUP};
constexpr int kFatalSignals[] = {SIGILL, SIGFPE, SIGSEGV, SIGBUS, SIGABRT};

// The handler only writes the signal number into this pipe; a thread of its own reads it and runs
// the cancel path outside the signal context. A zero byte asks that thread to end.
int g_stopPipe[2] = {-1, -1};
std::atomic<int> g_fatalLogFd{-1};
// The exit status of a task that has ended (negative: none yet).
std::atomic<int> g_taskExitStatus{-1};
constexpr unsigned char kEndStopThread = 0;

// What the stop thread shares with the program. It is never destroyed: the stop thread is
// detached, and a process that did not end signal handling still has it running while static
// objects are destroyed.
struct StopRequests {
    std::mutex mutex;
    std::condition_variable changed;
    SignalCancelHandler cancelHandler;
    bool cancelRan = false;
    bool cancelRunning = false; // the stop thread is inside a copy of `cancelHandler`
    bool threadRunning = false;
    std::thread::id threadId;
};

StopRequests& Requests() {
    static StopRequests* const requests = new StopRequests; // intentionally never deleted
    return *requests;
}

// Fixed texts, readable inside a signal handler; null for a signal without one.
const char* SignalTextOf(int signalNumber) {
    switch (signalNumber) {
    case SIGINT:
        return "SIGINT - interupt";
    case SIGHUP:
        return "SIGHUP - hangup of the terminal or session";
    case SIGILL:
        return "SIGILL - illegal instruction - invalid function image";
    case SIGFPE:
        return "SIGFPE - floating point exception";
    case SIGSEGV:
        return "SIGSEGV - segment violation";
    case SIGTERM:
        return "SIGTERM - Software termination signal from kill";
    case SIGQUIT:
        return "SIGBREAK - Ctrl-Break sequence";
    case SIGABRT:
        return "SIGABRT - abnormal termination triggered by abort call";
    default:
        return nullptr;
    }
}

bool IsStopSignal(int signalNumber) {
    for (int stop : kStopSignals) {
        if (stop == signalNumber)
            return true;
    }
    return false;
}

// A small text buffer that is filled with async-signal-safe steps only.
struct SignalLine {
    char text[256];
    size_t length = 0;

    void Add(const char* part) {
        while (*part && length < sizeof(text) - 1)
            text[length++] = *part++;
    }
    void AddNumber(long value) {
        char digits[24];
        size_t count = 0;
        const bool negative = value < 0;
        unsigned long magnitude =
            negative ? 0UL - static_cast<unsigned long>(value) : static_cast<unsigned long>(value);
        do {
            digits[count++] = static_cast<char>('0' + magnitude % 10);
            magnitude /= 10;
        } while (magnitude != 0);
        if (negative)
            Add("-");
        while (count > 0 && length < sizeof(text) - 1)
            text[length++] = digits[--count];
    }
};

[[noreturn]] void ReportFatalSignalAndAbort(int signalNumber) {
    SignalLine line;
    line.Add("SignalHandler - process <");
    line.AddNumber(static_cast<long>(::getpid()));
    line.Add("> fatal signal <");
    if (const char* text = SignalTextOf(signalNumber)) {
        line.Add(text);
    } else {
        line.Add("Signal <");
        line.AddNumber(signalNumber);
        line.Add(">");
    }
    line.Add("> - aborting\n");
    // The process is aborting: a line that cannot be written has nowhere else to go.
    (void)platform::WriteAll(STDERR_FILENO, line.text, line.length);
    const int logFd = g_fatalLogFd.load();
    if (logFd >= 0)
        (void)platform::WriteAll(logFd, line.text, line.length);

    // abort() raises SIGABRT: let that one take its default course.
    struct sigaction defaults {};
    defaults.sa_handler = SIG_DFL;
    sigemptyset(&defaults.sa_mask);
    ::sigaction(SIGABRT, &defaults, nullptr);
    std::abort();
}

void EndAsTheSignalWould(int signalNumber) {
    struct sigaction defaults {};
    defaults.sa_handler = SIG_DFL;
    sigemptyset(&defaults.sa_mask);
    ::sigaction(signalNumber, &defaults, nullptr);
    sigset_t unblock;
    sigemptyset(&unblock);
    sigaddset(&unblock, signalNumber);
    ::pthread_sigmask(SIG_UNBLOCK, &unblock, nullptr);
    ::raise(signalNumber);
    std::_Exit(128 + signalNumber);
}

// Runs the cancel path for one stop signal, or ends the process when there is none (any more).
void RunStopRequest(int signalNumber) {
    StopRequests& requests = Requests();
    SignalCancelHandler handler;
    {
        std::lock_guard guard(requests.mutex);
        if (requests.cancelHandler && !requests.cancelRan) {
            handler = requests.cancelHandler;
            requests.cancelRan = true;
            requests.cancelRunning = true;
        }
    }
    std::unique_ptr<CLog, void (*)(CLog*)> logger(SysUtil::GetSysUtilLogger(), &CLog::Delete);
    const std::string text = GetSignalText(signalNumber);
    if (!handler) {
        if (const int taskStatus = g_taskExitStatus.load(); taskStatus >= 0) {
            LogTo(logger.get(), kLogWarn,
                  StringFormat("%s - <%s> received after the task ended, ending the process with its exit "
                               "status <%d>",
                               "SignalHandler", text.c_str(), taskStatus));
            logger.reset();
            std::_Exit(taskStatus);
        }
        LogTo(logger.get(), kLogWarn,
              StringFormat("%s - <%s> received, ending the process", "SignalHandler", text.c_str()));
        logger.reset();
        EndAsTheSignalWould(signalNumber);
    }
    LogTo(logger.get(), kLogWarn,
          StringFormat("%s - <%s> received, asking the running work to stop", "SignalHandler", text.c_str()));
    handler(signalNumber);
    std::lock_guard guard(requests.mutex);
    requests.cancelRunning = false;
    requests.changed.notify_all();
}

void RunStopRequests() {
    for (;;) {
        unsigned char signalNumber = 0;
        const ssize_t got = ::read(g_stopPipe[0], &signalNumber, 1);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0 || signalNumber == kEndStopThread)
            break;
        RunStopRequest(signalNumber);
    }
    StopRequests& requests = Requests();
    std::lock_guard guard(requests.mutex);
    requests.threadRunning = false;
    requests.changed.notify_all();
}

void InstallOnce() {
    if (::pipe2(g_stopPipe, O_CLOEXEC) != 0)
        return;
    ::fcntl(g_stopPipe[1], F_SETFL, O_NONBLOCK);
    StopRequests& requests = Requests();
    std::lock_guard guard(requests.mutex);
    std::thread stopThread(RunStopRequests);
    requests.threadId = stopThread.get_id();
    requests.threadRunning = true;
    stopThread.detach();

    // Room to report a fault caused by running out of stack on the installing thread.
    static char alternateStack[64 * 1024];
    stack_t stack{};
    stack.ss_sp = alternateStack;
    stack.ss_size = sizeof(alternateStack);
    ::sigaltstack(&stack, nullptr);

    for (int signalNumber : kStopSignals) {
        // A stop signal ignored by whoever started the program (nohup ignores SIGHUP) stays
        // ignored: the run was asked to outlive it.
        struct sigaction inherited {};
        if (::sigaction(signalNumber, nullptr, &inherited) == 0 && inherited.sa_handler == SIG_IGN)
            continue;
        struct sigaction action {};
        action.sa_handler = SignalHandler;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_RESTART;
        ::sigaction(signalNumber, &action, nullptr);
    }
    for (int signalNumber : kFatalSignals) {
        struct sigaction action {};
        action.sa_handler = SignalHandler;
        sigfillset(&action.sa_mask);
        action.sa_flags = SA_ONSTACK | SA_RESETHAND;
        ::sigaction(signalNumber, &action, nullptr);
    }
}

} // namespace

void SignalHandler(int signalNumber) {
    if (!IsStopSignal(signalNumber))
        ReportFatalSignalAndAbort(signalNumber);
    const int savedErrno = errno;
    // The process's one note of the first stop signal: waits of the platform layer that hold no
    // cancel event (a file lock) end on it, and the work tells by it that a signal stopped it.
    platform::NoteStopRequested(signalNumber);
    const auto byte = static_cast<unsigned char>(signalNumber);
    // A full pipe already holds stop requests enough.
    [[maybe_unused]] const ssize_t written = ::write(g_stopPipe[1], &byte, 1);
    errno = savedErrno;
}

void InstallSignalHandlers() {
    static std::once_flag installed;
    std::call_once(installed, InstallOnce);
}

void SetSignalCancelHandler(SignalCancelHandler handler) {
    StopRequests& requests = Requests();
    std::unique_lock lock(requests.mutex);
    // What the running cancel path reaches may end with the call that replaces it, so wait for it
    // (unless the cancel path itself is the caller).
    if (std::this_thread::get_id() != requests.threadId)
        requests.changed.wait(lock, [&] { return !requests.cancelRunning; });
    requests.cancelHandler = std::move(handler);
    requests.cancelRan = false;
}

void SetTaskExitStatus(int status) {
    g_taskExitStatus.store(status < 0 ? -1 : status);
}

void EndSignalHandling() {
    for (int signalNumber : kStopSignals) {
        struct sigaction ignore {};
        ignore.sa_handler = SIG_IGN;
        sigemptyset(&ignore.sa_mask);
        ::sigaction(signalNumber, &ignore, nullptr);
    }
    StopRequests& requests = Requests();
    std::unique_lock lock(requests.mutex);
    if (!requests.threadRunning || std::this_thread::get_id() == requests.threadId)
        return;
    // Stop requests already in the pipe are run first; then the thread ends. The bound only
    // keeps a cancel path that never returns from holding the exit.
    const unsigned char end = kEndStopThread;
    if (::write(g_stopPipe[1], &end, 1) != 1)
        return;
    requests.changed.wait_for(lock, std::chrono::seconds(1), [&] { return !requests.threadRunning; });
}

void SetFatalSignalLogFile(const std::string& path) {
    int fd = -1;
    if (!path.empty())
        fd = platform::OpenPrivateFile(path, O_APPEND);
    const int previous = g_fatalLogFd.exchange(fd);
    if (previous >= 0)
        ::close(previous);
}

int StopSignalReceived() {
    return platform::StopRequested();
}

std::string GetSignalText(int signalNumber) {
    if (const char* text = SignalTextOf(signalNumber))
        return text;
    return StringFormat("Signal <%d>", signalNumber);
}
