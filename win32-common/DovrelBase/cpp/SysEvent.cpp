/*
 * Creates, sets, clears and polls named events, each kept in a block with its name, an optional
 * callback and an optional interrupt. Creation hands the caller sole ownership of the block; the
 * other calls borrow a raw pointer and accept null. Declaring sets the event and then fires the
 * interrupt if the block has one, while checking polls without waiting and runs the block's
 * callback on the thread that asks.
 */
#include "DovrelBase/cpp/SysEvent.h"

#include "DovrelBase/cpp/Log.h"
#include "DovrelBase/cpp/StringFormat.h"
#include "DovrelBase/cpp/SysUtil.h"
#include "platform/core/Win32Error.h"

#include <cinttypes>

std::unique_ptr<EventManagementBlock>
SysEvent::CreateEventManagementBlock(CLog* logger, const std::string& where, const std::string& eventName) {
    // As in Win32, the first two arguments ask for manual reset and an unset start, so a declared
    // event stays set for later checks until ClearEvent.
    auto event = platform::CreateEvent(true, false, eventName);
    if (!event) {
        LogTo(logger, kLogInfo,
              StringFormat("%s - CreateEvent for <%s> event <%s> failed with error %s",
                           "SysEvent::CreateEventManagementBlock", where.c_str(), eventName.c_str(),
                           SysUtil::GetErrorText(platform::GetLastError()).c_str()));
        return nullptr;
    }
    auto block = std::make_unique<EventManagementBlock>();
    block->m_name = eventName;
    block->m_event = std::move(event);
    LogTo(logger, kLogDebug,
          StringFormat("%s - <%s> created EventManagementBlock <0x%08" PRIxPTR "> for event %s",
                       "SysEvent::CreateEventManagementBlock", where.c_str(),
                       reinterpret_cast<uintptr_t>(block.get()), block->Describe().c_str()));
    return block;
}

std::unique_ptr<EventManagementBlock>
SysEvent::CreateCancelEventManagementBlock(CLog* logger, const std::string& where,
                                           const std::string& eventName) {
    auto block = CreateEventManagementBlock(logger, where, eventName);
    // A failed creation has already been logged and is passed on as null.
    if (block)
        block->m_interrupt = std::make_unique<platform::InetInterrupt>();
    return block;
}

uint32_t SysEvent::DeclareEvent(EventManagementBlock* block, CLog* logger, const std::string& where) {
    static const char* const kFunction = "SysEvent::DeclareEvent";
    if (!block) {
        LogTo(logger, kLogInfo,
              StringFormat("%s - called from <%s> with NULL EventManagementBlock", kFunction, where.c_str()));
        // The same value as for success, so a caller learns of the missing block only from the
        // log.
        return 0;
    }
    if (!block->m_event) {
        LogTo(logger, kLogInfo,
              StringFormat("%s - for <%s> event %s not declared, handle is NULL", kFunction, where.c_str(),
                           block->Describe().c_str()));
        return 0;
    }
    LogTo(logger, kLogDebug,
          StringFormat("%s - <%s> declaring event %s", kFunction, where.c_str(), block->Describe().c_str()));
    if (!platform::SetEvent(block->m_event)) {
        // Read before the message is built and logged, since calls made on the way could replace
        // the last error.
        const uint32_t error = platform::GetLastError();
        LogTo(logger, kLogInfo,
              StringFormat("%s - <%s> SetEvent for %s encountered error %s", kFunction, where.c_str(),
                           block->Describe().c_str(), SysUtil::GetErrorText(error).c_str()));
        return error;
    }
    // Fired only after the event is set, so code that the interrupt reaches finds the event
    // already declared. When SetEvent fails, the return above skips this step.
    if (block->m_interrupt)
        block->m_interrupt->Fire();
    return 0;
}

uint32_t SysEvent::ClearEvent(EventManagementBlock* block, CLog* logger, const std::string& where) {
    static const char* const kFunction = "SysEvent::ClearEvent";
    if (!block || !block->m_event) {
        LogTo(logger, kLogInfo,
              StringFormat("%s - called from <%s> without an event to clear", kFunction, where.c_str()));
        return 0;
    }
    LogTo(logger, kLogDebug,
          StringFormat("%s - <%s> clearing event %s", kFunction, where.c_str(), block->Describe().c_str()));
    // This failure is not logged here; the error reaches the caller only as the return value.
    if (!platform::ResetEvent(block->m_event))
        return platform::GetLastError();
    return 0;
}

bool SysEvent::CheckForEvent(EventManagementBlock* block, const std::string& where, CLog* logger,
                             bool verbose) {
    static const char* const kFunction = "SysEvent::CheckForEvent";
    if (!block) {
        // A null block is reported only on request, whereas a block without an event is logged
        // below even when verbose is false.
        if (verbose) {
            LogTo(logger, kLogInfo,
                  StringFormat("%s - called from <%s> with NULL EventManagementBlock", kFunction,
                               where.c_str()));
        }
        return false;
    }
    if (!block->m_event) {
        LogTo(logger, kLogInfo,
              StringFormat("%s - for <%s> event %s has null handle, nothing to wait for", kFunction,
                           where.c_str(), block->Describe().c_str()));
        return false;
    }
    // A timeout of 0 makes this a poll that returns at once with the current state.
    const uint32_t result = platform::WaitForSingleObject(block->m_event, 0);
    const char* outcome = "???";
    switch (result) {
    case platform::kWaitObject0:
        // Runs on each check that finds the event set, so a callback must bear repeated calls
        // while the event stays set.
        if (block->m_callback)
            block->m_callback(logger, where, block);
        return true;
    case platform::kWaitTimeout:
        // An unset event is the ordinary answer to a poll, so it stays silent unless verbose is
        // asked for; the results below are logged either way.
        if (!verbose)
            return false;
        outcome = "WAIT_TIMEOUT";
        break;
    case platform::kWaitAbandoned:
        outcome = "WAIT_ABANDONED";
        break;
    case platform::kWaitFailed:
        outcome = "WAIT_FAILED";
        break;
    default:
        break;
    }
    LogTo(logger, kLogInfo,
          StringFormat("%s - for <%s> WaitFor %s returned <0x%08x> %s", kFunction, where.c_str(),
                       block->Describe().c_str(), result, outcome));
    return false;
}
