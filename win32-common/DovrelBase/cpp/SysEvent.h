// Named manual-reset events for cancel and pause requests: created by their owner, set by
// anyone, tested without waiting by the workers.
#pragma once

#include "platform/net/InetInterrupt.h"
#include "platform/sync/Event.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

class CLog;
class EventManagementBlock;

// Run by SysEvent::CheckForEvent when it finds the event signalled.
using EventCallback =
    std::function<void(CLog* logger, const std::string& where, EventManagementBlock* block)>;

class EventManagementBlock {
public:
    EventManagementBlock() = default;
    virtual ~EventManagementBlock();
    EventManagementBlock(const EventManagementBlock&) = delete;
    EventManagementBlock& operator=(const EventManagementBlock&) = delete;

    // "<name><0x...>" of the name and the event handle, used inside log lines.
    std::string Describe() const;

    std::string m_name;
    platform::EventHandle m_event; // null when none
    EventCallback m_callback;      // optional
    int m_reserved = 0;
    // A cancel event's socket interrupt (null for other events): fired when the event is declared,
    // so that the blocking socket calls of every thread watching it (CancelWatch) end at once.
    std::unique_ptr<platform::InetInterrupt> m_interrupt;
};

// While it lives, the blocking socket calls of the calling thread end as soon as the cancel event
// of `block` is declared. Nothing is watched for a null block or one without an interrupt.
class CancelWatch {
public:
    explicit CancelWatch(const EventManagementBlock* block);
    CancelWatch(const CancelWatch&) = delete;
    CancelWatch& operator=(const CancelWatch&) = delete;

private:
    std::optional<platform::InetInterruptWatch> m_watch;
};

class SysEvent {
public:
    // Creates (or opens, when the name is taken) a manual-reset event, initially not signalled.
    // Null with a logged line when that fails.
    static std::unique_ptr<EventManagementBlock>
    CreateEventManagementBlock(CLog* logger, const std::string& where, const std::string& eventName);
    // The same for a cancel event: declaring it also breaks off the socket waits that watch it.
    static std::unique_ptr<EventManagementBlock>
    CreateCancelEventManagementBlock(CLog* logger, const std::string& where, const std::string& eventName);
    // Sets the event (and fires its socket interrupt); returns 0 or the error code.
    static uint32_t DeclareEvent(EventManagementBlock* block, CLog* logger, const std::string& where);
    // Clears the event again (a pause that is lifted); returns 0 or the error code.
    static uint32_t ClearEvent(EventManagementBlock* block, CLog* logger, const std::string& where);
    // Tests the event without waiting; true when signalled.
    static bool CheckForEvent(EventManagementBlock* block, const std::string& where, CLog* logger,
                              bool verbose);
};
