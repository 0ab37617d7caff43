#include "transfer/download/DownloadSplitFiles.h"

#include "transfer/jobs/TransferJobOwner.h"

namespace DownloadSplitFiles {
namespace {

State* StateOf(const TransferJobOwner* manager) {
    return manager ? manager->SplitFileState() : nullptr;
}

} // namespace

void Begin(const TransferJobOwner* manager) {
    State* state = StateOf(manager);
    if (!state)
        return;
    std::shared_ptr<DownloadFileRegistry> older;
    {
        std::lock_guard guard(state->lock);
        older = std::move(state->record);
        state->record = std::make_shared<DownloadFileRegistry>();
        state->placed = nullptr;
    }
    if (older)
        older->RemoveAll();
}

std::shared_ptr<DownloadFileRegistry> For(const TransferJobOwner* manager) {
    if (!manager)
        return nullptr;
    if (State* state = StateOf(manager)) {
        std::lock_guard guard(state->lock);
        if (state->record)
            return state->record;
    }
    auto closed = std::make_shared<DownloadFileRegistry>();
    closed->RemoveAll();
    return closed;
}

void OnPlaced(const TransferJobOwner* manager, PlacedHandler handler) {
    State* state = StateOf(manager);
    if (!state)
        return;
    std::lock_guard guard(state->lock);
    state->placed = std::move(handler);
}

bool Place(const TransferJobOwner* manager, std::string& failure) {
    std::shared_ptr<DownloadFileRegistry> record;
    PlacedHandler handler;
    if (State* state = StateOf(manager)) {
        std::lock_guard guard(state->lock);
        record = state->record;
        handler = state->placed;
    }
    if (!record || !record->PlaceAll(failure))
        return !record;
    const std::vector<std::string> placed = record->PlacedFiles();
    return !handler || placed.empty() || handler(placed, failure);
}

std::shared_ptr<DownloadFileRegistry> RecordOf(const TransferJobOwner* manager) {
    State* state = StateOf(manager);
    if (!state)
        return nullptr;
    std::lock_guard guard(state->lock);
    return state->record;
}

std::vector<DownloadFileRegistry::DamagedFile> FindDamaged(const TransferJobOwner* manager) {
    const auto record = RecordOf(manager);
    return record ? record->FindDamaged() : std::vector<DownloadFileRegistry::DamagedFile>();
}

void StartRebuild(const TransferJobOwner* manager, const std::vector<std::string>& paths) {
    if (const auto record = RecordOf(manager))
        record->StartRebuild(paths);
}

void EndRebuild(const TransferJobOwner* manager) {
    if (const auto record = RecordOf(manager))
        record->EndRebuild();
}

void Clear(const TransferJobOwner* manager) {
    State* state = StateOf(manager);
    if (!state)
        return;
    std::shared_ptr<DownloadFileRegistry> record;
    {
        std::lock_guard guard(state->lock);
        state->placed = nullptr;
        record = std::move(state->record);
        state->record = nullptr;
    }
    if (record)
        record->RemoveAll();
}

} // namespace DownloadSplitFiles
