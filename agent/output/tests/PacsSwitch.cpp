/*
 * Relays TCP connections on the loopback address: one thread accepts, and each connection passed
 * on gets another that copies bytes both ways. Listen first runs Stop, which joins the earlier
 * threads, so mode and target change while no thread reads them. Sockets passed on stay in a
 * shared list until Stop shuts them down to wake their threads, joins these and closes the
 * descriptors last.
 */
#include "output/tests/PacsSwitch.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "tools/testsupport/TestSupport.h"

namespace outputtest {

namespace {

sockaddr_in Loopback(int port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

// Copies what arrives on either socket to the other until one of them ends.
void Pump(int a, int b) {
    pollfd fds[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
    char buffer[65536];
    for (;;) {
        if (::poll(fds, 2, -1) < 0)
            return;
        for (int i = 0; i < 2; ++i) {
            // A hang-up or error sets revents too, though only POLLIN was asked for; the read then
            // meets the end and returns.
            if (fds[i].revents == 0)
                continue;
            const ssize_t got = ::read(fds[i].fd, buffer, sizeof buffer);
            if (got <= 0)
                return;
            // A send may take only part: of 1000 bytes read, 600 sent leave 400 for the next turn.
            for (ssize_t sent = 0; sent < got;) {
                const ssize_t wrote =
                    ::send(fds[1 - i].fd, buffer + sent, static_cast<size_t>(got - sent), MSG_NOSIGNAL);
                if (wrote <= 0)
                    return;
                sent += wrote;
            }
        }
    }
}

} // namespace

PacsSwitch::PacsSwitch() : m_port(testsupport::FreeLoopbackPort()) {}

PacsSwitch::~PacsSwitch() {
    Stop();
}

bool PacsSwitch::Listen(Mode mode, int target) {
    Stop();
    m_mode = mode;
    m_target = target;
    m_accepted = 0;
    m_listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Lets the same port be bound again while connections of an earlier run linger in TIME_WAIT.
    const int on = 1;
    ::setsockopt(m_listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    const sockaddr_in address = Loopback(m_port);
    if (::bind(m_listener, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(m_listener, 16) != 0) {
        ::close(m_listener);
        m_listener = -1;
        return false;
    }
    m_acceptor = std::jthread([this] { AcceptLoop(); });
    return true;
}

void PacsSwitch::Stop() {
    if (m_listener >= 0)
        ::shutdown(m_listener, SHUT_RDWR); // ends the accept
    if (m_acceptor.joinable())
        m_acceptor.join();
    // Closed only after the join, so the accepting thread cannot use a descriptor number already
    // given to another socket.
    if (m_listener >= 0)
        ::close(m_listener);
    m_listener = -1;
    {
        std::lock_guard guard(m_lock);
        for (const int socket : m_open)
            ::shutdown(socket, SHUT_RDWR); // ends the pipes
    }
    m_pipes.clear(); // joined
    std::lock_guard guard(m_lock);
    for (const int socket : m_open)
        ::close(socket);
    m_open.clear();
}

void PacsSwitch::AcceptLoop() {
    for (;;) {
        const int client = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0)
            return;
        // Counts closed connections too; under CloseEveryOther numbers 1 and 3 are passed on, 2
        // and 4 closed.
        const int number = ++m_accepted;
        if (m_mode == Mode::CloseAtOnce || (m_mode == Mode::CloseEveryOther && number % 2 == 0)) {
            ::close(client);
            continue;
        }
        PassOn(client);
    }
}

void PacsSwitch::PassOn(int client) {
    const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_in address = Loopback(m_target);
    // With nothing listening at the target, the client sees its connection accepted, then closed.
    if (::connect(server, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        ::close(server);
        ::close(client);
        return;
    }
    std::lock_guard guard(m_lock);
    m_open.push_back(client);
    m_open.push_back(server);
    m_pipes.emplace_back([client, server] {
        Pump(client, server);
        // Either end closing ends the connection for the other.
        ::shutdown(client, SHUT_RDWR);
        ::shutdown(server, SHUT_RDWR);
    });
}

} // namespace outputtest
