// What the jobs of one transfer read and ask of the transfer that owns them: its logging flags, its
// running flag, the queues the jobs add follow-up jobs to, the post-processing templates of a
// download, the transfer's cancel and pause events and its environment name. The transfer manager
// is such an owner; the jobs know it only through this class.
#pragma once

#include <atomic>
#include <string>
#include <vector>

class CActionEvent;
class CMThreadedJobQ;
class EventManagementBlock;
namespace DownloadBlockFailures {
struct State;
}
namespace DownloadSplitFiles {
struct State;
}

class TransferJobOwner {
public:
    TransferJobOwner() = default;
    TransferJobOwner(const TransferJobOwner&) = delete;
    TransferJobOwner& operator=(const TransferJobOwner&) = delete;
    virtual ~TransferJobOwner() = default;

    // The queue statistics line for `step`.
    virtual void LogPassStatistics(const std::string& step, int pass) = 0;
    // What the owner keeps of its download run: the blocks that failed, and the split files its
    // parsers share. None for an owner that runs no download (DownloadBlockFailures and
    // DownloadSplitFiles then keep nothing for it).
    virtual DownloadBlockFailures::State* BlockFailureState() const { return nullptr; }
    virtual DownloadSplitFiles::State* SplitFileState() const { return nullptr; }

    bool ModerateLoggingEnabled = true;
    bool DetailedLoggingEnabled = true;
    // Written by the run and by jobs, read by every executer.
    std::atomic<bool> IsRunning{true};
    // The "Transfer" and "PostProcessing" queues, and the post-processing templates of a download;
    // the owner's subclass makes and deletes them.
    CMThreadedJobQ* TransferCMThreadedJobQ = nullptr;
    CMThreadedJobQ* PostProcessingCMThreadedJobQ = nullptr;
    std::vector<CActionEvent*>* PostProcessingCActionEventVector = nullptr;
    // The dialog's events; not owned.
    EventManagementBlock* CancelEventManagementBlock = nullptr;
    EventManagementBlock* PauseEventManagementBlock = nullptr;
    std::string EnvironmentName = "vrk";
};
