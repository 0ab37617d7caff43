/*
 * Counts taken places against a bound that can change during a run. State changes under one lock,
 * and the notification follows once the lock is let go; a waiter also wakes every 50 ms to ask its
 * stop. A closed bound ends the wait like a free place does, but Take then returns an empty one.
 */
#include "transfer/jobs/ReadyBlockBound.h"

#include "platform/core/Clock.h"

#include <algorithm>
#include <chrono>
#include <utility>

namespace {

// How often a waiting job (a compression, a fetch, a store setting up its association) looks at
// the stop it is given (a cancel event tells nobody).
constexpr auto kStopLookSlice = std::chrono::milliseconds(50);

} // namespace

ReadyBlockBound::Place& ReadyBlockBound::Place::operator=(Place&& other) noexcept {
    if (this != &other) {
        Release();
        m_bound = other.m_bound;
        other.m_bound = nullptr;
    }
    return *this;
}

void ReadyBlockBound::Place::Release() {
    if (m_bound)
        std::exchange(m_bound, nullptr)->Give();
}

ReadyBlockBound::ReadyBlockBound(int bound) : m_bound(std::max(bound, 1)) {}

void ReadyBlockBound::Open(int bound) {
    {
        std::lock_guard guard(m_lock);
        // Places taken earlier still count: opened with 2 while 3 are taken, Take waits until two
        // are given back (1 < 2).
        m_bound = std::max(bound, 1);
        m_closed = false;
    }
    m_changed.notify_all();
}

void ReadyBlockBound::Close() {
    {
        std::lock_guard guard(m_lock);
        m_closed = true;
    }
    m_changed.notify_all();
}

bool ReadyBlockBound::Widen(int most) {
    {
        std::lock_guard guard(m_lock);
        // With a bound of 3 and a most of 4, the first call raises the bound to 4 and the next
        // returns false.
        if (m_bound >= most)
            return false;
        ++m_bound;
    }
    m_changed.notify_one();
    return true;
}

ReadyBlockBound::Place ReadyBlockBound::Take(const std::function<bool()>& stopped) {
    std::unique_lock lock(m_lock);
    ++m_waiting;
    const auto free = [this] { return m_closed || m_taken < m_bound; };
    while (!free() && !stopped())
        platform::GetClock().WaitFor(m_changed, lock, kStopLookSlice, free);
    --m_waiting;
    // The closed flag is tested again because it also ends the wait; unlike a stop, it refuses a
    // place even when one is free.
    if (m_closed || m_taken >= m_bound)
        return Place();
    ++m_taken;
    m_mostTaken = std::max(m_mostTaken, m_taken);
    return Place(this);
}

void ReadyBlockBound::Give() {
    {
        std::lock_guard guard(m_lock);
        --m_taken;
    }
    m_changed.notify_one();
}

int ReadyBlockBound::Bound() const {
    std::lock_guard guard(m_lock);
    return m_bound;
}

int ReadyBlockBound::Taken() const {
    std::lock_guard guard(m_lock);
    return m_taken;
}

int ReadyBlockBound::MostTaken() const {
    std::lock_guard guard(m_lock);
    return m_mostTaken;
}

int ReadyBlockBound::Waiting() const {
    std::lock_guard guard(m_lock);
    return m_waiting;
}
