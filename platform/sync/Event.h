// Events that threads signal and wait for: manual-reset (stays signalled until reset) and
// auto-reset (one successful wait consumes the signal). Named events live in one table for the
// whole process: creating an event under a name that is already in use opens that event.
#pragma once

#include "platform/core/Win32Error.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace platform {

class Event {
public:
    Event(bool manualReset, bool signalled, std::string name);
    ~Event();
    Event(const Event&) = delete;
    Event& operator=(const Event&) = delete;

    const std::string& Name() const { return m_name; }
    bool IsManualReset() const { return m_manualReset; }

    void Set();
    void Reset();
    // True when signalled; never waits and never consumes an auto-reset signal.
    bool IsSignalled() const;

private:
    friend class EventWaiter;
    const bool m_manualReset;
    bool m_signalled; // guarded by the process-wide event mutex
    const std::string m_name;
};

// A handle to an event; the event lives while any handle does (a named one leaves the table
// with its last handle).
using EventHandle = std::shared_ptr<Event>;

// Creates an event, or opens the existing one of that name (its reset mode and state are kept;
// the thread's last error is then kErrorAlreadyExists, else 0). An empty name makes an unnamed event.
EventHandle CreateEvent(bool manualReset, bool initiallySignalled, const std::string& name = {});
// Opens an existing named event; null with last error kErrorFileNotFound when there is none.
EventHandle OpenEvent(const std::string& name);

// Both return false (last error kErrorInvalidHandle) for a null handle.
bool SetEvent(const EventHandle& event);
bool ResetEvent(const EventHandle& event);

// Waits until the event is signalled (kWaitObject0) or the time-out passes (kWaitTimeout);
// kInfinite waits without limit, 0 only tests. The time-out runs on the replaceable clock.
// A null handle gives kWaitFailed with last error kErrorInvalidHandle.
uint32_t WaitForSingleObject(const EventHandle& event, uint32_t timeoutMs);
// Waits for any (kWaitObject0 + index of the first signalled) or all of the events.
uint32_t WaitForMultipleObjects(const std::vector<EventHandle>& events, bool waitAll, uint32_t timeoutMs);

} // namespace platform
