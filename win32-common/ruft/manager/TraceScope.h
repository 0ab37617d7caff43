// "ENTER name( )" when an operation starts and "EXIT name( )" when it ends, as debug lines of
// level 3 in the manager's log.
#pragma once

#include <string>

namespace Tarvo::RuftManager {

class TraceScope {
public:
    // `name` is the operation's name; the label adds "( )".
    explicit TraceScope(const char* name);
    ~TraceScope();
    TraceScope(const TraceScope&) = delete;
    TraceScope& operator=(const TraceScope&) = delete;

private:
    std::string m_label;
};

} // namespace Tarvo::RuftManager
