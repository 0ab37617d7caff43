// The record of split-file parts that the parsers of one download share (DownloadParser::SplitFiles),
// kept per transfer manager. The download run forgets it at its start and its end.
#pragma once

#include <memory>

#include "transfer/blocks/DownloadParser.h"

class TransferJobOwner;

namespace DownloadSplitFiles {

// The manager's record, made on first use; none without a manager.
std::shared_ptr<DownloadParser::SplitFiles> For(const TransferJobOwner* manager);
// Forgets the manager's record (parsers still running keep theirs).
void Clear(const TransferJobOwner* manager);

} // namespace DownloadSplitFiles
