// The staging area of the older mastering.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "platform/disc/DiscTypes.h"

namespace platform::disc {

// A folder standing in for a compound file: sub-storages are folders, streams are files. A root
// storage made with deleteOnRelease is removed with everything in it when released.
class StagingStorage {
public:
    ~StagingStorage();
    StagingStorage(const StagingStorage&) = delete;
    StagingStorage& operator=(const StagingStorage&) = delete;

    static HRESULT CreateRoot(const std::string& path, bool deleteOnRelease,
                              std::unique_ptr<StagingStorage>& out);
    [[nodiscard]] HRESULT CreateStorage(const std::string& name, std::unique_ptr<StagingStorage>& out);
    // Creates (replaces) the stream `name` holding `size` bytes of `data`.
    [[nodiscard]] HRESULT CreateStream(const std::string& name, const void* data, size_t size);
    const std::string& Path() const { return m_path; }

private:
    StagingStorage() = default;
    std::string m_path;
    bool m_deleteOnRelease = false;
};

} // namespace platform::disc
