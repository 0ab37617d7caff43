// Named manual-reset events for cancel and pause requests: created by their owner, set by
// anyone, tested without waiting by the workers.
#pragma once

#include "platform/sync/Event.h"

#include <cstdint>
#include <functional>
#include <memory>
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
};

class SysEvent {
public:
    // Creates (or opens, when the name is taken) a manual-reset event, initially not signalled.
    // Null with a logged line when that fails.
    static std::unique_ptr<EventManagementBlock>
    CreateEventManagementBlock(CLog* logger, const std::string& where, const std::string& eventName);
    // Sets the event; returns 0 or the error code.
    static uint32_t DeclareEvent(EventManagementBlock* block, CLog* logger, const std::string& where);
    // Clears the event again (a pause that is lifted); returns 0 or the error code.
    static uint32_t ClearEvent(EventManagementBlock* block, CLog* logger, const std::string& where);
    // Tests the event without waiting; true when signalled.
    static bool CheckForEvent(EventManagementBlock* block, const std::string& where, CLog* logger,
                              bool verbose);
};
