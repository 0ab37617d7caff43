#include "platform/sync/TimedReentrantLock.h"

#include "platform/core/Clock.h"
#include "platform/core/SystemPaths.h"

#include <thread>

namespace platform {

uint32_t ThisThreadId() {
    thread_local const uint32_t id = CurrentThreadId();
    return id;
}

TimedReentrantLock::~TimedReentrantLock() {
    delete m_room.load();
}

TimedReentrantLock::WaitRoom& TimedReentrantLock::Room() {
    WaitRoom* room = m_room.load();
    if (room)
        return *room;
    auto* made = new WaitRoom;
    // Another thread may have installed its room first; then ours is not needed.
    if (m_room.compare_exchange_strong(room, made))
        return *made;
    delete made;
    return *room;
}

bool TimedReentrantLock::TryTake(uint32_t self) {
    uint32_t expected = 0;
    return m_owner.compare_exchange_strong(expected, self);
}

TimedReentrantLock::Result TimedReentrantLock::Acquire(uint32_t limitMs, uint32_t spinCount) {
    const uint32_t self = ThisThreadId();
    if (m_owner.load() == self)
        return Result::AlreadyOwned;
    if (TryTake(self))
        return Result::Taken;
    for (uint32_t spin = 0; spin < spinCount; ++spin) {
        std::this_thread::yield();
        if (TryTake(self))
            return Result::Taken;
    }

    WaitRoom& room = Room();
    Clock& clock = GetClock();
    const int64_t start = clock.MonotonicMs();
    std::unique_lock lock(room.mutex);
    // Registered before testing the owner: a releaser that frees the lock after our test sees the
    // registration and wakes us under the room's mutex, so no release goes unnoticed.
    m_waiters.fetch_add(1);
    bool taken = false;
    for (;;) {
        if (TryTake(self)) {
            taken = true;
            break;
        }
        const int64_t passed = clock.MonotonicMs() - start;
        if (passed >= static_cast<int64_t>(limitMs))
            break;
        taken = clock.WaitFor(room.released, lock, std::chrono::milliseconds(limitMs - passed),
                              [&] { return TryTake(self); });
        if (taken)
            break;
    }
    m_waiters.fetch_sub(1);
    return taken ? Result::Taken : Result::TimedOut;
}

void TimedReentrantLock::Release() {
    m_owner.store(0);
    if (m_waiters.load() > 0) {
        WaitRoom& room = Room();
        { std::lock_guard guard(room.mutex); }
        room.released.notify_all();
    }
}

} // namespace platform
