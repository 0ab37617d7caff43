// The whole files of one block on their way to their names. Each waits in its temporary file, its
// data already on the way to the disk, until the block was read sound; then the block's files are
// made durable together (one wait for all of them rather than one per file), put under their names,
// and each folder that got a name is synced once. When Commit returns true every file of the block
// and every name it took is on the disk, so the block may be reported complete.
#pragma once

#include "platform/core/TemporaryOutputFile.h"

#include <string>
#include <utility>
#include <vector>

class BlockCommit {
public:
    // What failed, for the caller's words.
    enum class Step { None, SyncData, Place, SyncFolder };

    // With Durability::NotNeeded (files staged to be sent on and deleted) nothing is synced: the
    // files are only put under their names once the block was read sound.
    explicit BlockCommit(platform::Durability durability = platform::Durability::Durable)
        : m_durability(durability) {}

    // Takes a file written whole under `name`; its data start on their way to the disk now. A file
    // without a temporary (written straight under its name) is only listed.
    void Add(std::string name, platform::TemporaryOutputFile temporary);
    bool Empty() const { return m_files.empty(); }
    size_t Size() const { return m_files.size(); }
    // Makes the data of every file durable, puts each under its name, then syncs each folder that got
    // a name once. The names placed are appended to `placed` in the order the files were added. False
    // with errno set, FailedStep and FailedPath telling what failed; files not yet placed are removed.
    bool Commit(std::vector<std::string>& placed);
    Step FailedStep() const { return m_failedStep; }
    const std::string& FailedPath() const { return m_failedPath; }
    // Removes the files not yet placed.
    void Discard() noexcept { m_files.clear(); }

private:
    bool SyncData();
    bool Place(std::vector<std::string>& placed, std::vector<std::string>& folders);
    bool SyncFolders(const std::vector<std::string>& folders);
    bool Fail(Step step, const std::string& path);

    std::vector<std::pair<std::string, platform::TemporaryOutputFile>> m_files;
    platform::Durability m_durability;
    Step m_failedStep = Step::None;
    std::string m_failedPath;
};
