/*
 * Implements events as plain flags guarded by one process-wide mutex, with one condition variable
 * that announces each Set. The free functions check their handles, record the last error and pass
 * on to Event or to EventWaiter::Wait, where both kinds of wait end up. Wait tests and consumes
 * signals under a single hold of the mutex, so one auto-reset signal cannot release two waiters.
 * The name table holds weak pointers: it finds events but does not keep them alive.
 */
#include "platform/sync/Event.h"

#include "platform/core/Clock.h"
#include "platform/core/Win32Error.h"

#include <condition_variable>
#include <map>
#include <mutex>

namespace platform {

// All events share one mutex and one condition variable, so that a thread can wait for any or
// all of several events at once. Events change rarely; waking every waiter on a change is cheap.
// The three are never destroyed: threads may still wait on events while the process exits.
class EventWaiter {
public:
    // Not recursive: code that holds it must not call Set, Reset or IsSignalled, nor drop the last
    // handle of a named event, whose destructor locks it too.
    static std::mutex& Mutex() {
        static auto* mutex = new std::mutex;
        return *mutex;
    }
    static std::condition_variable& Changed() {
        static auto* changed = new std::condition_variable;
        return *changed;
    }
    static std::map<std::string, std::weak_ptr<Event>>& Names() {
        static auto* names = new std::map<std::string, std::weak_ptr<Event>>;
        return *names;
    }

    // This and Consume take no lock themselves; the caller must hold Mutex().
    static bool Signalled(const Event& event) { return event.m_signalled; }
    static void Consume(Event& event) {
        if (!event.m_manualReset)
            event.m_signalled = false;
    }

    static uint32_t Wait(const std::vector<EventHandle>& events, bool waitAll, uint32_t timeoutMs);
};

namespace {

// Index of the event that ends a wait-for-any, or -1.
int FirstSignalled(const std::vector<EventHandle>& events) {
    // The lowest index wins. With events 1 and 3 signalled the result is 1, and event 3 keeps its
    // signal for a later wait.
    for (size_t i = 0; i < events.size(); ++i) {
        if (EventWaiter::Signalled(*events[i]))
            return static_cast<int>(i);
    }
    return -1;
}

bool AllSignalled(const std::vector<EventHandle>& events) {
    for (const auto& event : events) {
        if (!EventWaiter::Signalled(*event))
            return false;
    }
    return true;
}

} // namespace

Event::Event(bool manualReset, bool signalled, std::string name)
    : m_manualReset(manualReset), m_signalled(signalled), m_name(std::move(name)) {}

// An unnamed event was never in the table and needs no lock. For a named one the weak entry has
// already expired when the destructor runs, unless another thread has put a new event under the
// name meanwhile.
Event::~Event() {
    if (m_name.empty())
        return;
    std::lock_guard guard(EventWaiter::Mutex());
    auto& names = EventWaiter::Names();
    auto found = names.find(m_name);
    // The name may already belong to a newer event made after this one's last handle went.
    if (found != names.end() && found->second.expired())
        names.erase(found);
}

void Event::Set() {
    {
        std::lock_guard guard(EventWaiter::Mutex());
        m_signalled = true;
    }
    // Wakes everybody, because the waiters of all events share this variable and waking just one
    // could pick a thread that waits for another event. Those whose condition is still false go
    // back to sleep.
    EventWaiter::Changed().notify_all();
}

void Event::Reset() {
    std::lock_guard guard(EventWaiter::Mutex());
    m_signalled = false;
}

bool Event::IsSignalled() const {
    std::lock_guard guard(EventWaiter::Mutex());
    return m_signalled;
}

// Arguments are checked before the lock is taken, so an empty list or a null handle fails at once,
// even with an infinite time-out.
uint32_t EventWaiter::Wait(const std::vector<EventHandle>& events, bool waitAll, uint32_t timeoutMs) {
    if (events.empty()) {
        SetLastError(kErrorInvalidParameter);
        return kWaitFailed;
    }
    for (const auto& event : events) {
        if (!event) {
            SetLastError(kErrorInvalidHandle);
            return kWaitFailed;
        }
    }
    int index = -1;
    // Runs with the mutex held, before sleeping and again at each wake-up. For a wait-for-any it
    // also leaves the index of the event to consume.
    auto ready = [&] {
        if (waitAll)
            return AllSignalled(events);
        index = FirstSignalled(events);
        return index >= 0;
    };
    std::unique_lock lock(Mutex());
    bool done = ready();
    if (!done && timeoutMs != 0) {
        if (timeoutMs == kInfinite) {
            Changed().wait(lock, ready);
            done = true;
        } else {
            done = GetClock().WaitFor(Changed(), lock, std::chrono::milliseconds(timeoutMs), ready);
        }
    }
    if (!done)
        return kWaitTimeout;
    // In a wait for all, signals are consumed only once every event is signalled; a time-out
    // leaves them untouched, so other threads can still use them.
    if (waitAll) {
        for (const auto& event : events)
            Consume(*event);
        return kWaitObject0;
    }
    Consume(*events[index]);
    return kWaitObject0 + static_cast<uint32_t>(index);
}

EventHandle CreateEvent(bool manualReset, bool initiallySignalled, const std::string& name) {
    if (name.empty()) {
        SetLastError(kErrorSuccess);
        return std::make_shared<Event>(manualReset, initiallySignalled, name);
    }
    // The lock covers both lookup and insertion; otherwise two threads could each create an event
    // under the same name.
    std::lock_guard guard(EventWaiter::Mutex());
    auto& slot = EventWaiter::Names()[name];
    // A new slot and one whose event has just died both give null here, and both are filled with a
    // new event.
    if (auto existing = slot.lock()) {
        SetLastError(kErrorAlreadyExists);
        return existing;
    }
    auto event = std::make_shared<Event>(manualReset, initiallySignalled, name);
    slot = event;
    SetLastError(kErrorSuccess);
    return event;
}

EventHandle OpenEvent(const std::string& name) {
    std::lock_guard guard(EventWaiter::Mutex());
    auto& names = EventWaiter::Names();
    auto found = names.find(name);
    if (found != names.end()) {
        // An entry can outlive its event until the destructor gets the mutex, so being in the
        // table is not enough. Success leaves the last error as it was.
        if (auto existing = found->second.lock())
            return existing;
    }
    SetLastError(kErrorFileNotFound);
    return nullptr;
}

bool SetEvent(const EventHandle& event) {
    if (!event) {
        SetLastError(kErrorInvalidHandle);
        return false;
    }
    event->Set();
    return true;
}

bool ResetEvent(const EventHandle& event) {
    if (!event) {
        SetLastError(kErrorInvalidHandle);
        return false;
    }
    event->Reset();
    return true;
}

uint32_t WaitForSingleObject(const EventHandle& event, uint32_t timeoutMs) {
    // The one-element list holds its own copy of the handle, which keeps the event alive for the
    // whole wait.
    return EventWaiter::Wait({event}, false, timeoutMs);
}

uint32_t WaitForMultipleObjects(const std::vector<EventHandle>& events, bool waitAll, uint32_t timeoutMs) {
    return EventWaiter::Wait(events, waitAll, timeoutMs);
}

} // namespace platform
