/*
 * Carries one block's outcome from the thread that processes it to whoever decides on it. The Tell
 * methods all pass through Tell, which stores the first outcome under the lock, then wakes Wait
 * and calls the Decided function.
 */
#include "transfer/jobs/BlockVerdict.h"

#include <chrono>

BlockVerdict::~BlockVerdict() {
    if (m_decided && m_outcome == Outcome::Pending)
        m_decided(Outcome::Pending, std::string());
}

void BlockVerdict::TellHandled() {
    Tell(Outcome::Handled, std::string());
}

void BlockVerdict::TellFailed() {
    Tell(Outcome::Failed, std::string());
}

void BlockVerdict::TellDamaged(const std::string& damage) {
    Tell(Outcome::Damaged, damage);
}

void BlockVerdict::Tell(Outcome outcome, const std::string& damage) {
    {
        std::lock_guard guard(m_lock);
        if (m_outcome != Outcome::Pending)
            return;
        m_outcome = outcome;
        m_damage = damage;
    }
    m_told.notify_all();
    // Called after the lock is released, so the function may call Damage without deadlock.
    if (m_decided)
        std::exchange(m_decided, nullptr)(outcome, damage);
}

BlockVerdict::Outcome BlockVerdict::Wait(const std::function<bool()>& stop) {
    std::unique_lock guard(m_lock);
    // The verdict ends the wait at once; a stop is noticed within a slice.
    while (m_outcome == Outcome::Pending) {
        if (m_told.wait_for(guard, std::chrono::milliseconds(200),
                            [this] { return m_outcome != Outcome::Pending; }))
            break;
        // `stop` runs unlocked so that a verdict can be told meanwhile; if one is, it is returned
        // even when `stop` held.
        guard.unlock();
        const bool stopped = stop();
        guard.lock();
        if (stopped)
            break;
    }
    return m_outcome;
}

std::string BlockVerdict::Damage() const {
    std::lock_guard guard(m_lock);
    return m_damage;
}
