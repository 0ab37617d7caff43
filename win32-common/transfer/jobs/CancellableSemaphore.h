// A counting semaphore whose waiters can give up: a job that waits for a permit looks at the stop
// it was given while it waits (a transfer's cancel, a peer known not to answer) and leaves without
// a permit once that stop holds. The storage client's jobs take the one permit of such a semaphore
// to set up their associations one at a time (CStoreJob::AssociationSetupTurn).
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>

class CancellableSemaphore {
public:
    // One permit; given back when released or destroyed. Empty when none was had.
    class Permit {
    public:
        Permit() = default;
        Permit(Permit&& other) noexcept : m_semaphore(other.m_semaphore) { other.m_semaphore = nullptr; }
        Permit& operator=(Permit&& other) noexcept;
        Permit(const Permit&) = delete;
        Permit& operator=(const Permit&) = delete;
        ~Permit() { Release(); }

        explicit operator bool() const { return m_semaphore != nullptr; }
        void Release();

    private:
        friend class CancellableSemaphore;
        explicit Permit(CancellableSemaphore* semaphore) : m_semaphore(semaphore) {}
        CancellableSemaphore* m_semaphore = nullptr;
    };

    // `permits` permits (at least one).
    explicit CancellableSemaphore(int permits = 1);
    CancellableSemaphore(const CancellableSemaphore&) = delete;
    CancellableSemaphore& operator=(const CancellableSemaphore&) = delete;

    // A free permit at once; else waits for one: the permit, or an empty one once `stopped()` holds
    // (looked at every slice of the process's clock while it waits, for stops nobody announces).
    Permit Acquire(const std::function<bool()>& stopped);

    // Permits held now, and acquisitions waiting for one.
    int Held() const;
    int Waiting() const;

private:
    void Give();

    mutable std::mutex m_lock;
    std::condition_variable m_changed;
    const int m_permits;
    int m_held = 0;
    int m_waiting = 0;
};
