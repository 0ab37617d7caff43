// Child processes: a program started with an argument vector (never through a shell), an exact
// environment, a working folder and optional redirection of its standard streams. Every child
// is reaped: waited for by its owner, or, when the owner lets go of a running child, by a
// background reaper.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace platform {

struct ProcessOptions {
    // argv[0] is the program: a path, or a name looked up on PATH (of the caller).
    std::vector<std::string> arguments;
    // "NAME=value" entries, exactly these; nothing: the caller's environment.
    std::optional<std::vector<std::string>> environment;
    // Empty: the caller's working folder.
    std::string workingFolder;
    // Empty: inherited. Output files are created or emptied; standard input is read from the file.
    std::string standardInput;
    std::string standardOutput;
    std::string standardError;
    // Standard error goes where standard output goes.
    bool mergeErrorIntoOutput = false;
};

class Process {
public:
    // Starts the program. Null (last error set, `error` filled when given) when it cannot be
    // started: missing program, bad folder, unopenable redirection.
    static std::unique_ptr<Process> Start(const ProcessOptions& options, std::string* error = nullptr);

    // Lets go of the child; a child still running is reaped in the background when it ends.
    ~Process();
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    int Id() const { return m_pid; }
    // Waits up to `timeoutMs` of real time (nothing: without limit); true once it has ended.
    bool Wait(std::optional<uint32_t> timeoutMs = std::nullopt);
    bool HasEnded();
    // The exit code (0..255), or 128 + the signal that ended it; nothing while it runs.
    std::optional<int> ExitCode();
    // Sends a signal (SIGTERM by default); false when it has ended.
    bool Signal(int signalNumber = 15);

private:
    explicit Process(int pid) : m_pid(pid) {}
    bool Reap(bool block);
    int m_pid;
    std::optional<int> m_exitCode;
};

// Runs the program to its end and returns its exit code; -1 when it cannot be started.
int RunProcess(const ProcessOptions& options, std::string* error = nullptr);

// The full path of a program name on PATH; empty when none is executable. A name with "/" is
// returned when executable.
std::string FindProgram(const std::string& name);

// The caller's environment as "NAME=value" entries.
std::vector<std::string> CurrentEnvironment();

// The one command text the agent's option parser reads: the arguments after the program name
// joined by single blanks.
std::string JoinArguments(int argc, const char* const* argv);

} // namespace platform
