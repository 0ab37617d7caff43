// The post-processing action that unpacks one downloaded block file into DICOM files in the
// block's output folder, applies the server's series changes and reports the result.
#pragma once

#include <future>
#include <memory>
#include <string>

#include "transfer/download/BlockReporter.h"
#include "transfer/download/SeriesModificationsRequest.h"
#include "transfer/jobs/CActionEvent.h"

class DownloadParser;

class CParseVRKFileAction : public CActionEvent {
public:
    // The template: owner and its logging flags, the four options 0, a parser of its own.
    explicit CParseVRKFileAction(TransferJobOwner* manager);
    // The copy that Prepare queues (a parser of its own, the template's logger shared).
    explicit CParseVRKFileAction(CParseVRKFileAction& source);
    ~CParseVRKFileAction() override;

    void Execute() override;
    std::string GetJobType() override { return "CParseVRKFileAction"; }
    std::string GetLogCategory() override { return "ZantroConnectMgr"; }
    std::string Dump(const std::string& indent) override;
    void Prepare(const std::string& caller) override;

    // The report path: UpdateDLTransferBlock for "blk-" codes, else UpdateDLSeriesAction.
    static std::string ReportPath(const std::string& transferCode);

    int StudyOutput = 0;
    int CDROMOutput = 0;
    int DICOMDIR = 0;
    int TranscodeImages = 0;
    std::unique_ptr<::DownloadParser> DownloadParser;
    // Sends the reports of the download's blocks (the copies share the template's). Without one,
    // each run sends its reports through one of its own, gone when the run ends.
    std::shared_ptr<BlockReporter> Reporter;

private:
    // The steps of Execute.
    struct ExecuteRun;
    void StartRun(ExecuteRun& run);
    bool ChooseOutputFolder(ExecuteRun& run);
    bool UnpackCompressedBlock(ExecuteRun& run);
    bool CreateOutputFolder(ExecuteRun& run);
    void ParseBlock(ExecuteRun& run);
    void ReportParseFailure(ExecuteRun& run);
    void ApplySeriesModifications(ExecuteRun& run);
    void DeleteSourceFile(ExecuteRun& run);
    void FinishRun(ExecuteRun& run);
    // Queues a report to the report path; the reply is waited for only by those who read it.
    void Report(ExecuteRun& run, const std::string& body, bool waitForReply = false);
    void ReportError(ExecuteRun& run, const std::string& message);
    void SendRequest(ExecuteRun& run, BlockReporter::Request request, bool waitForReply);
    // Queues a request in the block's lane of the reporter.
    std::future<BlockReporter::Reply> Post(ExecuteRun& run, BlockReporter::Request request);
    // A parsed series block of the standard layout reports its success with its file count.
    bool IsSeriesBlock(const ExecuteRun& run) const;
    // One try of the request for the server's tag changes, queued in the block's lane.
    std::future<BlockReporter::Reply> AskForSeriesModifications(ExecuteRun& run);
    SeriesModificationsRequest::Answer TakeSeriesModifications(ExecuteRun& run);
    void KeepOutUnchangedBlock(ExecuteRun& run, const SeriesModificationsRequest::Answer& answer);
};
