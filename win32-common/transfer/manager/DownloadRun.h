// One download of the transfer manager's transfer, from the server's list of its blocks to the
// transfer completed or cancelled on the server (the upload run, TransferFiles, is the manager's
// sibling of it). The manager makes a new run for each StartDownload and keeps it until the next
// one or its own end; before the first, it keeps one that the block queueing called alone uses.
// The run owns what its jobs share (DownloadRunState) and ends it as it returns; the settings, the
// values of the server's replies, the queues and the kept jobs stay the manager's, and the run
// works on them through the manager it was made for.
#pragma once

#include <cstdint>
#include <string>

#include "transfer/manager/DownloadRunState.h"

class BaseSettings;
class CZantroConnect;
class CZantroConnectMgr;
class CZantroTransferPolicy;

class DownloadRun {
public:
    explicit DownloadRun(CZantroConnectMgr& manager);
    // Ends the run's state (DownloadRunState::End) if the run did not.
    ~DownloadRun();
    DownloadRun(const DownloadRun&) = delete;
    DownloadRun& operator=(const DownloadRun&) = delete;

    // The whole download (CZantroConnectMgr::StartDownload); its store, disc and DICOMDIR output
    // come from the manager's OutputActions.
    int Run(::CZantroTransferPolicy* policy, const std::string& caller);

    // What the run's jobs share; the jobs reach it through the manager (their owner).
    DownloadRunState& State() { return m_state; }

private:
    CZantroConnectMgr& m_manager;
    DownloadRunState m_state;

    // Steps of the download run.
    struct DownloadPlan;
    struct DownloadLoopState;
    // The run ended without the download: MSG_TRANSFER_UPDATE (999) to StatusWindow and
    // MSGB_TRANSFER_FAILURE (wParam 0, or kTransferFailureAddressRefused when a block's address
    // could not be used; lParam the text naming the failure) to StatusWindow2.
    void ReportDownloadFailed(const std::string& text, uint32_t kind = 0);
    bool SetUpDownloadAgain(const std::string& caller, const std::string& keptMethod);
    // The server's list of the transfer's blocks: a passing fault (no answer, a server error) is
    // asked again, each retry shown with its cause and wait; a refusal ends the download as a
    // refused set-up. False when the list was not read (refused, or the run was stopped).
    bool RequestDownloadBlocks(std::string& reply);
    void RefuseBlockList(::CZantroConnect& connection, const char* path, const std::string& reply);
    void ReadDownloadReply(DownloadPlan& plan);
    bool ChooseDownloadFolder(DownloadPlan& plan, BaseSettings& settings);
    bool AskUserForDownloadFolder(std::string& folder, BaseSettings& settings);
    void AddDownloadTemplateAction(const DownloadPlan& plan);
    bool ChooseDownloadMethod(const std::string& keptMethod, std::string& method);
    void SizeDownloadQueues(const std::string& method);
    void WaitForDownloadJobs(DownloadLoopState& loop);
    void WaitForPostProcessing(DownloadLoopState& loop);
    void WaitForEveryVerdict(DownloadLoopState& loop);
    void WriteDownloadOutput(DownloadPlan& plan, BaseSettings& settings, DownloadLoopState& loop);
    void BurnDownloadDisc(const DownloadPlan& plan, DownloadLoopState& loop);
    void WriteDownloadDicomDir(DownloadPlan& plan, BaseSettings& settings);
    void FinishDownload(const std::string& method, int ms);
    void PlaceSplitFiles(const std::string& method, const std::string& folder, DownloadLoopState& loop);
    // Fetches again the blocks of the split files found damaged once every block is in, and
    // rebuilds those files from them; false when the run was stopped or a fetch failed.
    bool RefetchDamagedSplitFiles(const std::string& method, const std::string& folder,
                                  DownloadLoopState& loop);
};
