#include "platform/ui/TerminalResizeWatch.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>

namespace platform {

namespace {

// The pipe end the handler wakes the watch's thread by; -1 when no watch runs.
std::atomic<int> g_wakeOnResize{-1};
struct sigaction g_previousHandler {};

constexpr char kResized = 'r';
constexpr char kStop = 's';

void OnResize(int) {
    const int savedErrno = errno;
    const int fd = g_wakeOnResize.load();
    if (fd >= 0) {
        [[maybe_unused]] const ssize_t written = ::write(fd, &kResized, 1); // a full pipe has one already
    }
    errno = savedErrno;
}

} // namespace

TerminalResizeWatch::TerminalResizeWatch(std::function<void()> resized) : m_resized(std::move(resized)) {
    int wake[2] = {-1, -1};
    if (::pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0)
        return;
    m_wakeRead = wake[0];
    m_wakeWrite = wake[1];
    g_wakeOnResize = m_wakeWrite;
    struct sigaction action {};
    action.sa_handler = OnResize;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART; // the calls it interrupts go on
    ::sigaction(SIGWINCH, &action, &g_previousHandler);
    m_thread = std::thread([this] { Run(); });
}

TerminalResizeWatch::~TerminalResizeWatch() {
    if (m_thread.joinable()) {
        ::sigaction(SIGWINCH, &g_previousHandler, nullptr);
        g_wakeOnResize = -1;
        // Blocking for this one byte: the stop must reach the thread even behind many wake-ups.
        ::fcntl(m_wakeWrite, F_SETFL, 0);
        [[maybe_unused]] const ssize_t written = ::write(m_wakeWrite, &kStop, 1);
        m_thread.join();
    }
    for (const int fd : {m_wakeRead, m_wakeWrite})
        if (fd >= 0)
            ::close(fd);
}

void TerminalResizeWatch::Run() {
    for (;;) {
        pollfd wait{m_wakeRead, POLLIN, 0};
        if (::poll(&wait, 1, -1) < 0 && errno != EINTR)
            return;
        bool resized = false;
        char bytes[64];
        for (ssize_t count; (count = ::read(m_wakeRead, bytes, sizeof bytes)) > 0;) {
            for (ssize_t i = 0; i < count; ++i) {
                if (bytes[i] == kStop)
                    return;
                resized = true;
            }
        }
        if (resized)
            m_resized();
    }
}

} // namespace platform
