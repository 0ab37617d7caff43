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

void Begin(const TransferJobOwner* manager) {
    if (!manager)
        return;
    std::shared_ptr<DownloadParser::SplitFiles> older;
    {
        std::lock_guard guard(Lock());
        auto& record = Table()[manager];
        older = std::move(record);
        record = std::make_shared<DownloadParser::SplitFiles>();
    }
    if (older)
        older->RemoveAll();
}

std::shared_ptr<DownloadParser::SplitFiles> For(const TransferJobOwner* manager) {
    if (!manager)
        return nullptr;
    {
        std::lock_guard guard(Lock());
        const auto found = Table().find(manager);
        if (found != Table().end())
            return found->second;
    }
    auto closed = std::make_shared<DownloadParser::SplitFiles>();
    closed->RemoveAll();
    return closed;
}

bool Place(const TransferJobOwner* manager, std::string& failure) {
    const std::shared_ptr<DownloadParser::SplitFiles> record = [manager] {
        std::lock_guard guard(Lock());
        const auto found = Table().find(manager);
        return found == Table().end() ? nullptr : found->second;
    }();
    return !record || record->PlaceAll(failure);
}

void Clear(const TransferJobOwner* manager) {
    std::shared_ptr<DownloadParser::SplitFiles> record;
    {
        std::lock_guard guard(Lock());
        const auto found = Table().find(manager);
        if (found == Table().end())
            return;
        record = found->second;
        Table().erase(found);
    }
    record->RemoveAll();
}

} // namespace DownloadSplitFiles
