/*
 * Starts child programs with posix_spawn and sees that they are reaped. Process::Start checks the
 * request, opens the redirections in the parent, spawns, and returns an object that owns the pid.
 * Waiting, asking for the exit code and signalling go through Reap, which stores the exit code
 * once; after that the pid is neither waited for nor signalled. A child still running when its
 * object goes is handed to one shared thread, which polls until it ends.
 */
#include "platform/process/Process.h"

#include "platform/core/FileDescriptor.h"
#include "platform/core/Win32Error.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>

extern char** environ;

namespace platform {

namespace {

// Children whose owners let go of them while they ran; one thread reaps them as they end.
class BackgroundReaper {
public:
    // While the list holds a pid a thread is running: flag and list change under one lock, so a
    // pid added just as the thread gives up is either seen by it or starts a new one.
    void Add(int pid) {
        std::lock_guard guard(m_mutex);
        m_pids.push_back(pid);
        if (!m_running) {
            m_running = true;
            std::thread([this] { Run(); }).detach();
        }
    }

private:
    void Run() {
        for (;;) {
            {
                std::lock_guard guard(m_mutex);
                for (auto it = m_pids.begin(); it != m_pids.end();) {
                    int status = 0;
                    const pid_t done = ::waitpid(*it, &status, WNOHANG);
                    // ECHILD means the pid was collected elsewhere, so it is dropped too. Asking
                    // for each pid by itself leaves the children of live Process objects alone.
                    if (done == *it || (done < 0 && errno == ECHILD))
                        it = m_pids.erase(it);
                    else
                        ++it;
                }
                if (m_pids.empty()) {
                    m_running = false;
                    return;
                }
            }
            // Sleeps without the lock, so that a destructor calling Add does not wait out the 100
            // ms.
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }

    std::mutex m_mutex;
    std::vector<int> m_pids;
    bool m_running = false;
};

BackgroundReaper& Reaper() {
    // Never deleted: the detached thread may still use the mutex and the list while static objects
    // are destroyed at exit.
    static BackgroundReaper* reaper = new BackgroundReaper;
    return *reaper;
}

bool IsExecutableFile(const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

void Fail(std::string* error, const std::string& text, int errnoValue) {
    SetLastErrorFromErrno(errnoValue);
    if (error)
        *error = text + ": " + std::strerror(errnoValue);
}

// The pointers lead into `texts`, which must outlive the list and stay unchanged. The closing null
// marks the end for posix_spawn.
std::vector<char*> PointerList(std::vector<std::string>& texts) {
    std::vector<char*> pointers;
    pointers.reserve(texts.size() + 1);
    for (std::string& text : texts)
        pointers.push_back(text.data());
    pointers.push_back(nullptr);
    return pointers;
}

} // namespace

std::string FindProgram(const std::string& name) {
    if (name.empty())
        return {};
    if (name.find('/') != std::string::npos)
        return IsExecutableFile(name) ? name : std::string();
    const char* path = ::getenv("PATH");
    const std::string searchPath = path ? path : "/usr/local/bin:/usr/bin:/bin";
    size_t start = 0;
    // An empty PATH entry means the current folder, and `<=` lets a trailing colon count as one:
    // "/a:" gives "/a" and then, with start at 3, ".".
    while (start <= searchPath.size()) {
        size_t end = searchPath.find(':', start);
        if (end == std::string::npos)
            end = searchPath.size();
        const std::string folder = end > start ? searchPath.substr(start, end - start) : std::string(".");
        const std::string candidate = folder + "/" + name;
        if (IsExecutableFile(candidate))
            return candidate;
        start = end + 1;
    }
    return {};
}

std::vector<std::string> CurrentEnvironment() {
    std::vector<std::string> entries;
    for (char** entry = environ; entry && *entry; ++entry)
        entries.emplace_back(*entry);
    return entries;
}

std::string JoinArguments(int argc, const char* const* argv) {
    std::string text;
    for (int i = 1; i < argc; ++i) {
        if (i > 1)
            text += ' ';
        text += argv[i] ? argv[i] : "";
    }
    return text;
}

std::unique_ptr<Process> Process::Start(const ProcessOptions& options, std::string* error) {
    if (options.arguments.empty() || options.arguments[0].empty()) {
        Fail(error, "no program given", EINVAL);
        return nullptr;
    }
    // Looked up on the caller's PATH even when the child gets another environment.
    const std::string program = FindProgram(options.arguments[0]);
    if (program.empty()) {
        Fail(error, "program not found <" + options.arguments[0] + ">", ENOENT);
        return nullptr;
    }
    if (!options.workingFolder.empty()) {
        struct stat info {};
        if (::stat(options.workingFolder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
            Fail(error, "working folder <" + options.workingFolder + ">", ENOENT);
            return nullptr;
        }
    }
    // Redirections are opened here, so that a bad path fails the start instead of the child.
    struct Redirection {
        int fd = -1;
        ~Redirection() {
            if (fd >= 0)
                ::close(fd);
        }
    } input, output, errorOutput;
    if (!options.standardInput.empty()) {
        input.fd = ::open(options.standardInput.c_str(), O_RDONLY | O_CLOEXEC);
        if (input.fd < 0) {
            Fail(error, "standard input <" + options.standardInput + ">", errno);
            return nullptr;
        }
    }
    if (!options.standardOutput.empty()) {
        output.fd = OpenPrivateFile(options.standardOutput, O_TRUNC);
        if (output.fd < 0) {
            Fail(error, "standard output <" + options.standardOutput + ">", errno);
            return nullptr;
        }
    }
    if (!options.standardError.empty() && !options.mergeErrorIntoOutput) {
        errorOutput.fd = OpenPrivateFile(options.standardError, O_TRUNC);
        if (errorOutput.fd < 0) {
            Fail(error, "standard error <" + options.standardError + ">", errno);
            return nullptr;
        }
    }

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (input.fd >= 0)
        posix_spawn_file_actions_adddup2(&actions, input.fd, STDIN_FILENO);
    if (output.fd >= 0)
        posix_spawn_file_actions_adddup2(&actions, output.fd, STDOUT_FILENO);
    // File actions run in the order added: standard output must already point at its file when it
    // is copied to standard error, or the errors would go to the caller's output.
    if (options.mergeErrorIntoOutput)
        posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    else if (errorOutput.fd >= 0)
        posix_spawn_file_actions_adddup2(&actions, errorOutput.fd, STDERR_FILENO);
    // Changes the folder in the child alone. The redirection files are open by now, so their
    // relative paths count from the caller's folder.
    if (!options.workingFolder.empty())
        posix_spawn_file_actions_addchdir_np(&actions, options.workingFolder.c_str());
    // The child gets its standard input, output and error and nothing else: a descriptor a library
    // opened without close-on-exec (or one opened while another thread starts a program) is closed
    // in the child before the program runs.
    posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);

    // The child starts with default signal handling and an empty signal mask.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t all;
    sigfillset(&all);
    sigset_t none;
    sigemptyset(&none);
    // Signals the caller ignores would stay ignored across exec, and its blocked signals would
    // stay blocked; the flags below make posix_spawn apply these two settings.
    posix_spawnattr_setsigdefault(&attributes, &all);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

    std::vector<std::string> arguments = options.arguments;
    std::vector<std::string> environment = options.environment ? *options.environment : CurrentEnvironment();
    std::vector<char*> argv = PointerList(arguments);
    std::vector<char*> envp = PointerList(environment);

    pid_t pid = 0;
    // posix_spawn returns the error number rather than setting errno, so `result` is what Fail
    // gets.
    const int result = ::posix_spawn(&pid, program.c_str(), &actions, &attributes, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (result != 0) {
        Fail(error, "cannot start <" + program + ">", result);
        return nullptr;
    }
    SetLastError(0);
    return std::unique_ptr<Process>(new Process(pid));
}

// A child with an exit code must not reach the reaper: its pid is free and may belong to a later
// child.
Process::~Process() {
    if (!m_exitCode && !Reap(false))
        Reaper().Add(m_pid);
}

// The one place in the class that waits for the pid. Once m_exitCode is set it returns at once,
// because the system may give a reaped pid to a new process. Without `block` it returns false for
// a child still running.
bool Process::Reap(bool block) {
    if (m_exitCode)
        return true;
    int status = 0;
    pid_t done;
    do {
        done = ::waitpid(m_pid, &status, block ? 0 : WNOHANG);
    } while (done < 0 && errno == EINTR);
    if (done == m_pid) {
        // exit(3) gives 3, and an end by SIGTERM (15) gives 143.
        if (WIFEXITED(status))
            m_exitCode = WEXITSTATUS(status);
        else if (WIFSIGNALED(status))
            m_exitCode = 128 + WTERMSIG(status);
        else
            m_exitCode = -1;
        return true;
    }
    if (done < 0) {
        m_exitCode = -1; // not our child any more: nothing left to reap
        return true;
    }
    return false;
}

bool Process::Wait(std::optional<uint32_t> timeoutMs) {
    if (!timeoutMs)
        return Reap(true);
    // waitpid has no time limit, so this polls every 5 ms and may overrun slightly. A limit of 0
    // still checks the child once.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(*timeoutMs);
    for (;;) {
        if (Reap(false))
            return true;
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

bool Process::HasEnded() {
    return Reap(false);
}

std::optional<int> Process::ExitCode() {
    Reap(false);
    return m_exitCode;
}

// Reap comes first: until a child is reaped its pid stays taken, so kill reaches this child and no
// later process with the same number.
bool Process::Signal(int signalNumber) {
    if (Reap(false))
        return false;
    return ::kill(m_pid, signalNumber) == 0;
}

int RunProcess(const ProcessOptions& options, std::string* error) {
    std::unique_ptr<Process> process = Process::Start(options, error);
    if (!process)
        return -1;
    process->Wait();
    return process->ExitCode().value_or(-1);
}

} // namespace platform
