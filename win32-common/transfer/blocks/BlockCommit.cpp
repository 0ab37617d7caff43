#include "transfer/blocks/BlockCommit.h"

#include "platform/core/FileDescriptor.h"

#include <algorithm>
#include <cerrno>
#include <set>

namespace {

std::string FolderOfName(const std::string& path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

} // namespace

bool BlockCommit::Add(std::string name, platform::TemporaryOutputFile temporary) {
    temporary.StartWriteback();
    if (temporary.Valid() && !temporary.IsSetAside()) {
        if (m_heldOpen >= kMostHeldOpen && !temporary.SetAside())
            return false;
        if (!temporary.IsSetAside())
            ++m_heldOpen;
    }
    m_files.emplace_back(std::move(name), std::move(temporary));
    return true;
}

bool BlockCommit::Commit(std::vector<std::string>& placed) {
    m_failedStep = Step::None;
    m_failedPath.clear();
    std::vector<std::string> folders;
    std::set<std::string> records;
    const bool committed = SyncData() && Place(placed, folders, records) && SyncFolders(folders);
    const int err = errno;
    m_files.clear();
    m_heldOpen = 0;
    // The ledger's records of the placed files' hidden names go at once (kept on a failure: the next
    // clean-up finds the names gone).
    platform::TemporaryOutputFile::ForgetRecords(records);
    errno = err;
    return committed;
}

// Every file's data first: their writeback was started as each was written, so the waits overlap
// and the file system commits the metadata of all of them at the first.
bool BlockCommit::SyncData() {
    for (auto& [name, temporary] : m_files) {
        if (temporary.Valid() && !temporary.SyncData())
            return Fail(Step::SyncData, name);
    }
    return true;
}

bool BlockCommit::Place(std::vector<std::string>& placed, std::vector<std::string>& folders,
                        std::set<std::string>& records) {
    for (auto& [name, temporary] : m_files) {
        // The whole file goes under its name at once: an older file of that name is replaced, a
        // link of that name is replaced and never followed.
        if (temporary.Valid()) {
            if (!temporary.Commit(records))
                return Fail(Step::Place, name);
            std::string folder = FolderOfName(name);
            if (std::find(folders.begin(), folders.end(), folder) == folders.end())
                folders.push_back(std::move(folder));
        }
        placed.push_back(name);
    }
    return true;
}

// The names reach the disk once per folder, before anyone hears that the block is complete.
bool BlockCommit::SyncFolders(const std::vector<std::string>& folders) {
    if (m_durability == platform::Durability::NotNeeded)
        return true;
    for (const std::string& folder : folders) {
        if (!platform::SyncFolder(folder))
            return Fail(Step::SyncFolder, folder);
    }
    return true;
}

bool BlockCommit::Fail(Step step, const std::string& path) {
    const int err = errno;
    m_failedStep = step;
    m_failedPath = path;
    errno = err;
    return false;
}
