// The whole files of one block on their way to their names. Each waits in its temporary file, its
// data already on the way to the disk, until the block was read sound; then the block's files are
// made durable together (one wait for all of them rather than one per file), put under their names,
// and each folder that got a name is synced once. When Commit returns true every file of the block
// and every name it took is on the disk, so the block may be reported complete.
#pragma once

#include "platform/core/TemporaryOutputFile.h"

#include <set>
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

    // Most files held open: every file after them is set aside (closed, under a hidden name) until
    // the commit, so that a block of any number of files stays within the limit of open files.
    static constexpr size_t kMostHeldOpen = 64;

    // Takes a file written whole under `name`; its data start on their way to the disk now. A file
    // without a temporary (written straight under its name) is only listed. False with errno set
    // when a file beyond kMostHeldOpen cannot be set aside (it is removed then; the others stay).
    [[nodiscard]] bool Add(std::string name, platform::TemporaryOutputFile temporary);
    // Lists a file written straight under its name (it has no temporary).
    void List(std::string name) { m_files.emplace_back(std::move(name), platform::TemporaryOutputFile()); }
    bool Empty() const { return m_files.empty(); }
    size_t Size() const { return m_files.size(); }
    // Makes the data of every file durable, puts each under its name, then syncs each folder that got
    // a name once. The names placed are appended to `placed` in the order the files were added. False
    // with errno set, FailedStep and FailedPath telling what failed; files not yet placed are removed.
    bool Commit(std::vector<std::string>& placed);
    Step FailedStep() const { return m_failedStep; }
    const std::string& FailedPath() const { return m_failedPath; }
    // Removes the files not yet placed.
    void Discard() noexcept {
        m_files.clear();
        m_heldOpen = 0;
    }

private:
    bool SyncData();
    bool Place(std::vector<std::string>& placed, std::vector<std::string>& folders,
               std::set<std::string>& records);
    bool SyncFolders(const std::vector<std::string>& folders);
    bool Fail(Step step, const std::string& path);

    std::vector<std::pair<std::string, platform::TemporaryOutputFile>> m_files;
    size_t m_heldOpen = 0;
    platform::Durability m_durability;
    Step m_failedStep = Step::None;
    std::string m_failedPath;
};
