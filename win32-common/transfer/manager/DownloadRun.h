// One download of the transfer manager's transfer, from the server's list of its blocks to the
// transfer completed or cancelled on the server (the upload run, UploadRun, is its sibling). The
// manager makes a new run for each StartDownload and keeps it until the next one or its own end;
// before the first, it keeps one that the block queueing called alone uses.
// The run owns what its jobs share (DownloadRunState) and ends it as it returns; the settings, the
// values of the server's replies, the queues and the kept jobs stay the manager's, and the run
// works on them through the manager it was made for.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <vector>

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

    // Walks the server's block list (the manager's Blocks) and queues one download job per block:
    // the summed size in KB of the blocks queued. With `only`, the blocks of those ids alone
    // (fetched again).
    int64_t StartDownloadJobForEachBlock(const std::string& transferMethod, const std::string& localStorage,
                                         const std::set<std::string>* only = nullptr);
    // `keptWhole`: the kept file is there whole already; the job judges it instead of fetching.
    void QueueStreamingDownload(const std::string& blockId, int blockNumber, const std::string& location,
                                const std::string& url, int64_t size, int keep, const std::string& keptFile,
                                bool keptWhole = false);
    void QueueTarvoDownloadSetup(const std::string& blockId, int blockNumber, const std::string& location,
                                 const std::string& url, int64_t size, int keep, const std::string& keptFile);

    // What the run's jobs share; the jobs reach it through the manager (their owner).
    DownloadRunState& State() { return m_state; }

private:
    CZantroConnectMgr& m_manager;
    DownloadRunState m_state;

    // Steps of StartDownloadJobForEachBlock: one block element of the server's list after another.
    struct DownloadBlock;
    enum class KeptFile { None, Complete, Refused };
    std::string NextBlockElement(int& position);
    DownloadBlock ReadDownloadBlock(const std::string& element, const std::string& localStorage, int queued,
                                    BaseSettings& settings);
    std::string LocalBlockLocation(std::string location, const std::string& localStorage, int queued,
                                   BaseSettings& settings);
    bool AcceptDownloadBlock(DownloadBlock& block);
    KeptFile FindKeptFile(DownloadBlock& block);
    void SkipKeptBlock(const DownloadBlock& block);
    // Removes the files of the run's KeptBlockFiles (the transfer was delivered: no run needs them
    // again).
    void RemoveKeptBlockFiles();
    void LogDownloadBlock(const DownloadBlock& block);
    bool QueueDownloadBlock(const DownloadBlock& block, const std::string& transferMethod);

    // The addresses of the blocks in the manager's Blocks ("url" of a block) that are not https.
    std::vector<std::string> CleartextBlockUrls() const;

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
