// The blocks of a download that were not delivered (not fetched, not unpacked, not stored), kept
// per transfer (the jobs' owner, its manager). The download run clears the record at its start and
// does not complete the transfer on the server when anything was recorded.
#pragma once

#include <mutex>
#include <string>
#include <vector>

class TransferJobOwner;

namespace DownloadBlockFailures {

// What one owner keeps of its download's failures (the owner holds it; TransferJobOwner::
// BlockFailureState); the functions below read and change it under its lock.
struct State {
    struct Failure {
        std::string blockId;
        std::string reason;
        int images = 0;
        bool block = true; // a block failed (not the files of several, as the split files)
    };
    std::mutex lock;
    std::vector<Failure> failures;
    // The first report the server did not take, in words; empty when it took every one.
    std::string refusedReport;
    bool addressRefused = false;
};

// Records that `blockId` of the manager's download failed, with the reason (nothing without a
// manager, or for an owner that keeps no failures); `images`, when known, is the number of images the failure
// kept from their output. `block` false: what failed is no block (`blockId` names what it is, as
// "split files"), and the summary counts it as none.
void Record(const TransferJobOwner* manager, const std::string& blockId, const std::string& reason,
            int images = 0, bool block = true);
// Records that `blockId` failed, with the reason, unless a failure of that block is recorded
// already (a block whose output ended without delivering it and without saying why).
void RecordUnlessRecorded(const TransferJobOwner* manager, const std::string& blockId,
                          const std::string& reason);
// "<block id>: <reason>" of every failure recorded for the manager, in order.
std::vector<std::string> Get(const TransferJobOwner* manager);
// The failures as a person reads them: "N part(s) of the download failed:" and each distinct
// reason once, in the order first met, with the block it stopped ("[B2: reason]") or how many
// blocks, and images where known ("[reason (10 blocks, 30 images)]"). Empty when none was recorded.
std::string Summary(const TransferJobOwner* manager);
// Notes the server's reply to a report on `blockId` (`httpResult`: its HTTP status, 0 for none). A
// report the server did not take (no 2xx) changes nothing by itself; a run that fails afterwards
// names the first one as its first failure, before what ended it.
void NoteReportReply(const TransferJobOwner* manager, const std::string& blockId, int httpResult);
// "the server did not take the report on block B0 (HTTP status 500)" for the first such report;
// empty when the server took every report.
std::string FirstRefusedReport(const TransferJobOwner* manager);
// Notes that a block failed because the server's address for it cannot be used (not secured): a
// refusal of the transfer, not a fault on the way.
void NoteAddressRefused(const TransferJobOwner* manager);
// Whether NoteAddressRefused was called for the manager since its last Clear.
bool AddressRefused(const TransferJobOwner* manager);
// Forgets the manager's failures, refused reports and refused addresses.
void Clear(const TransferJobOwner* manager);
// The same for the failures kept in `state`.
void Forget(State& state);

} // namespace DownloadBlockFailures
