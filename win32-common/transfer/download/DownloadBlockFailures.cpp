#include "transfer/download/DownloadBlockFailures.h"

#include <map>
#include <mutex>

namespace DownloadBlockFailures {
namespace {

std::mutex& Lock() {
    static std::mutex lock;
    return lock;
}

std::map<const TransferJobOwner*, std::vector<std::string>>& Table() {
    static std::map<const TransferJobOwner*, std::vector<std::string>> table;
    return table;
}

} // namespace

void Record(const TransferJobOwner* manager, const std::string& blockId, const std::string& reason) {
    if (!manager)
        return;
    std::lock_guard guard(Lock());
    Table()[manager].push_back(blockId + ": " + reason);
}

std::vector<std::string> Get(const TransferJobOwner* manager) {
    std::lock_guard guard(Lock());
    auto found = Table().find(manager);
    return found == Table().end() ? std::vector<std::string>() : found->second;
}

void Clear(const TransferJobOwner* manager) {
    std::lock_guard guard(Lock());
    Table().erase(manager);
}

} // namespace DownloadBlockFailures
