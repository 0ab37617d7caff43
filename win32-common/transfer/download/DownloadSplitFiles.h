// The record of split-file parts that the parsers of one download share (DownloadParser::SplitFiles),
// kept per transfer manager. The download run starts it at its start and forgets it at its end.
#pragma once

#include <memory>
#include <string>

#include "transfer/blocks/DownloadParser.h"

class TransferJobOwner;

namespace DownloadSplitFiles {

// Starts the manager's record for a new download run (the temporary files of an older record are
// removed).
void Begin(const TransferJobOwner* manager);
// The manager's record; none without a manager. Without a record (before the run began, or once it
// was cleared: a parse that outlives its download) a record of its own that writes no part, so
// nothing is made that no one would remove and nothing is kept for a manager that is gone.
std::shared_ptr<DownloadParser::SplitFiles> For(const TransferJobOwner* manager);
// Once every block of the download has been unpacked: puts each split file under its name. False
// (with the first failure's text) when one could not be placed.
bool Place(const TransferJobOwner* manager, std::string& failure);
// Forgets the manager's record (parsers still running keep theirs); split files not placed by
// then have parts missing, and their temporary files are removed.
void Clear(const TransferJobOwner* manager);

} // namespace DownloadSplitFiles
