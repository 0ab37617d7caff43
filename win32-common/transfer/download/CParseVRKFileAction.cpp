#include "transfer/download/CParseVRKFileAction.h"

#include <cinttypes>
#include <exception>
#include <memory>

#include "DovrelBase/cpp/DumpLayout.h"
#include "DovrelBase/cpp/Log.h"
#include "DovrelBase/cpp/StopWatch.h"
#include "DovrelBase/cpp/StringFormat.h"
#include "DovrelBase/cpp/SysUtil.h"
#include "DovrelBase/cpp/WindowMessages.h"
#include "platform/core/Win32Error.h"
#include "ruft/RuftError.h"
#include "transfer/blocks/CancellableZlibEngine.h"
#include "transfer/blocks/DamagedBlockFiles.h"
#include "transfer/blocks/DownloadParser.h"
#include "transfer/blocks/DownloadedFileEditor.h"
#include "transfer/blocks/ZlibBlockCodec.h"
#include "transfer/blocks/ZlibEngine.h"
#include "transfer/download/BlockReporter.h"
#include "transfer/download/DownloadBlockFailures.h"
#include "transfer/download/DownloadPaths.h"
#include "transfer/download/DownloadSplitFiles.h"
#include "transfer/download/SeriesModificationsRequest.h"
#include "transfer/http/CZantroConnect.h"
#include "transfer/jobs/CMThreadedJobQ.h"
#include "transfer/jobs/JobText.h"
#include "transfer/jobs/TransferJobOwner.h"

