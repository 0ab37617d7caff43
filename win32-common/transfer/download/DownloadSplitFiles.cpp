/*
 * Keeps one shared registry of split-file parts per owner, from Begin through Place to Clear.
 * Parsers get it through For and hold it by shared pointer, so it outlives its removal from the
 * state. The state's lock guards only the pointer and the handler: both are copied or moved out
 * under it, and the registry's own work and the handler run after it is released.
 */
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
    // The older record is moved out so that its files are removed without holding the lock;
    // callers of For meanwhile already get the new one.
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
    // Only a null manager gets nullptr. Here a fresh record is closed by RemoveAll before it is
    // handed out, and it is not stored in the state, so a late parser cannot bring a cleared run
    // back.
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

std::vector<NotDelivered> Place(const TransferJobOwner* manager) {
    std::shared_ptr<DownloadFileRegistry> record;
    PlacedHandler handler;
    if (State* state = StateOf(manager)) {
        std::lock_guard guard(state->lock);
        record = state->record;
        handler = state->placed;
    }
    std::vector<NotDelivered> lost;
    if (!record)
        return lost;
    std::string failure;
    if (!record->PlaceAll(failure)) {
        // A failure that names no file (the folders' names not made durable) kept none of them out.
        lost.push_back({failure, static_cast<int>(record->NotPlacedFiles().size())});
    }
    // The files placed are delivered whatever became of the others.
    const std::vector<std::string> placed = record->PlacedFiles();
    // The handler runs on copies taken earlier, so it may take the state's lock itself. A failure
    // in PlaceAll does not skip it, and the result can therefore hold two entries, one for each
    // step.
    if (handler && !placed.empty()) {
        if (const Delivery delivered = handler(placed); !delivered.outcome)
            lost.push_back({delivered.outcome.Words(), delivered.notDelivered});
    }
    return lost;
}

// Returns a shared copy, so a Clear on another thread cannot destroy the registry during the
// caller's work on it. Unlike For, it gives nullptr when there is no record.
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
    if (State* state = StateOf(manager))
        Forget(*state);
}

void Forget(State& state) {
    std::shared_ptr<DownloadFileRegistry> record;
    {
        std::lock_guard guard(state.lock);
        state.placed = nullptr;
        record = std::move(state.record);
        state.record = nullptr;
    }
    if (record)
        record->RemoveAll();
}

} // namespace DownloadSplitFiles
