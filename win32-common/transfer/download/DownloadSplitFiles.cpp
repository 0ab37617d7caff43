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

std::map<const TransferJobOwner*, PlacedHandler>& Handlers() {
    static std::map<const TransferJobOwner*, PlacedHandler> handlers;
    return handlers;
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
        Handlers().erase(manager);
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

void OnPlaced(const TransferJobOwner* manager, PlacedHandler handler) {
    if (!manager)
        return;
    std::lock_guard guard(Lock());
    Handlers()[manager] = std::move(handler);
}

bool Place(const TransferJobOwner* manager, std::string& failure) {
    std::shared_ptr<DownloadParser::SplitFiles> record;
    PlacedHandler handler;
    {
        std::lock_guard guard(Lock());
        const auto found = Table().find(manager);
        if (found != Table().end())
            record = found->second;
        const auto handled = Handlers().find(manager);
        if (handled != Handlers().end())
            handler = handled->second;
    }
    if (!record || !record->PlaceAll(failure))
        return !record;
    const std::vector<std::string> placed = record->PlacedFiles();
    return !handler || placed.empty() || handler(placed, failure);
}

void Clear(const TransferJobOwner* manager) {
    std::shared_ptr<DownloadParser::SplitFiles> record;
    {
        std::lock_guard guard(Lock());
        Handlers().erase(manager);
        const auto found = Table().find(manager);
        if (found == Table().end())
            return;
        record = found->second;
        Table().erase(found);
    }
    record->RemoveAll();
}

} // namespace DownloadSplitFiles