namespace {

const char* const kExecute = "CParseVRKFileAction::Execute";

std::string NameLine(const char* name, const std::string& value) {
    return StringFormat("    %-40s = <%s>\n", name, value.c_str());
}

bool EndsWith(const std::string& text, const std::string& end) {
    return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

} // namespace

CParseVRKFileAction::CParseVRKFileAction(TransferJobOwner* manager)
    : CActionEvent(manager), DownloadParser(std::make_unique<::DownloadParser>()) {}

CParseVRKFileAction::CParseVRKFileAction(CParseVRKFileAction& source)
    : CActionEvent(), DownloadParser(std::make_unique<::DownloadParser>()) {
    ModerateLoggingEnabled = source.ModerateLoggingEnabled;
    DetailedLoggingEnabled = source.DetailedLoggingEnabled;
    CZantroConnectMgr = source.CZantroConnectMgr;
    // The copy answers to the transfer's cancel event like the template.
    CancelEventManagementBlock = source.CancelEventManagementBlock;
    CDROMOutput = source.CDROMOutput;
    DICOMDIR = source.DICOMDIR;
    TranscodeImages = source.TranscodeImages;
    StudyOutput = source.StudyOutput;
    OutputDirectory = source.OutputDirectory;
    SourceFile = source.SourceFile;
    ItemName = source.ItemName;
    UserName = source.UserName;
    ApiUrl = source.ApiUrl;
    ApiKey = source.ApiKey;
    TransferCode = source.TransferCode;
    BlockId = source.BlockId;
    LogLevel = source.LogLevel;
    ProxyHost = source.ProxyHost;
    CLog = source.GetLogger();
    CLogIsLocal = false;
    KeepFile = source.KeepFile;
    JobId = source.JobId;
    StatusWindow = source.StatusWindow;
    StatusWindow2 = source.StatusWindow2;
    Verdict = std::move(source.Verdict);
    Reporter = source.Reporter;
}

CParseVRKFileAction::~CParseVRKFileAction() = default;

std::string CParseVRKFileAction::Dump(const std::string& indent) {
    std::string text = DumpHeader(indent, "CParseVRKFileAction:    ", this);
    text += CActionEvent::Dump(indent + "    ");
    text += DumpField(indent, "CDROMOutput") + FieldText(CDROMOutput ? "true" : "false");
    text += DumpField(indent, "StudyOutput") + FieldText(StudyOutput ? "true" : "false");
    text += DumpField(indent, "DICOMDIR") + FieldText(DICOMDIR ? "true" : "false");
    text += DumpField(indent, "TranscodeImages") + FieldInt(TranscodeImages);
    text += DumpField(indent, "DownloadParser") + FieldHex(reinterpret_cast<uintptr_t>(DownloadParser.get()));
    return text;
}

std::string CParseVRKFileAction::ReportPath(const std::string& transferCode) {
    return transferCode.compare(0, 4, "blk-") == 0 ? "/Dovrel/API/Transfer/UpdateDLTransferBlock"
                                                   : "/Dovrel/API/Transfer/UpdateDLSeriesAction";
}

void CParseVRKFileAction::Prepare(const std::string& caller) {
    static const char* const where = "CParseVRKFileAction::Prepare";
    std::string text = StringFormat("%s - prepare new <%s> for <%s> based on:\n", where, GetJobType().c_str(),
                                    caller.c_str());
    if (DetailedLoggingEnabled)
        text += Dump("    ") + "with\n";
    text += NameLine("SourceFile", SourceFile);
    text += NameLine("OutputDir", OutputDirectory);
    text += NameLine("ItemName", ItemName);
    LogTo(GetLogger(), kLogInfo, text);

    auto* copy = new CParseVRKFileAction(*this);
    CMThreadedJobQ* queue = CZantroConnectMgr ? CZantroConnectMgr->PostProcessingCMThreadedJobQ : nullptr;
    if (!queue) {
        LogTo(GetLogger(), kLogError,
              StringFormat("%s - no PostProcessing queue; block not processed", where));
        DownloadBlockFailures::Record(CZantroConnectMgr, BlockId, "no PostProcessing queue");
        delete copy;
        return;
    }
    queue->AddJobAndLog(copy, where);
    CZantroConnectMgr->LogPassStatistics(StringFormat("%s::AddParseVRKFileAction", where), 0);
}

// One run of Execute: the connection of its reports, the output folder and what the block is.
struct CParseVRKFileAction::ExecuteRun {
    ::CLog* log = nullptr;
    ::StopWatch runTimer;
    std::shared_ptr<BlockReporter> reporter;
    // The reply of the last report waited for.
    BlockReporter::Reply reply;
    // The series' tag changes, asked for as the unpacking starts and read once the block is parsed.
    std::future<BlockReporter::Reply> modifications;
    std::string reportPath;
    bool compressed = false;
    bool fileDownload = false;
    std::string output;
    bool parsed = false;
    // The fetched file of a compressed block, removed with the inflated one.
    std::string compressedBlock;
    // The block arrived damaged and its job fetches it again: its file stays.
    bool refetched = false;
    // The server's changes could not be made to a file of the block: it is not delivered.
    bool changesRefused = false;
};

void CParseVRKFileAction::Execute() {
    const char* const where = kExecute;
    if (!IsNotCancelled()) {
        LogTo(GetLogger(), kLogInfo,
              StringFormat("%s - called for <%s><%s>.  CANCELLED before START\n", where, GetJobType().c_str(),
                           AddressText(this).c_str()));
        return;
    }
    ExecuteRun run;
    run.log = GetLogger();
    ::CLog* log = run.log;
    // The job that fetched the block reports it complete only once it was unpacked: every other
    // end (a folder that cannot be made, a failed parse, an exception) tells it so.
    struct UnpackedOnlyWhenParsed {
        CParseVRKFileAction& action;
        const ExecuteRun& run;
        ~UnpackedOnlyWhenParsed() {
            if (action.Verdict && (!run.parsed || run.changesRefused))
                action.Verdict->TellFailed();
        }
    } verdictGuard{*this, run};
    try {
        StartRun(run);
        if (!ChooseOutputFolder(run) || !UnpackCompressedBlock(run)) {
            FinishRun(run);
            return;
        }
        run.output = SysUtil::NormalizeOutputDirectory(log, where, run.output);
        Report(run, StringFormat("transfercode=%s&block_id=%s&status=Parse&message=%s", TransferCode.c_str(),
                                 BlockId.c_str(), ::CZantroConnect::URLEncode(run.output).c_str()));
        run.modifications = AskForSeriesModifications(run);
        if (!CreateOutputFolder(run)) {
            FinishRun(run);
            return;
        }
        ParseBlock(run);
        if (!IsNotCancelled()) {
            LogTo(log, kLogInfo,
                  StringFormat("%s - called for <%s><%s>.  CANCELLED during PARSING\n", where,
                               GetJobType().c_str(), AddressText(this).c_str()));
            // Placed before the server's changes could be made to them: none stays unchanged.
            if (run.parsed)
                KeepOutUnchangedBlock(run, {Outcome::Failure("stopped"), {}, true});
        } else if (!run.parsed && DownloadParser->IsDamaged() && TellDamaged(DownloadParser->GetDamage())) {
            // The job that fetched the block fetches it again into the same file, or reports it failed.
            run.refetched = true;
        } else if (!run.parsed) {
            ReportParseFailure(run);
        } else {
            ApplySeriesModifications(run);
        }
        DeleteSourceFile(run);
        FinishRun(run);
    } catch (const TarvoException& exception) {
        LogTo(log, kLogInfo,
              StringFormat("%s - TarvoException* thrown: %s", where, exception.GetText().c_str()));
        DownloadBlockFailures::Record(CZantroConnectMgr, BlockId, "exception while unpacking");
        throw;
    } catch (const std::exception& exception) {
        LogTo(log, kLogInfo, StringFormat("%s - exception <%s>", where, exception.what()));
        DownloadBlockFailures::Record(CZantroConnectMgr, BlockId, exception.what());
        throw;
    } catch (...) {
        LogTo(log, kLogInfo, StringFormat("%s - exception: (...)", where));
        DownloadBlockFailures::Record(CZantroConnectMgr, BlockId, "exception while unpacking");
        throw;
    }
}

// The start line with the action's dump, and the connection of the reports.
void CParseVRKFileAction::StartRun(ExecuteRun& run) {
    const char* const where = kExecute;
    run.runTimer.Start();
    std::string text = StringFormat("%s -  process <%s> based on:\n", where, GetJobType().c_str());
    if (DetailedLoggingEnabled)
        text += Dump("    ") + "with\n";
    text += NameLine("SourceFile", SourceFile);
    text += NameLine("OutputDirectory", OutputDirectory);
    text += NameLine("ItemName", ItemName);
    LogTo(run.log, kLogInfo, text);

    if (!DownloadParser)
        throw std::runtime_error(StringFormat("%s - exception: DownloadParser is NULL", where));
    run.compressed = EndsWith(SourceFile, ".df");
    // The location "FileDownload" reaches the action placed below the download's folder.
    run.fileDownload = ItemName == "FileDownload" || EndsWith(ItemName, "/FileDownload");
    run.reporter = Reporter ? Reporter : std::make_shared<BlockReporter>(CZantroConnectMgr, nullptr);
    run.reportPath = ReportPath(TransferCode);
}

// The reports go out in the order they are queued, on the reporter's thread; the unpacking goes
// on meanwhile unless the reply is needed.
void CParseVRKFileAction::Report(ExecuteRun& run, const std::string& body, bool waitForReply) {
    SendRequest(run, {true, run.reportPath, body, BlockId}, waitForReply);
}

std::future<BlockReporter::Reply> CParseVRKFileAction::Post(ExecuteRun& run, BlockReporter::Request request) {
    return run.reporter->Post(BlockId, std::move(request), [this] {
        return std::make_unique<::CZantroConnect>(static_cast<CZantroConnectMgrJob*>(this));
    });
}

void CParseVRKFileAction::SendRequest(ExecuteRun& run, BlockReporter::Request request, bool waitForReply) {
    std::future<BlockReporter::Reply> reply = Post(run, std::move(request));
    if (waitForReply)
        run.reply = reply.get();
}

bool CParseVRKFileAction::IsSeriesBlock(const ExecuteRun& run) const {
    return !run.fileDownload && !run.compressed && TransferCode.compare(0, 4, "blk-") != 0;
}

// The tag changes are asked for while the block unpacks (after its Parse report): their reply is in
// by the time the files are written. Every block asks, whatever its layout: a patient's identity
// does not depend on how the server packed the images. One try per post: the waits between tries
// are the request's own (SeriesModificationsRequest).
std::future<BlockReporter::Reply> CParseVRKFileAction::AskForSeriesModifications(ExecuteRun& run) {
    return Post(run, {false, SeriesModificationsRequest::kPath,
                      SeriesModificationsRequest::Query(TransferCode, BlockId), std::string(), 1});
}

void CParseVRKFileAction::ReportError(ExecuteRun& run, const std::string& message) {
    Report(run,
           StringFormat("transfercode=%s&block_id=%s&status=Parse&error_message=%s", TransferCode.c_str(),
                        BlockId.c_str(), ::CZantroConnect::URLEncode(message).c_str()));
    DownloadBlockFailures::Record(CZantroConnectMgr, BlockId, message);
}

// The folder the files go to: the study folder the server named, else the output folder. False
// (reported) when the server's folder would lead outside.
bool CParseVRKFileAction::ChooseOutputFolder(ExecuteRun& run) {
    const char* const where = kExecute;
    std::string base = (StudyOutput && ItemName != "CDROM" && !run.fileDownload && !run.compressed)
                           ? ItemName
                           : OutputDirectory;
    base = DownloadPaths::ToLocalSeparators(base);
    if (!DownloadPaths::IsSafeServerFolder(base)) {
        const std::string message = StringFormat("unsafe output folder <%s> refused", base.c_str());
        LogTo(run.log, kLogError, StringFormat("%s - %s", where, message.c_str()));
        LoggedSendMessage(run.log, where, StatusWindow, MSG_FILE_ERROR, 0, -1);
        ReportError(run, message);
        return false;
    }
    // A relative folder would lie below whatever folder the agent was started in.
    if (base.front() != '/') {
        const std::string message = StringFormat(
            "the output folder <%s> is relative: it is not written below the agent's working folder",
            base.c_str());
        LogTo(run.log, kLogError, StringFormat("%s - %s", where, message.c_str()));
        LoggedSendMessage(run.log, where, StatusWindow, MSG_FILE_ERROR, 0, -1);
        ReportError(run, message);
        return false;
    }
    run.output = StringFormat("%s/", base.c_str());
    return true;
}

// A compressed block (or a single file) is inflated into "<block>.unc", which is parsed instead; a
// plain block for a disc or study goes into the job's series folder. False (reported, the block
// kept for another try) when inflating fails.
bool CParseVRKFileAction::UnpackCompressedBlock(ExecuteRun& run) {
    const char* const where = kExecute;
    if (!run.fileDownload && !run.compressed) {
        if (CDROMOutput || StudyOutput)
            run.output = StringFormat("%sST000001/SE%06d/", run.output.c_str(), JobId);
        return true;
    }
    const std::string unpacked = SourceFile + ".unc";
    // A cancel stops the inflating between its stages; nothing is reported then.
    ZlibBlockCodec codec([this] { return !IsNotCancelled(); });
    const int result = codec.Decompress(SourceFile, unpacked);
    if (result == ZlibEngine::kAborted) {
        LogTo(run.log, kLogInfo,
              StringFormat("%s - cancelled while inflating %s", where, SourceFile.c_str()));
        return false;
    }
    if (result != 0) {
        const std::string message =
            StringFormat("decompression of %s failed with <%d>", SourceFile.c_str(), result);
        LogTo(run.log, kLogError, StringFormat("%s - %s", where, message.c_str()));
        // Data that do not inflate were damaged on the way: the job fetches the block again.
        if (const std::string damage = ZlibEngine::DescribeDamagedBlock(result);
            !damage.empty() && TellDamaged(damage + DamagedBlockFiles::OfCompressedStudyBlock(SourceFile)))
            return false;
        LoggedSendMessage(run.log, where, StatusWindow, MSG_FILE_ERROR, 0, -1);
        ReportError(run, message);
        return false;
    }
    run.compressedBlock = SourceFile;
    SetSourceFile(unpacked);
    CDROMOutput = 0;
    return true;
}

// False (reported) when the output folder cannot be made; the block file stays then.
bool CParseVRKFileAction::CreateOutputFolder(ExecuteRun& run) {
    const char* const where = kExecute;
    const Outcome created = SysUtil::CreateDirectory(run.log, where, run.output);
    if (created)
        return true;
    LoggedSendMessage(run.log, where, StatusWindow, MSG_FILE_ERROR, 0, -1);
    Report(run,
           StringFormat(
               "transfercode=%s&block_id=%s&status=Parse&error_message=%s", TransferCode.c_str(),
               BlockId.c_str(),
               ::CZantroConnect::URLEncode(StringFormat("Win32 Error Code <%d> while trying to create %s",
                                                        static_cast<int>(created.Code()), run.output.c_str()))
                   .c_str()),
           true);
    // The user reads the cause in words, with the folder it concerns.
    DownloadBlockFailures::Record(
        CZantroConnectMgr, BlockId,
        StringFormat("the folder %s cannot be created: %s", run.output.c_str(), created.Words().c_str()));
    LogTo(run.log, kLogInfo,
          StringFormat("%s - APIPost returned <%03d><%s>", where, run.reply.httpResult,
                       run.reply.body.c_str()));
    return false;
}

void CParseVRKFileAction::ParseBlock(ExecuteRun& run) {
    ::DownloadParser::Options options;
    options.Logger = run.log;
    // Parts of one file may sit in several blocks, unpacked in any order.
    options.SplitFileParts = DownloadSplitFiles::For(CZantroConnectMgr);
    options.BlockId = BlockId;
    const bool standard = !run.fileDownload && !run.compressed;
    if (standard)
        options.AltOutput = (CDROMOutput || DICOMDIR || StudyOutput) ? 1 : 0;
    DownloadParser->SetOptions(options);
    run.parsed = standard ? DownloadParser->Parse(SourceFile, run.output)
                          : DownloadParser->ParseStudy(SourceFile, run.output);
    if (options.Verbose)
        LogTo(run.log, kLogInfo, StringFormat("%s - parse response: <%d>", kExecute, run.parsed ? 1 : 0));
}

void CParseVRKFileAction::ReportParseFailure(ExecuteRun& run) {
    const char* const where = kExecute;
    LoggedSendMessage(run.log, where, StatusWindow, MSG_FILE_ERROR, 0, -1);
    const std::string message = StringFormat("%s - %s", where, DownloadParser->GetParseError().c_str());
    LogTo(run.log, kLogInfo, message);
    ReportError(run, message);
    LogTo(run.log, kLogError,
          StringFormat("%s - Error parsing server file [%s -> %s]", where, SourceFile.c_str(),
                       run.output.c_str()));
}

// The server's answer to the request for its changes, asked again while the fault passes.
SeriesModificationsRequest::Answer CParseVRKFileAction::TakeSeriesModifications(ExecuteRun& run) {
    SeriesModificationsRequest request(run.log, StatusWindow2, [this] { return !IsNotCancelled(); },
                                       {TransferCode, ApiKey});
    return request.Take(run.modifications.get(),
                        [this, &run] { return AskForSeriesModifications(run).get(); });
}

// The server's changes could not be had (refused, or the transfer stopped while they were asked
// for): none of the block's files is delivered unchanged. Its whole files go; a file in parts is
// never placed unless another block's changes are made to it.
void CParseVRKFileAction::KeepOutUnchangedBlock(ExecuteRun& run,
                                                const SeriesModificationsRequest::Answer& answer) {
    const char* const where = kExecute;
    run.changesRefused = true;
    const auto& split = DownloadParser->GetOptions().SplitFileParts;
    for (const std::string& file : DownloadParser->GetOutputFiles()) {
        if (split && split->IsSplitFile(file))
            split->Assembly().MarkChangesPending(file);
        else
            SysUtil::DeleteFile(run.log, where, "the server's changes are not known", file, false);
    }
    if (answer.stopped)
        return;
    LoggedSendMessage(run.log, where, StatusWindow, MSG_FILE_ERROR, 0, -1);
    ReportError(run, answer.outcome.Words() + "; the block's images are not delivered");
}

// A parsed block: the server's tag changes (and the transcoding) applied; a series block then
// reports success with the file count.
void CParseVRKFileAction::ApplySeriesModifications(ExecuteRun& run) {
    const char* const where = kExecute;
    ::StopWatch modifyTimer;
    modifyTimer.Start();
    const SeriesModificationsRequest::Answer answer = TakeSeriesModifications(run);
    if (!answer.outcome) {
        KeepOutUnchangedBlock(run, answer);
        return;
    }
    const std::string& reply = answer.changes;
    const size_t found = reply.find("<modification>");
    const bool apply = TranscodeImages || (reply != "<modifications>\n</modifications>\n" && !reply.empty() &&
                                           found != std::string::npos && found > 0);
    if (apply) {
        if (!reply.empty())
            LogTo(run.log, kLogDebug,
                  StringFormat("%s - Starting DICOM Modification: %s", where, reply.c_str()));
        DownloadedFileEditor::Options options;
        options.Logger = run.log;
        options.SplitFileParts = DownloadParser->GetOptions().SplitFileParts;
        if (TranscodeImages) {
            LogTo(run.log, kLogDebug,
                  StringFormat("%s - Setup to Transcode Images to : LittleEndianExplicit", where));
            options.TargetTransferSyntax = DownloadedFileEditor::kLittleEndianExplicit;
        }
        DownloadedFileEditor editor(options);
        editor.Modify(reply, DownloadParser->GetOutputFiles());
        const auto& notChanged = editor.GetNotChanged();
        if (!notChanged.empty()) {
            // A file the server asked to change, delivered unchanged, could carry another patient's
            // identity: the download fails naming it.
            run.changesRefused = true;
            // The block's own files, left as they came: none is delivered so.
            for (const auto& [file, cause] : notChanged)
                SysUtil::DeleteFile(run.log, where, "the server's changes cannot be made", file, false);
            LoggedSendMessage(run.log, where, StatusWindow, MSG_FILE_ERROR, 0, -1);
            ReportError(run, editor.DescribeNotChanged());
            return;
        }
        const int ms = static_cast<int>(modifyTimer.GetElapsedMilliseconds());
        LogTo(
            run.log, kLogInfo,
            TranscodeImages
                ? StringFormat("%s - Finished DICOM Modification, took <%d> ms (Forced LittleEndianExplicit)",
                               where, ms)
                : StringFormat("%s - Finished DICOM Modification, took <%d> ms", where, ms));
    }
    if (!IsSeriesBlock(run))
        return;
    SendRequest(
        run,
        {true, "/Dovrel/API/Transfer/UpdateDLSeriesAction",
         StringFormat("transfercode=%s&block_id=%s&file_count=%d&status=Success", TransferCode.c_str(),
                      BlockId.c_str(), static_cast<int>(DownloadParser->GetOutputFiles().size())),
         BlockId},
        false);
}

void CParseVRKFileAction::DeleteSourceFile(ExecuteRun& run) {
    const char* const where = kExecute;
    if (!run.compressedBlock.empty() && KeepFile == 0 && !run.refetched)
        SysUtil::DeleteFile(run.log, where, "Decompress finished", run.compressedBlock, false);
    if (run.refetched && run.compressedBlock.empty())
        return;
    if (!SysUtil::DeleteFile(run.log, where, "At end", SourceFile, false))
        LogTo(run.log, kLogError,
              StringFormat("%s - while deleting <%s> error %s", where, SourceFile.c_str(),
                           SysUtil::GetErrorText(platform::GetLastError()).c_str()));
}

// A block unpacked whole is done once its reports have gone: its verdict is told in its lane then,
// so that its completion, which follows the verdict, never reaches the server before them, and the
// unpacking goes on with the next block meanwhile. The run's own reporter (without the download's)
// sends what is queued as it goes; then the run's timer line.
void CParseVRKFileAction::FinishRun(ExecuteRun& run) {
    if (Verdict && run.parsed && !run.changesRefused)
        run.reporter->After(BlockId, [verdict = std::move(Verdict)] { verdict->TellHandled(); });
    run.reporter.reset();
    LogTimer(run.runTimer, kExecute, SourceFile, static_cast<int>(DownloadParser->GetOutputFiles().size()));
}
