#include "transfer/download/DownloadSplitFiles.h"

#include <map>
#include <mutex>

namespace DownloadSplitFiles {
namespace {

std::mutex& Lock() {
    static std::mutex lock;
    return lock;
}

std::map<const TransferJobOwner*, std::shared_ptr<DownloadParser::SplitFiles>>& Table() {
    static std::map<const TransferJobOwner*, std::shared_ptr<DownloadParser::SplitFiles>> table;
    return table;
}

} // namespace

std::shared_ptr<DownloadParser::SplitFiles> For(const TransferJobOwner* manager) {
    if (!manager)
        return nullptr;
    std::lock_guard guard(Lock());
    auto& record = Table()[manager];
    if (!record)
        record = std::make_shared<DownloadParser::SplitFiles>();
    return record;
}

void Clear(const TransferJobOwner* manager) {
    std::lock_guard guard(Lock());
    Table().erase(manager);
}

} // namespace DownloadSplitFiles
