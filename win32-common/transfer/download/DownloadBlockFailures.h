// The blocks of a download that were not delivered (not fetched, not unpacked, not stored), kept
// per transfer (the jobs' owner, its manager). The download run clears the record at its start and
// does not complete the transfer on the server when anything was recorded.
#pragma once

#include <string>
#include <vector>

class TransferJobOwner;

namespace DownloadBlockFailures {

// Records that `blockId` of the manager's download failed, with the reason (nothing without a
// manager).
void Record(const TransferJobOwner* manager, const std::string& blockId, const std::string& reason);
// "<block id>: <reason>" of every failure recorded for the manager, in order.
std::vector<std::string> Get(const TransferJobOwner* manager);
// Forgets the manager's failures.
void Clear(const TransferJobOwner* manager);

} // namespace DownloadBlockFailures
