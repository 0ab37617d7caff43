// The lock that lets one agent at a time run a transfer. It is an abstract local socket named
// after the transfer's key ("perovex-transfer-<key>"), bound and listening while the lock is held:
// the process holds it, it goes with the process however that ends, and nothing of it is left on
// disk. Another agent that finds the name taken connects to it and learns the holder's process id
// from the connection's peer credentials. Child processes do not inherit it.
#pragma once

#include <sys/types.h>

#include <string>

class TransferLock {
public:
    enum class State {
        Taken,         // this process holds the transfer now
        HeldElsewhere, // another process holds it
        Unavailable,   // no lock could be made (Error() says why); nobody is known to hold it
    };

    // Takes the lock of the transfer of key `key` (TransferIdentity::Key) when nobody holds it.
    explicit TransferLock(const std::string& key);
    ~TransferLock();
    TransferLock(const TransferLock&) = delete;
    TransferLock& operator=(const TransferLock&) = delete;

    State GetState() const { return m_state; }
    const std::string& Key() const { return m_key; }
    // HeldElsewhere: the holder's process id; 0 when it could not be learnt.
    pid_t HolderPid() const { return m_holder; }
    // Unavailable: the errno of the step that failed.
    int Error() const { return m_error; }

    // The abstract socket's name for a key (what /proc/net/unix lists, after an "@").
    static std::string SocketName(const std::string& key);

private:
    void Take();
    // The name is taken: who holds it. False when the holder let go meanwhile (try again).
    bool AskHolder();

    std::string m_key;
    State m_state = State::Unavailable;
    int m_socket = -1;
    pid_t m_holder = 0;
    int m_error = 0;
};
