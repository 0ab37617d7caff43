#include "app/TransferLock.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <thread>

namespace {

// Attempts when the holder lets go between our bind and our connect.
constexpr int kAttempts = 50;

struct AbstractAddress {
    sockaddr_un address{};
    socklen_t length = 0;
};

AbstractAddress AddressOf(const std::string& name) {
    AbstractAddress result;
    result.address.sun_family = AF_UNIX;
    // A leading zero byte: the abstract namespace, no file.
    const size_t size = std::min(name.size(), sizeof result.address.sun_path - 1);
    std::memcpy(result.address.sun_path + 1, name.data(), size);
    result.length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + size);
    return result;
}

} // namespace

TransferLock::TransferLock(const std::string& key) : m_key(key) {
    Take();
}

TransferLock::~TransferLock() {
    if (m_socket >= 0)
        ::close(m_socket);
}

std::string TransferLock::SocketName(const std::string& key) {
    return "perovex-transfer-" + key;
}

void TransferLock::Take() {
    const AbstractAddress address = AddressOf(SocketName(m_key));
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            m_error = errno;
            return;
        }
        if (::bind(fd, reinterpret_cast<const sockaddr*>(&address.address), address.length) == 0) {
            // Listening, so that another agent can ask who holds it.
            if (::listen(fd, SOMAXCONN) == 0) {
                m_socket = fd;
                m_state = State::Taken;
                return;
            }
            m_error = errno;
            ::close(fd);
            return;
        }
        const int bindError = errno;
        ::close(fd);
        if (bindError != EADDRINUSE) {
            m_error = bindError;
            return;
        }
        if (AskHolder()) {
            m_state = State::HeldElsewhere;
            return;
        }
        // The holder has let go, or has bound and not listened yet: once more.
        std::this_thread::yield();
    }
    // Taken and never answering: held, by a process not known.
    m_state = State::HeldElsewhere;
}

bool TransferLock::AskHolder() {
    const AbstractAddress address = AddressOf(SocketName(m_key));
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
        return true; // held; who holds it cannot be asked
    bool held = true;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address.address), address.length) == 0) {
        // The peer credentials of a listening socket are those of the process that listened.
        ucred credentials{};
        socklen_t length = sizeof credentials;
        if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) == 0)
            m_holder = credentials.pid;
    } else {
        // Refused: the name is bound and not listening (a holder starting or ending); the full
        // queue of a holder (EAGAIN) still tells that it is held.
        held = errno != ECONNREFUSED && errno != ENOENT;
    }
    ::close(fd);
    return held;
}
