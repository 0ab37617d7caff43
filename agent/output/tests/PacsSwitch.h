// A PACS address whose behaviour a test switches between runs: each connection passed on to a
// real storescp, every connection closed at once, every other one closed at once (the others
// passed on), or nothing listening at all. The port stays the same, as the download's reply names
// it once.
#pragma once

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

namespace outputtest {

class PacsSwitch {
public:
    enum class Mode { PassOn, CloseAtOnce, CloseEveryOther };

    // Takes a free port on 127.0.0.1; nothing listens on it until Listen.
    PacsSwitch();
    ~PacsSwitch();
    PacsSwitch(const PacsSwitch&) = delete;
    PacsSwitch& operator=(const PacsSwitch&) = delete;

    int port() const { return m_port; }
    // Listens on the port in `mode`, passing connections on to 127.0.0.1:`target`. False when the
    // port cannot be taken.
    bool Listen(Mode mode, int target);
    // Stops listening and ends every connection passed on.
    void Stop();
    // Connections accepted since Listen.
    int Accepted() const { return m_accepted; }

private:
    void AcceptLoop();
    void PassOn(int client);

    int m_port = 0;
    int m_listener = -1;
    Mode m_mode = Mode::PassOn;
    int m_target = 0;
    std::atomic<int> m_accepted{0};
    std::mutex m_lock;
    std::vector<int> m_open; // the sockets of connections passed on, shut down by Stop
    std::vector<std::jthread> m_pipes;
    std::jthread m_acceptor;
};

} // namespace outputtest
