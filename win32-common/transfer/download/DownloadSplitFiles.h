// The record of split-file parts that the parsers of one download share (DownloadParser::SplitFiles),
// kept per transfer manager. The download run forgets it at its start and its end.
#pragma once

#include <memory>
#include <string>

#include "transfer/blocks/DownloadParser.h"

class TransferJobOwner;

namespace DownloadSplitFiles {

// The manager's record, made on first use; none without a manager.
std::shared_ptr<DownloadParser::SplitFiles> For(const TransferJobOwner* manager);
// Once every block of the download has been unpacked: puts each split file under its name. False
// (with the first failure's text) when one could not be placed.
bool Place(const TransferJobOwner* manager, std::string& failure);
// Forgets the manager's record (parsers still running keep theirs); split files not placed by
// then have parts missing, and their temporary files are removed.
void Clear(const TransferJobOwner* manager);

} // namespace DownloadSplitFiles
