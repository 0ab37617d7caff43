// The turn the storage client's jobs take to set up their associations. The toolkit's network
// layer keeps state for the whole process that setting up an association writes without a lock
// of its own: the first initialisation of a network fills in the protocol state machine's shared
// table (which every association of the process then reads), each initialisation counts itself
// in a shared counter, and the connect time-out is one setting for the process, read by the
// connect that follows. The jobs of the process therefore initialise their networks, set the
// time-out and request their associations one at a time, each in its turn; once set up, the
// associations send, release and close side by side.
#pragma once

#include <chrono>
#include <functional>

class AssociationSetupLock {
public:
    // How long one wait for the turn lasts before the caller's cancel is looked at again.
    static constexpr std::chrono::milliseconds kWaitSlice{100};

    // One caller's turn: held until released or dropped.
    class Turn {
    public:
        Turn() = default;
        Turn(Turn&& other) noexcept;
        Turn& operator=(Turn&& other) noexcept;
        ~Turn();
        bool Held() const { return m_held; }
        // Lets the next caller have its turn (nothing when not held).
        void Release();

    private:
        friend class AssociationSetupLock;
        explicit Turn(bool held) : m_held(held) {}
        bool m_held = false;
    };

    // Waits for the process's turn in slices of kWaitSlice. The turn comes back not held when
    // `cancelled` says so before it came free (looked at before each slice); `onWait` is called
    // once when another caller holds the turn at the first try.
    static Turn Take(const std::function<bool()>& cancelled, const std::function<void()>& onWait = {});
    // How many callers are waiting for the turn now.
    static int Waiting();
};
