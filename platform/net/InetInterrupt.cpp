/*
 * Lets one thread end another's waits: Fire makes an eventfd readable, and a thread-local pointer
 * tells which interrupt the running thread watches.
 */
#include "platform/net/InetInterrupt.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>

namespace platform {

namespace {
thread_local const InetInterrupt* t_watched = nullptr;
}

InetInterrupt::InetInterrupt() : m_fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

InetInterrupt::~InetInterrupt() {
    if (m_fd >= 0)
        ::close(m_fd);
}

void InetInterrupt::Fire() {
    if (m_fd < 0)
        return;
    const uint64_t one = 1;
    // Never read back: the descriptor stays readable for every later wait.
    [[maybe_unused]] const ssize_t written = ::write(m_fd, &one, sizeof one);
}

bool InetInterrupt::IsFired() const {
    if (m_fd < 0)
        return false;
    // A time-out of 0 asks for the state without waiting, and nothing is read.
    pollfd p{m_fd, POLLIN, 0};
    return ::poll(&p, 1, 0) > 0 && (p.revents & POLLIN) != 0;
}

InetInterruptWatch::InetInterruptWatch(const InetInterrupt& interrupt) : m_previous(t_watched) {
    t_watched = &interrupt;
}

InetInterruptWatch::~InetInterruptWatch() {
    // Nested watches must therefore end in reverse order, on the thread that began them.
    t_watched = m_previous;
}

const InetInterrupt* WatchedInetInterrupt() {
    return t_watched;
}

} // namespace platform
