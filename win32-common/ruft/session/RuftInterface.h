// The single door to the RUFT manager of the process: finds tvcp, creates the manager on demand,
// destroys it after a session failure or when a worker thread ends, and tears its own state down.
#pragma once

#include <optional>
#include <string>

#include "ruft/manager/Manager.h"

class CLog;

class RuftInterface {
public:
    // Once per initialisation: looks tvcp up.
    static void StaticInitialize(CLog* logger);
    // Destroys the manager when one exists (its thread and its tvcp processes end) and forgets
    // tvcp's path; the next use initialises again.
    static void StaticFinalize(CLog* logger);
    // The manager, created on first use; null when tvcp is not found or the manager cannot be had.
    // A manager failure other than a missing tvcp is thrown as a TarvoException.
    static Tarvo::RuftManager::Manager* GetRuftManagerInstance(CLog* logger);
    // Destroys the manager; null after a successful reset, else `manager`.
    static Tarvo::RuftManager::Manager* ResetRuftManagerInstance(CLog* logger,
                                                                 Tarvo::RuftManager::Manager* manager);
    // Destroys the current manager (if any) and finalises.
    static void ReleaseRuftManagerInstance(CLog* logger);

    // Whether a manager exists now.
    static bool HasManager();
};
