/*
 * Cancels through two channels, event then interrupt, and answers IsCancelled from the interrupt
 * alone, so a missing event doesn't hide a cancel.
 */
#include "transfer/http/ConnectionCancel.h"

#include "DovrelBase/cpp/StringFormat.h"

#include <atomic>

namespace {
std::atomic<unsigned> g_nextNumber{1};
}

ConnectionCancel::ConnectionCancel(CLog* logger, const std::string& where, const std::string& eventName)
    : m_event(SysEvent::CreateEventManagementBlock(
          logger, where, StringFormat("%s-%u", eventName.c_str(), g_nextNumber++))) {}

ConnectionCancel::~ConnectionCancel() = default;

void ConnectionCancel::Cancel(CLog* logger, const std::string& where) {
    if (m_event)
        SysEvent::DeclareEvent(m_event.get(), logger, where);
    // Fired last, so a thread woken from a socket wait finds any event already set.
    m_interrupt.Fire();
}

bool ConnectionCancel::IsCancelled() const {
    return m_interrupt.IsFired();
}
