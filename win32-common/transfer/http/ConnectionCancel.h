// The cancel of a worker thread that talks to the server: a named cancel event that its
// connection tests between steps, and an interrupt that breaks off the socket waits of the thread
// while it watches it. The owner cancels when it closes, so that the thread ends at once instead
// of after the connection's time-outs.
#pragma once

#include "DovrelBase/cpp/SysEvent.h"
#include "platform/net/InetInterrupt.h"

#include <memory>
#include <string>

class CLog;

class ConnectionCancel {
public:
    // `eventName` gets a number of its own, so that no two cancels share their event.
    ConnectionCancel(CLog* logger, const std::string& where, const std::string& eventName);
    ~ConnectionCancel();
    ConnectionCancel(const ConnectionCancel&) = delete;
    ConnectionCancel& operator=(const ConnectionCancel&) = delete;

    // The block a connection tests (null when the event could not be made).
    EventManagementBlock* GetEventBlock() const { return m_event.get(); }
    const platform::InetInterrupt& GetInterrupt() const { return m_interrupt; }

    // Sets the event and fires the interrupt (any thread).
    void Cancel(CLog* logger, const std::string& where);
    bool IsCancelled() const;

private:
    std::unique_ptr<EventManagementBlock> m_event;
    platform::InetInterrupt m_interrupt;
};
