/*
 * Releases a block's event, describes the block by name and event address, and ties a CancelWatch
 * to a block's interrupt.
 */
#include "DovrelBase/cpp/SysEvent.h"

#include "DovrelBase/cpp/StringFormat.h"

#include <cinttypes>

EventManagementBlock::~EventManagementBlock() {
    m_reserved = 0;
    m_event.reset();
}

std::string EventManagementBlock::Describe() const {
    return StringFormat("<%s><0x%08" PRIxPTR ">", m_name.c_str(), reinterpret_cast<uintptr_t>(m_event.get()));
}

// A null block or one without an interrupt is accepted and starts no watch.
CancelWatch::CancelWatch(const EventManagementBlock* block) {
    if (block && block->m_interrupt)
        m_watch.emplace(*block->m_interrupt);
}
