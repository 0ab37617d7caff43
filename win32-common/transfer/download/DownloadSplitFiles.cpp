#include "transfer/download/DownloadSplitFiles.h"

#include <map>
#include <mutex>

namespace DownloadSplitFiles {
namespace {

std::mutex& Lock() {
    static std::mutex lock;
    return lock;
}

std::map<const CZantroConnectMgr*, std::shared_ptr<DownloadParser::SplitFiles>>& Table() {
    static std::map<const CZantroConnectMgr*, std::shared_ptr<DownloadParser::SplitFiles>> table;
    return table;
}

} // namespace

std::shared_ptr<DownloadParser::SplitFiles> For(const CZantroConnectMgr* manager) {
    if (!manager)
        return nullptr;
    std::lock_guard guard(Lock());
    auto& record = Table()[manager];
    if (!record)
        record = std::make_shared<DownloadParser::SplitFiles>();
    return record;
}

void Clear(const CZantroConnectMgr* manager) {
    std::lock_guard guard(Lock());
    Table().erase(manager);
}

} // namespace DownloadSplitFiles
