#include "platform/ui/TerminalPrompt.h"

#include "platform/ui/DialogFrontEnd.h"
#include "platform/ui/MessageBox.h"
#include "platform/win/Window.h"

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

PromptRead ReadPromptLine(std::string& line) {
    line.clear();
    const int wake = ThreadWakeDescriptor();
    for (;;) {
        if (g_interrupted.load()) {
            std::cerr << "\n" << std::flush;
            return PromptRead::Interrupted;
        }
        pollfd waits[3] = {{STDIN_FILENO, POLLIN, 0}, {InterruptDescriptor(), POLLIN, 0}, {wake, POLLIN, 0}};
        if (::poll(waits, 3, -1) < 0) {
            if (errno == EINTR)
                continue;
            return line.empty() ? PromptRead::End : PromptRead::Line;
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
        const ssize_t got = ::read(STDIN_FILENO, &c, 1);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return line.empty() ? PromptRead::End : PromptRead::Line;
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
