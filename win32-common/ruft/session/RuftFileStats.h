// A copy of the RUFT manager's file snapshot, kept by the RUFT callback for the result of a
// transfer and for the log.
#pragma once

#include <memory>
#include <string>

#include "ruft/manager/Stats.h"

class RuftFileStats {
public:
    explicit RuftFileStats(const Tarvo::RuftManager::FileStats& stats)
        : FileStats(std::make_unique<Tarvo::RuftManager::FileStats>(stats)) {}

    // Label "RuftFileStats:" with the address of the held snapshot, then one line per field.
    std::string Dump(const std::string& indent) const;

    std::unique_ptr<Tarvo::RuftManager::FileStats> FileStats;
};
