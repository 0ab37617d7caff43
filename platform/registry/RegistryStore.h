// Hive files on disk: cached reads, and locked, atomic read-modify-write.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/registry/RegistryHive.h"

namespace platform {

class RegistryStore {
public:
    struct Snapshot {
        std::shared_ptr<const RegistryHive> hive; // never null; empty when missing or damaged
        bool damaged = false;
        std::string fault;
    };

    // The hive as the file holds it now (a missing file is an empty hive).
    static Snapshot Read(const std::string& file);

    // Under an exclusive flock on "<file>.lock": reads the file afresh, runs `change` and, when
    // it reports a change, writes a temporary file beside the hive, fsyncs it and renames it
    // over the hive. A damaged hive is kept as "<file>.damaged" and replaced by an empty one.
    // Returns the result of `change` (0 = success) or the Win32 error of the file work.
    static uint32_t Modify(const std::string& file, const std::string& title, uint32_t newFileMode,
                           const std::function<uint32_t(RegistryHive& hive, bool& changed)>& change);
};

} // namespace platform
