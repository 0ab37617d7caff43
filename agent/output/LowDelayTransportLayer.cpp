/*
 * Carries bytes over a plain TCP socket while doing the waiting in poll, so that a stop or a limit
 * can end it. A read waits first and then receives; a write sends first and waits only when the
 * socket takes no more. Both wait through SocketReady, which turns the outcome of WaitForSocket
 * into an errno. The layer creates the connections and hands each a pointer to its own time-out
 * flag, so it must outlive them.
 */
#include "output/LowDelayTransportLayer.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

namespace {

// How often a wait for the peer looks at its stop (a cancel event tells nobody).
constexpr std::chrono::milliseconds kStopLookSlice{100};

void SetOption(int socket, int option, int value) {
    // A failure leaves the socket as the system made it: slower, never wrong.
    ::setsockopt(socket, IPPROTO_TCP, option, &value, sizeof(value));
}

bool GetOption(int socket, int option) {
    int value = 0;
    socklen_t size = sizeof(value);
    return ::getsockopt(socket, IPPROTO_TCP, option, &value, &size) == 0 && value != 0;
}

// The socket's receive or send time-out (SO_RCVTIMEO, SO_SNDTIMEO); none when it has none.
std::optional<std::chrono::milliseconds> SocketTimeout(int socket, int option) {
    timeval value{};
    socklen_t size = sizeof(value);
    // The system reports "no time-out" as zero. Passed on as a limit of 0, it would make each wait
    // look once and give up.
    if (::getsockopt(socket, SOL_SOCKET, option, &value, &size) != 0 ||
        (value.tv_sec == 0 && value.tv_usec == 0))
        return std::nullopt;
    // For example, 2 s and 500000 µs give 2500 ms.
    return std::chrono::milliseconds(value.tv_sec * 1000 + value.tv_usec / 1000);
}

} // namespace

// The limits are fixed here: a time-out set on the socket later does not change them.
LowDelayTCPConnection::LowDelayTCPConnection(DcmNativeSocketType openSocket, std::function<bool()> stopped,
                                             std::optional<std::chrono::milliseconds> waitLimit,
                                             std::atomic<bool>* timedOut)
    : DcmTCPConnection(openSocket), m_stopped(std::move(stopped)),
      m_receiveLimit(waitLimit ? waitLimit : SocketTimeout(openSocket, SO_RCVTIMEO)),
      m_sendLimit(waitLimit ? waitLimit : SocketTimeout(openSocket, SO_SNDTIMEO)), m_timedOut(timedOut) {
    SetOption(getSocket(), TCP_NODELAY, 1);
    ArmQuickAck();
}

LowDelayTCPConnection::Wait
LowDelayTCPConnection::WaitForSocket(short events, std::optional<std::chrono::milliseconds> limit) {
    // The steady clock keeps the limit true when the system time is changed during a wait.
    const auto start = std::chrono::steady_clock::now();
    const auto passed = [start] {
        return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                     start);
    };
    for (;;) {
        if (m_stopped && m_stopped()) {
            // A stop ends a wait, not a read or write the socket is ready for now.
            pollfd now{getSocket(), events, 0};
            return ::poll(&now, 1, 0) > 0 ? Wait::Ready : Wait::Stopped;
        }
        // The whole limit, or no limit; with a stop, a slice of either. A limit of 0 looks once.
        std::optional<std::chrono::milliseconds> wait;
        // The rest is worked out anew each turn, so slices and interrupted polls never add up to
        // more than the limit. With a limit of 250 ms and a stop, the polls last about 100, 100
        // and 50 ms.
        if (limit)
            wait = std::max(*limit - passed(), std::chrono::milliseconds(0));
        if (m_stopped)
            wait = wait ? std::min(*wait, kStopLookSlice) : kStopLookSlice;
        pollfd watched{getSocket(), events, 0};
        // A time-out of -1 lets poll wait without end, which happens only with neither a limit nor
        // a stop.
        const int ready = ::poll(&watched, 1, wait ? static_cast<int>(wait->count()) : -1);
        if (ready > 0 || (ready < 0 && errno != EINTR))
            return Wait::Ready; // on a failed poll, the read or write that follows says what is wrong
        // Reached when a slice ran out or a signal interrupted the poll; with time left, the loop
        // looks at the stop again.
        if (limit && passed() >= *limit)
            return Wait::TimedOut;
    }
}

bool LowDelayTCPConnection::SocketReady(short events, std::optional<std::chrono::milliseconds> limit) {
    switch (WaitForSocket(events, limit)) {
    case Wait::Stopped:
        errno = ECANCELED;
        return false;
    case Wait::TimedOut:
        if (m_timedOut)
            *m_timedOut = true;
        // The same errno a blocking receive or send gives when the socket's own time-out runs out.
        errno = EAGAIN;
        return false;
    case Wait::Ready:
        break;
    }
    return true;
}

ssize_t LowDelayTCPConnection::read(void* buf, size_t nbyte) {
    if (!SocketReady(POLLIN, m_receiveLimit))
        return -1;
    const ssize_t result = DcmTCPConnection::read(buf, nbyte);
    ArmQuickAck();
    return result;
}

ssize_t LowDelayTCPConnection::write(void* buf, size_t nbyte) {
    const char* next = static_cast<const char*>(buf);
    size_t left = nbyte;
    while (left > 0) {
        // MSG_DONTWAIT makes this one call non-blocking, so a full send buffer leads to the wait
        // below, which sees the stop. MSG_NOSIGNAL turns a closed peer into an error return
        // instead of a SIGPIPE that could end the process.
        const ssize_t sent = ::send(getSocket(), next, left, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (sent > 0) {
            next += sent;
            left -= static_cast<size_t>(sent);
            continue;
        }
        if (sent < 0 && errno == EINTR)
            continue;
        if (sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
            return -1;
        // Each wait gets the whole limit again: it bounds how long the peer takes nothing, not the
        // length of the write.
        if (!SocketReady(POLLOUT, m_sendLimit))
            return -1;
    }
    return static_cast<ssize_t>(nbyte);
}

OFBool LowDelayTCPConnection::networkDataAvailable(int timeout) {
    // Seconds become milliseconds, and a negative value counts as 0, a single look. Running out
    // here does not set the time-out flag, since SocketReady is not involved.
    const auto limit = std::chrono::milliseconds(std::max(timeout, 0) * 1000L);
    return WaitForSocket(POLLIN, limit) != Wait::TimedOut;
}

bool LowDelayTCPConnection::HasNoDelay() {
    return GetOption(getSocket(), TCP_NODELAY);
}

bool LowDelayTCPConnection::HasQuickAck() {
    return GetOption(getSocket(), TCP_QUICKACK);
}

void LowDelayTCPConnection::ArmQuickAck() {
    SetOption(getSocket(), TCP_QUICKACK, 1);
}

LowDelayTransportLayer::LowDelayTransportLayer(std::function<bool()> stopped,
                                               std::optional<std::chrono::milliseconds> waitLimit)
    : m_stopped(std::move(stopped)), m_waitLimit(waitLimit) {}

DcmTransportConnection* LowDelayTransportLayer::createConnection(DcmNativeSocketType openSocket,
                                                                 OFBool useSecureLayer) {
    if (useSecureLayer)
        return nullptr;
    ++m_connections;
    return new LowDelayTCPConnection(openSocket, m_stopped, m_waitLimit, &m_timedOut);
}
