// The process-wide use count of the socket kit: the kit is started by its first user and stopped
// when the last one lets it go. The count is guarded by one re-entrant lock with a bounded wait.
#pragma once

#include <string>

class CLog;

class InetManager {
public:
    // Takes one use; the first use starts the kit. False (logged) when the lock or the kit fails.
    static bool Initialize(CLog* logger, const std::string& where);
    // Releases one use; the last release stops the kit. A lock failure is logged, count unchanged.
    static void Uninitialize(CLog* logger, const std::string& where);
    static int GetUseCount();
};

// One counted use of the kit for a scope: released on every path out of it.
class InetUse {
public:
    InetUse(CLog* logger, std::string where);
    ~InetUse();
    InetUse(const InetUse&) = delete;
    InetUse& operator=(const InetUse&) = delete;

    bool Succeeded() const { return m_taken; }
    explicit operator bool() const { return m_taken; }

private:
    CLog* m_logger;
    std::string m_where;
    bool m_taken = false;
};
