// A copy of the RUFT manager's session snapshot, kept by the RUFT callback for the result of a
// transfer and for the log.
#pragma once

#include <memory>
#include <string>

#include "ruft/manager/Stats.h"

class RuftJobStats {
public:
    explicit RuftJobStats(const Tarvo::RuftManager::JobStats& stats)
        : JobStats(std::make_unique<Tarvo::RuftManager::JobStats>(stats)) {}

    // Label "RuftJobStats:" with the address of the held snapshot, then one line per field; the
    // user name is never shown.
    std::string Dump(const std::string& indent) const;

    std::unique_ptr<Tarvo::RuftManager::JobStats> JobStats;
};
