/*
 * Logs a matched pair of debug lines around a scope.
 */
#include "ruft/manager/TraceScope.h"

#include "platform/tarvo/Log.h"

namespace Tarvo::RuftManager {

namespace {
constexpr int kTraceLevel = 3;
}

TraceScope::TraceScope(const char* name) {
    if (!platform::tarvo::as_log_debug_wanted(kTraceLevel))
        return;
    // A label left empty means the level was off at entry, so the destructor logs no exit without
    // its enter.
    m_label = std::string(name) + "( )";
    platform::tarvo::as_dbg(kTraceLevel, "ENTER %s", m_label.c_str());
}

TraceScope::~TraceScope() {
    if (!m_label.empty())
        platform::tarvo::as_dbg(kTraceLevel, "EXIT %s", m_label.c_str());
}

} // namespace Tarvo::RuftManager
