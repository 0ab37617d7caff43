/*
 * Hands a single process-wide turn to one caller at a time, using a flag guarded by a mutex and a
 * condition variable that wakes a waiter. Take gives back a Turn whose destructor clears the flag,
 * so dropping the object passes the turn on. A caller that must wait alternates between asking its
 * cancel function and sleeping for one slice.
 */
#include "output/AssociationSetupLock.h"

#include <condition_variable>
#include <mutex>
#include <utility>

namespace {

struct SetupState {
    std::mutex mutex;
    std::condition_variable freed;
    bool held = false;
    int waiting = 0;
};

SetupState& State() {
    static SetupState state;
    return state;
}

} // namespace

AssociationSetupLock::Turn::Turn(Turn&& other) noexcept : m_held(std::exchange(other.m_held, false)) {}

AssociationSetupLock::Turn& AssociationSetupLock::Turn::operator=(Turn&& other) noexcept {
    if (this != &other) {
        // A turn already held is passed on first, or the flag would stay set with no owner left to
        // clear it.
        Release();
        m_held = std::exchange(other.m_held, false);
    }
    return *this;
}

AssociationSetupLock::Turn::~Turn() {
    Release();
}

void AssociationSetupLock::Turn::Release() {
    if (!m_held)
        return;
    m_held = false;
    SetupState& state = State();
    {
        const std::lock_guard<std::mutex> lock(state.mutex);
        state.held = false;
    }
    state.freed.notify_one();
}

AssociationSetupLock::Turn AssociationSetupLock::Take(const std::function<bool()>& cancelled,
                                                      const std::function<void()>& onWait) {
    SetupState& state = State();
    std::unique_lock<std::mutex> lock(state.mutex);
    if (!state.held) {
        state.held = true;
        return Turn(true);
    }
    ++state.waiting;
    lock.unlock();
    if (onWait)
        onWait();
    for (;;) {
        // The cancel is looked at outside the lock: it may take a while, and it concerns the
        // caller only.
        const bool stop = cancelled();
        lock.lock();
        if (stop) {
            --state.waiting;
            return Turn();
        }
        // The predicate is tested before sleeping, so a release made while this caller was outside
        // the lock is still noticed.
        if (state.freed.wait_for(lock, kWaitSlice, [&state] { return !state.held; })) {
            state.held = true;
            --state.waiting;
            return Turn(true);
        }
        lock.unlock();
    }
}

int AssociationSetupLock::Waiting() {
    SetupState& state = State();
    const std::lock_guard<std::mutex> lock(state.mutex);
    return state.waiting;
}
