#include "platform/ui/TerminalPrompt.h"

#include "platform/ui/DialogFrontEnd.h"
#include "platform/ui/MessageBox.h"
#include "platform/win/Window.h"

#include "platform/core/FileDescriptor.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <iostream>

namespace platform {

namespace {

// Set by InterruptPrompts until ResumePrompts. The descriptor is readable for as long, so that a
// prompt waiting on standard input wakes at once.
std::atomic<bool> g_interrupted{false};

int InterruptDescriptor() {
    static const int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    return fd;
}

bool OnATerminal() {
    return ::isatty(STDIN_FILENO) || ::isatty(STDOUT_FILENO) || ::isatty(STDERR_FILENO);
}

// The process's own terminal, opened for `flags`; none when it has none.
FileDescriptor OpenOwnTerminal(int flags) {
    return FileDescriptor(::open("/dev/tty", flags | O_NOCTTY | O_CLOEXEC));
}

// Where a prompt reads standard input. A terminal is read through a non-blocking description of
// its own: Ctrl-C discards a terminal's typed input, so a line that poll reported may be gone when
// it is read, and a blocking read would then wait for the next key instead of seeing the stop.
// (Standard input's own description is shared with the shell and stays as it is.) A pipe or a file
// keeps what poll reported, and is read as it is; when standard input is redirected on a
// terminal, the answer is read on the process's own terminal.
FileDescriptor OpenPromptInput() {
    if (::isatty(STDIN_FILENO))
        return FileDescriptor(::open("/proc/self/fd/0", O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    return OnATerminal() ? OpenOwnTerminal(O_RDONLY | O_NONBLOCK) : FileDescriptor();
}

// The input ended (Ctrl-D on a terminal) with `line` typed so far. The question's line is ended
// here: what is written next starts on a line of its own.
PromptRead EndOfInput(const std::string& line) {
    WriteQuestion("\n");
    return line.empty() ? PromptRead::End : PromptRead::Line;
}

} // namespace

void InterruptPrompts() {
    g_interrupted = true;
    const uint64_t one = 1;
    if (InterruptDescriptor() >= 0) [[maybe_unused]]
        const ssize_t written = ::write(InterruptDescriptor(), &one, sizeof one);
}

void ResumePrompts() {
    g_interrupted = false;
    uint64_t count = 0;
    if (InterruptDescriptor() >= 0) [[maybe_unused]]
        const ssize_t got = ::read(InterruptDescriptor(), &count, sizeof count);
}

bool PromptsInterrupted() {
    return g_interrupted.load();
}

bool HasQuestionTerminal() {
    return ::isatty(STDIN_FILENO) || (OnATerminal() && OpenOwnTerminal(O_RDONLY | O_NONBLOCK).Valid());
}

void WriteQuestion(const std::string& text) {
    if (!::isatty(STDERR_FILENO) && OnATerminal()) {
        if (const FileDescriptor terminal = OpenOwnTerminal(O_WRONLY); terminal.Valid()) {
            // Shown as on standard error: in the terminal's encoding, broken to its width.
            const std::string shown = TerminalBytes(terminal.Get(), OwnTerminalEncoding(), text);
            // A terminal that cannot be written leaves the question unseen, as a closed one would.
            [[maybe_unused]] const bool written = WriteAll(terminal.Get(), shown.data(), shown.size());
            return;
        }
    }
    WriteToTerminal(text);
}

PromptRead ReadPromptLine(std::string& line) {
    line.clear();
    const int wake = ThreadWakeDescriptor();
    const FileDescriptor ownInput = OpenPromptInput();
    const int input = ownInput.Valid() ? ownInput.Get() : STDIN_FILENO;
    for (;;) {
        if (g_interrupted.load()) {
            WriteQuestion("\n");
            return PromptRead::Interrupted;
        }
        pollfd waits[3] = {{input, POLLIN, 0}, {InterruptDescriptor(), POLLIN, 0}, {wake, POLLIN, 0}};
        if (::poll(waits, 3, -1) < 0) {
            if (errno == EINTR)
                continue;
            return EndOfInput(line);
        }
        if (waits[2].revents != 0) {
            // A message sent to this thread's windows: served now, not after the answer.
            ClearThreadWake();
            PumpSentMessages();
            continue;
        }
        if (waits[1].revents != 0)
            continue;
        if (waits[0].revents == 0)
            continue;
        char c = 0;
        const ssize_t got = ::read(input, &c, 1);
        if (got < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        if (got <= 0)
            return EndOfInput(line);
        if (c == '\n')
            return PromptRead::Line;
        line += c;
    }
}

ScopedTerminalPrompt::ScopedTerminalPrompt(const std::string& what) : m_frontEnd(GetDialogFrontEnd()) {
    if (m_frontEnd)
        m_frontEnd->PromptOpened(what);
}

ScopedTerminalPrompt::~ScopedTerminalPrompt() {
    if (m_frontEnd)
        m_frontEnd->PromptClosed();
}

} // namespace platform
