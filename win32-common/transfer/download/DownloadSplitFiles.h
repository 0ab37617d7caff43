// The record of split-file parts that the parsers of one download share (DownloadFileRegistry),
// kept per transfer manager. The download run starts it at its start and forgets it at its end.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "DovrelBase/cpp/Outcome.h"
#include "transfer/blocks/DownloadFileRegistry.h"

class TransferJobOwner;

namespace DownloadSplitFiles {

// What a handler of placed files delivered of them: success, or the failure with its cause in
// words and the number of those files it did not deliver.
struct [[nodiscard]] Delivery {
    Outcome outcome;
    int notDelivered = 0;
};

// What the files of the split parts are once whole and under their names (see OnPlaced).
using PlacedHandler = std::function<Delivery(const std::vector<std::string>& files)>;

// Split files that did not reach the output: the cause in words (naming each file not placed) and
// how many images it kept from it.
struct NotDelivered {
    std::string cause;
    int images = 0;
};

// What one owner keeps of its download run's split files (the owner holds it; TransferJobOwner::
// SplitFileState); the functions below read and change it under its lock.
struct State {
    std::mutex lock;
    // The run's record; none before the run began or once it was cleared.
    std::shared_ptr<DownloadFileRegistry> record;
    PlacedHandler placed;
};

// Starts the manager's record for a new download run (the temporary files of an older record are
// removed).
void Begin(const TransferJobOwner* manager);
// The manager's record; none without a manager (or for an owner that keeps no split files). Without a record
// (before the run began, or once it was cleared: a parse that outlives its download) a record of its own that
// writes no part, so nothing is made that no one would remove and nothing is kept for a manager that is gone.
std::shared_ptr<DownloadFileRegistry> For(const TransferJobOwner* manager);
// The handler: what becomes of the split files once they are whole and under their names (an output
// that takes files one block at a time, as a store to a PACS, takes them then): a failed Delivery
// with the cause in words.
// Sets the manager's handler for the download run that Begin started (Begin and Clear remove it).
void OnPlaced(const TransferJobOwner* manager, PlacedHandler handler);
// Once every block of the download has been unpacked (or every block it will get, after others
// failed): puts each whole split file under its name and hands those to the handler. What was not
// delivered: the files not placed, each named, and what the handler failed to deliver (empty when
// everything was).
std::vector<NotDelivered> Place(const TransferJobOwner* manager);
// Once every block of the download has been unpacked: the split files that cannot be placed as they
// stand, each with the blocks that brought its parts (none without a record).
std::vector<DownloadFileRegistry::DamagedFile> FindDamaged(const TransferJobOwner* manager);
// The damaged files are rebuilt from their blocks fetched again (see
// DownloadFileRegistry::StartRebuild) between these two.
void StartRebuild(const TransferJobOwner* manager, const std::vector<std::string>& paths);
void EndRebuild(const TransferJobOwner* manager);
// Forgets the manager's record (parsers still running keep theirs); split files not placed by
// then have parts missing, and their temporary files are removed.
void Clear(const TransferJobOwner* manager);
// The same for the record kept in `state`.
void Forget(State& state);

} // namespace DownloadSplitFiles
