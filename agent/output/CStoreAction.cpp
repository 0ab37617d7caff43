#include "output/CStoreAction.h"

#include <cinttypes>
#include <exception>
#include <memory>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcxfer.h>

#include "DovrelBase/cpp/BaseSettings.h"
#include "DovrelBase/cpp/DumpLayout.h"
#include "DovrelBase/cpp/Log.h"
#include "DovrelBase/cpp/StringFormat.h"
#include "DovrelBase/cpp/SysUtil.h"
#include "output/CStoreJob.h"
#include "output/UnansweringPeers.h"
#include "platform/core/Clock.h"
#include "platform/core/SystemPaths.h"
#include "platform/core/Win32Error.h"
#include "ruft/RuftError.h"
#include "transfer/blocks/CancellableZlibEngine.h"
#include "transfer/blocks/DamagedBlockFiles.h"
#include "transfer/blocks/DownloadParser.h"
#include "transfer/blocks/DownloadedFileEditor.h"
#include "transfer/blocks/ZlibBlockCodec.h"
#include "transfer/blocks/ZlibEngine.h"
#include "transfer/download/DownloadBlockFailures.h"
#include "transfer/download/DownloadPaths.h"
#include "transfer/download/DownloadSplitFiles.h"
#include "transfer/download/SeriesModificationsRequest.h"
#include "transfer/http/CZantroConnect.h"
#include "transfer/jobs/CMThreadedJobQ.h"
#include "transfer/jobs/JobText.h"
#include "transfer/manager/CZantroConnectMgr.h"

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <set>
#include <unistd.h>

namespace {

const char* const kExecute = "CStoreAction::Execute";

void RemoveFolder(const std::string& folder) {
    // Only an empty folder goes; the result is of no interest.
    (void)::rmdir(WithoutTrailingSeparators(folder).c_str());
}

// Removes `folder` and then each folder above it that is left empty, up to (not including) `top`:
// the parser records only the deepest folder of each file it wrote.
void RemoveEmptyFoldersBelow(const std::string& folder, const std::string& top) {
    const std::string stop = WithoutTrailingSeparators(top) + "/";
    std::string at = WithoutTrailingSeparators(folder);
    while (at.size() > stop.size() && at.compare(0, stop.size(), stop) == 0) {
        // A folder never made (its files were not placed) may have made folders above it.
        if (::rmdir(at.c_str()) != 0 && errno != ENOENT)
            return;
        at = WithoutTrailingSeparators(at.substr(0, at.find_last_of('/')));
    }
}

struct PreferredSyntaxRow {
    const char* token;
    E_TransferSyntax syntax;
};

const PreferredSyntaxRow kPreferredSyntaxRows[] = {
    {"JPEG2000LosslessOnly|", EXS_JPEG2000LosslessOnly},
    {"JPEG2000|", EXS_JPEG2000},
    {"JPEGProcess14SV1|", EXS_JPEGProcess14SV1},
    {"JPEGProcess1|", EXS_JPEGProcess1},
    {"JPEGProcess2_4|", EXS_JPEGProcess2_4},
    {"RLELossless|", EXS_RLELossless},
};

// Removes every empty folder below `top`, deepest first, and `top` itself when it is left empty.
void RemoveEmptyFoldersIn(const std::string& top) {
    std::vector<std::string> folders;
    std::error_code error;
    for (auto it = std::filesystem::recursive_directory_iterator(top, error);
         !error && it != std::filesystem::recursive_directory_iterator(); it.increment(error))
        if (it->is_directory(error) && !it->is_symlink(error))
            folders.push_back(it->path().string());
    std::sort(folders.begin(), folders.end(),
              [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
    for (const std::string& folder : folders)
        RemoveFolder(folder);
    RemoveFolder(top);
}

} // namespace

CStoreAction::CStoreAction() : m_unanswering(std::make_shared<UnansweringPeers>()) {}

CStoreAction::CStoreAction(::CZantroConnectMgr* owner) : CStoreAction() {
    CZantroConnectMgr = owner;
}

CStoreAction::~CStoreAction() = default;

std::string CStoreAction::Dump(const std::string& indent) {
    std::string text = DumpHeader(indent, "CStoreAction:", this);
    text += CActionEvent::Dump(indent + "    ");
    text += DumpField(indent, "CallingAE") + FieldText(CallingAE);
    text += DumpField(indent, "CalledAE") + FieldText(CalledAE);
    text += DumpField(indent, "RemoteHost") + FieldText(RemoteHost);
    text += DumpField(indent, "RemotePort") + FieldInt(RemotePort);
    text += DumpField(indent, "PACSProfile") + FieldText(PACSProfile);
    return text;
}

int CStoreAction::ChoosePreferredTransferSyntax(const std::string& dicomJpegSetting, int firstFileSyntax) {
    for (const PreferredSyntaxRow& row : kPreferredSyntaxRows)
        if (dicomJpegSetting.find(row.token) != std::string::npos && row.syntax == firstFileSyntax)
            return row.syntax;
    return EXS_Unknown;
}

void CStoreAction::Prepare(const std::string&) {
    static const char* const where = "CStoreAction::Prepare";
    LogTo(GetLogger(), kLogInfo, StringFormat("%s - Source File: <%s>", where, SourceFile.c_str()));
    CStoreAction* copy = CopyForRun().release();
    // The block's verdict goes with the copy that parses it.
    copy->Verdict = std::move(Verdict);
    copy->SetSourceFile(GetSourceFile());
    copy->SetStatusWindow(GetStatusWindow());
    // The progress line shows the retries of the request for the server's changes.
    copy->SetStatusWindow2(GetStatusWindow2());
    // A block the server marks to keep stays for the next run until the transfer is delivered.
    copy->SetKeepFile(GetKeepFile());
    copy->SetItemName(GetItemName());
    copy->SetApiUrl(GetApiUrl());
    copy->SetUserName(GetUserName());
    copy->SetApiKey(GetApiKey());
    copy->TransferCode = TransferCode;
    copy->BlockId = BlockId;
    CMThreadedJobQ* queue = CZantroConnectMgr ? CZantroConnectMgr->PostProcessingCMThreadedJobQ : nullptr;
    if (!queue) {
        LogTo(GetLogger(), kLogError, StringFormat("%s - no PostProcessing queue; block not stored", where));
        DownloadBlockFailures::Record(CZantroConnectMgr, BlockId, "no PostProcessing queue");
        delete copy;
        return;
    }
    queue->AddJobAndLog(copy, where);
    CZantroConnectMgr->LogPassStatistics(StringFormat("%s::AddStoreAction", where), 0);
}

std::unique_ptr<CStoreAction> CStoreAction::CopyForRun() {
    auto copy = std::make_unique<CStoreAction>();
    // The copy may run after this template is gone, so it makes and owns its own logger.
    copy->CLog = nullptr;
    copy->JobId = JobId;
    copy->LogLevel = LogLevel;
    copy->ProxyHost = ProxyHost;
    copy->RemoteHost = RemoteHost;
    copy->RemotePort = RemotePort;
    copy->CallingAE = CallingAE;
    copy->CalledAE = CalledAE;
    copy->PACSProfile = PACSProfile;
    copy->m_staging = m_staging;
    copy->m_unanswering = m_unanswering;
    // The copy answers to the transfer's cancel event, so a cancel stops its store too.
    copy->CZantroConnectMgr = CZantroConnectMgr;
    copy->CancelEventManagementBlock = CancelEventManagementBlock;
    return copy;
}

class CStoreAction::StagingEntry {
public:
    explicit StagingEntry(StagingUsers& users) : m_users(users) {
        std::lock_guard guard(m_users.lock);
        ++m_users.count;
    }
    ~StagingEntry() {
        std::lock_guard guard(m_users.lock);
        Leave();
    }
    StagingEntry(const StagingEntry&) = delete;
    StagingEntry& operator=(const StagingEntry&) = delete;
    // With the users' lock held: counts the run out (once); true when no other run uses the folders.
    bool Leave() {
        if (m_inside) {
            m_inside = false;
            --m_users.count;
        }
        return m_users.count == 0;
    }

private:
    StagingUsers& m_users;
    bool m_inside = true;
};

// One run of Execute: the settings and the connection it reports through, the block's parser and
// its scratch folders.
struct CStoreAction::StoreRun {
    ::CLog* log = nullptr;
    std::unique_ptr<BaseSettings> settings;
    std::unique_ptr<::CZantroConnect> connection;
    std::unique_ptr<DownloadParser> parser;
    std::string transferFolder;
    std::string seriesFolder;
    // The block is of the study layout (inflated first).
    bool studyLayout = false;
    // The run as a user of the staging folders; none for a run that stages nothing of its own.
    StagingEntry* staging = nullptr;
    // The whole files the server's changes could not be made to: removed, never stored.
    std::vector<std::string> keptOut;
};

void CStoreAction::Execute() {
    const char* const where = kExecute;
    ::CLog* log = GetLogger();
    if (!IsNotCancelled()) {
        LogTo(log, kLogInfo,
              StringFormat("%s - called for <%s><%s>.  CANCELLED before START\n", where, GetJobType().c_str(),
                           AddressText(this).c_str()));
        return;
    }
    StoreRun run;
    run.log = log;
    run.settings = std::make_unique<BaseSettings>(log);
    run.connection = MakeConnection(log);
    StagingEntry staging(*m_staging);
    run.staging = &staging;
    try {
        if (!ChooseScratchFolders(run))
            return;
        PostSeriesAction(run, StringFormat("transfercode=%s&block_id=%s&status=Parse&message=%s",
                                           TransferCode.c_str(), BlockId.c_str(),
                                           ::CZantroConnect::URLEncode(run.seriesFolder).c_str()));
        if (!CreateSeriesFolder(run) || !ParseBlock(run))
            return;
        if (ApplyModifications(run))
            StoreFiles(run);
        DeleteSourceFile(run, "%s - While deleting <%s> error %s");
        RemoveScratchFolders(run);
    } catch (const TarvoException& exception) {
        LogTo(log, kLogInfo,
              StringFormat("%s - TarvoException* thrown: %s", where, exception.GetText().c_str()));
        RecordFailure("exception while storing");
        throw;
    } catch (const std::exception& exception) {
        LogTo(log, kLogInfo, StringFormat("%s - exception <%s>", where, exception.what()));
        RecordFailure(exception.what());
        throw;
    } catch (...) {
        LogTo(log, kLogInfo, StringFormat("%s - exception: (...)", where));
        RecordFailure("exception while storing");
        throw;
    }
}

std::unique_ptr<::CZantroConnect> CStoreAction::MakeConnection(::CLog* log) {
    auto connection = std::make_unique<::CZantroConnect>(log);
    connection->ModerateLoggingEnabled = ModerateLoggingEnabled;
    connection->DetailedLoggingEnabled = DetailedLoggingEnabled;
    connection->StatusWindow = StatusWindow;
    connection->SetLogLevel(LogLevel);
    connection->SetProxyHost(ProxyHost);
    connection->ApiUrl = ApiUrl;
    connection->UserName = UserName;
    connection->ApiKey = ApiKey;
    connection->SetStreamAccessUrl(ApiUrl);
    connection->SetTarvoAccessUrl(ApiUrl);
    return connection;
}

void CStoreAction::PostSeriesAction(StoreRun& run, const std::string& body) {
    if (!run.connection)
        return; // a store of placed files belongs to no block: the download reports what it kept out
    run.connection->APIPost(kExecute, run.connection->StreamCZantroAccessManager.get(),
                            "/Dovrel/API/Transfer/UpdateDLSeriesAction", body);
    DownloadBlockFailures::NoteReportReply(CZantroConnectMgr, BlockId, run.connection->HttpResult);
}

void CStoreAction::ReportParseError(StoreRun& run, const std::string& text) {
    PostSeriesAction(run, StringFormat("transfercode=%s&block_id=%s&status=Parse&error_message=%s",
                                       TransferCode.c_str(), BlockId.c_str(),
                                       ::CZantroConnect::URLEncode(text).c_str()));
}

void CStoreAction::RecordFailure(const std::string& reason, int images) {
    DownloadBlockFailures::Record(CZantroConnectMgr, BlockId, reason, images);
}

std::string CStoreAction::StagingFolderOf(const std::string& transferCode, ::CLog* log) {
    return StagingFolderIn(BaseSettings(log).GetScratchDir(), transferCode);
}

std::string CStoreAction::StagingFolderIn(const std::string& workFolder, const std::string& transferCode) {
    // The transfer code is a secret: the folder is named by its digest, as the download's other
    // scratch names are.
    if (workFolder.empty() || transferCode.empty())
        return std::string();
    return StringFormat("%s/staging-%s", workFolder.c_str(), DownloadPaths::NameToken(transferCode).c_str());
}

std::string CStoreAction::OldStagingFolderOf(const std::string& transferCode, ::CLog* log) {
    if (!platform::IsSafeNameComponent(transferCode))
        return std::string();
    const std::string workFolder = BaseSettings(log).GetScratchDir();
    return workFolder.empty() ? std::string()
                              : StringFormat("%s/%s", workFolder.c_str(), transferCode.c_str());
}

bool CStoreAction::ChooseScratchFolders(StoreRun& run) {
    if (ItemName.empty())
        ItemName = StringFormat("ID%d", JobId);
    // The scratch folders are made from server texts and removed again: only plain names, and
    // none that shows the transfer code.
    if (!platform::IsSafeNameComponent(ItemName) || ItemName.find(TransferCode) != std::string::npos) {
        LogTo(run.log, kLogWarn,
              StringFormat("%s - item name <%s> is no plain folder name; using ID%d", kExecute,
                           ItemName.c_str(), JobId));
        ItemName = StringFormat("ID%d", JobId);
    }
    if (!platform::IsSafeNameComponent(TransferCode)) {
        const std::string text =
            StringFormat("CStoreAction: unsafe transfer code <%s> refused", TransferCode.c_str());
        LogTo(run.log, kLogError, StringFormat("%s - %s", kExecute, text.c_str()));
        ReportParseError(run, text);
        RecordFailure(text);
        return false;
    }
    // Inside the user's private folder, in the transfer's staging folder.
    const std::string workFolder = run.settings->GetScratchDir();
    if (workFolder.empty()) {
        RecordFailure(
            StringFormat("the private work folder in %s cannot be made", run.settings->GetTempDir().c_str()));
        return false;
    }
    run.transferFolder = StagingFolderIn(workFolder, TransferCode) + "/";
    run.seriesFolder = run.transferFolder + ItemName + "/";
    return true;
}

bool CStoreAction::CreateSeriesFolder(StoreRun& run) {
    run.seriesFolder = SysUtil::NormalizeOutputDirectory(run.log, kExecute, run.seriesFolder);
    const Outcome created = SysUtil::CreateDirectory(run.log, kExecute, run.seriesFolder);
    if (created)
        return true;
    const std::string text = StringFormat("%s -Win32 Error Code <%d> while trying to create %s", kExecute,
                                          static_cast<int>(created.Code()), run.seriesFolder.c_str());
    ReportParseError(run, text);
    LogTo(run.log, kLogDebug,
          StringFormat("%s - APIPost returned <%03d><%s>", kExecute, run.connection->HttpResult,
                       run.connection->ReplyBody.c_str()));
    // The user reads the cause in words, with the folder it concerns.
    RecordFailure(StringFormat("the folder %s cannot be created: %s", run.seriesFolder.c_str(),
                               created.Words().c_str()));
    return false;
}

// A compressed block (or a single file) is inflated into "<block>.unc", which is unpacked instead.
// False (reported) when it cannot be.
bool CStoreAction::InflateBlock(StoreRun& run) {
    if (!SourceFile.ends_with(".df") && ItemName != "FileDownload")
        return true;
    run.studyLayout = true;
    const std::string unpacked = SourceFile + ".unc";
    // A cancel stops the inflating between its stages; nothing is reported then.
    ZlibBlockCodec codec([this] { return !IsNotCancelled(); });
    const int result = codec.Decompress(SourceFile, unpacked);
    if (result == ZlibEngine::kAborted) {
        LogTo(run.log, kLogInfo,
              StringFormat("%s - cancelled while inflating %s", kExecute, SourceFile.c_str()));
        ::unlink(unpacked.c_str());
        return false;
    }
    if (result != 0) {
        const std::string text =
            StringFormat("CStoreAction: decompression of %s failed with <%d>", SourceFile.c_str(), result);
        LogTo(run.log, kLogError, text);
        ::unlink(unpacked.c_str());
        // Data that do not inflate were damaged on the way: the job fetches the block again.
        if (const std::string damage = ZlibEngine::DescribeDamagedBlock(result);
            !damage.empty() && TellDamaged(damage + DamagedBlockFiles::OfCompressedStudyBlock(SourceFile)))
            return false;
        ReportParseError(run, text);
        RecordFailure(text);
        return false;
    }
    if (KeepFile == 0)
        DeleteSourceFile(run, "%s - While deleting <%s> error %s");
    SetSourceFile(unpacked);
    return true;
}

bool CStoreAction::ParseBlock(StoreRun& run) {
    DownloadParser::Options options;
    options.Logger = run.log;
    // A file in parts may travel in several blocks: it is stored once it is whole (see
    // StorePlacedFiles).
    options.SplitFileParts = DownloadSplitFiles::For(CZantroConnectMgr);
    options.BlockId = BlockId;
    // The staged images are deleted once stored: the PACS's C-STORE response, not a sync here, is
    // what keeps them. Each is still handed on only once whole and verified.
    options.OutputDurability = platform::Durability::NotNeeded;
    if (options.SplitFileParts)
        options.SplitFileParts->SetDurability(platform::Durability::NotNeeded);
    run.parser = std::make_unique<DownloadParser>(std::move(options));
    if (!InflateBlock(run)) {
        RemoveScratchFolders(run);
        return false;
    }
    if (run.studyLayout ? run.parser->ParseStudy(SourceFile, run.seriesFolder)
                        : run.parser->Parse(SourceFile, run.seriesFolder))
        return true;
    const std::string text = StringFormat("CStoreAction: %s", run.parser->GetParseError().c_str());
    LogTo(run.log, kLogError, "Error parsing series file");
    // A damaged block is fetched again by its job into the same file; other failures are reported
    // here.
    if (run.parser->IsDamaged() && TellDamaged(run.parser->GetDamage())) {
        LogTo(run.log, kLogWarn, StringFormat("%s - the block arrived damaged: %s", kExecute, text.c_str()));
    } else {
        ReportParseError(run, text);
        RecordFailure(text);
        DeleteSourceFile(run, "%s - while deleting <%s> error %s");
    }
    // What the failed parse wrote is scratch: it goes with its folders.
    for (const std::string& file : run.parser->GetOutputFiles())
        SysUtil::DeleteFile(run.log, kExecute, "Parse failed", file, false);
    RemoveScratchFolders(run);
    return false;
}

// The server's changes, made to the staged images before any of them goes. False when they cannot
// be had: nothing of the block is stored then.
bool CStoreAction::ApplyModifications(StoreRun& run) {
    const SeriesModificationsRequest::Answer answer = TakeModifications(run);
    if (!answer.outcome) {
        KeepOutUnchangedBlock(run, answer);
        return false;
    }
    const std::string& reply = answer.changes;
    const size_t found = reply.find("<modification>");
    if (reply.empty() || found == std::string::npos || found == 0)
        return true;
    const int64_t start = platform::GetClock().MonotonicMs();
    LogTo(run.log, kLogDebug, StringFormat("%s - Starting DICOM Modification: %s", kExecute, reply.c_str()));
    const DownloadParser::Options& parsed = run.parser->GetOptions();
    DownloadedFileEditor editor({.Logger = run.log,
                                 .SplitFileParts = parsed.SplitFileParts,
                                 .OutputDurability = parsed.OutputDurability});
    editor.Modify(reply, run.parser->GetOutputFiles());
    LogTo(run.log, kLogInfo,
          StringFormat("%s - Finished DICOM Modification, took <%d> ms", kExecute,
                       static_cast<int>(platform::GetClock().MonotonicMs() - start)));
    if (!editor.GetNotChanged().empty())
        KeepOutUnchangedFiles(run, editor);
    return true;
}

// One try at a time, each on the run's connection; the waits between them are the request's.
SeriesModificationsRequest::Answer CStoreAction::TakeModifications(StoreRun& run) {
    const auto attempt = [this, &run] {
        ::CZantroConnect& connection = *run.connection;
        connection.ErrorLimit = 1;
        BlockReporter::Reply reply;
        reply.body = connection.APIGet(kExecute, connection.StreamCZantroAccessManager.get(),
                                       SeriesModificationsRequest::kPath,
                                       SeriesModificationsRequest::Query(TransferCode, BlockId));
        reply.httpResult = connection.HttpResult;
        return reply;
    };
    SeriesModificationsRequest request(run.log, StatusWindow2, [this] { return !IsNotCancelled(); },
                                       {TransferCode, ApiKey});
    return request.Take(attempt(), attempt);
}

// The server's changes could not be had (refused, or the transfer stopped while they were asked
// for): no image of the block goes to the PACS unchanged. Its whole files leave the staging folder;
// a file in parts is never stored unless another block's changes are made to it.
void CStoreAction::KeepOutUnchangedBlock(StoreRun& run, const SeriesModificationsRequest::Answer& answer) {
    const auto& split = run.parser->GetOptions().SplitFileParts;
    int images = 0;
    for (const std::string& file : run.parser->GetOutputFiles()) {
        if (split && split->IsSplitFile(file)) {
            split->Assembly().MarkChangesPending(file);
            continue;
        }
        SysUtil::DeleteFile(run.log, kExecute, "the server's changes are not known", file, false);
        ++images;
    }
    DeleteSourceFile(run, "%s - While deleting <%s> error %s");
    RemoveScratchFolders(run);
    if (answer.stopped)
        return;
    const std::string text = answer.outcome.Words() + "; the block's images are not stored";
    LogTo(run.log, kLogError, StringFormat("%s - %s", kExecute, text.c_str()));
    ReportParseError(run, text);
    RecordFailure(text, images);
}

// A file the server asked to change, stored as it came, could carry another patient's identity:
// each such whole file goes from the staging folder (a split file is judged once whole, see
// StorePlacedFiles), the rest of the block is still stored, and the block fails naming them.
void CStoreAction::KeepOutUnchangedFiles(StoreRun& run, const DownloadedFileEditor& editor) {
    for (const auto& [file, cause] : editor.GetNotChanged()) {
        SysUtil::DeleteFile(run.log, kExecute, "the server's changes cannot be made", file, false);
        run.keptOut.push_back(file);
    }
    const std::string text = editor.DescribeNotChanged();
    LogTo(run.log, kLogError, StringFormat("%s - %s", kExecute, text.c_str()));
    ReportParseError(run, text);
    RecordFailure(text);
    // Whatever else of it reaches the PACS, the block is not reported complete.
    if (Verdict) {
        Verdict->TellFailed();
        Verdict.reset();
    }
}

// The block's whole files, but those kept out; the parts of split files wait until the download
// has them all.
std::vector<std::string> CStoreAction::WholeFiles(StoreRun& run) {
    std::vector<std::string> files;
    const auto& split = run.parser->GetOptions().SplitFileParts;
    const auto listed = [](const std::vector<std::string>& list, const std::string& file) {
        return std::find(list.begin(), list.end(), file) != list.end();
    };
    for (const std::string& file : run.parser->GetOutputFiles())
        if ((!split || !split->IsSplitFile(file)) && !listed(files, file) && !listed(run.keptOut, file))
            files.push_back(file);
    return files;
}

void CStoreAction::StoreFiles(StoreRun& run) {
    const std::vector<std::string> files = WholeFiles(run);
    const int fileCount = static_cast<int>(files.size());
    if (fileCount == 0 && !run.keptOut.empty())
        return; // the block's failure is reported; nothing of it is left to hand over
    PostSeriesAction(run, StringFormat("transfercode=%s&block_id=%s&file_count=%d&status=C-STORE",
                                       TransferCode.c_str(), BlockId.c_str(), fileCount));
    if (fileCount == 0 && !run.parser->GetOutputFiles().empty()) {
        // Only parts of files that are stored once whole (their delivery is the download's).
        PostSeriesAction(
            run, StringFormat(
                     "transfercode=%s&block_id=%s&cstore_compl=%d&cstore_att=%d&cstore_err=%d&status=Success",
                     TransferCode.c_str(), BlockId.c_str(), 0, 0, 0));
        TellDelivered();
        return;
    }
    if (fileCount == 0) {
        const std::string text = StringFormat("%s - No Files from parse", kExecute);
        LogTo(run.log, kLogError, text);
        PostSeriesAction(
            run,
            StringFormat(
                "transfercode=%s&block_id=%s&cstore_compl=%d&cstore_att=%d&cstore_err=%d&error_message=%s",
                TransferCode.c_str(), BlockId.c_str(), 0, 0, 0, ::CZantroConnect::URLEncode(text).c_str()));
        RecordFailure("no files in the block");
        return;
    }
    auto job = MakeStoreJob(run, files);
    std::string error = RunStoreJob(*job);
    // A job that says nothing went wrong has still not delivered an image it did not store.
    const int notStored = NotStoredCount(*job, files);
    if (error.empty() && notStored > 0)
        error = StringFormat("%d of %d image(s) were not stored", notStored, fileCount);
    ReportStoreOutcome(run, *job, error);
    // The block is complete only when every image of it is stored (those left out by a rule were
    // named with its failure already).
    if (error.empty())
        TellDelivered();
}

int CStoreAction::NotStoredCount(const CStoreJob& job, const std::vector<std::string>& files) {
    const std::set<std::string> stored(job.StoredFiles.begin(), job.StoredFiles.end());
    return static_cast<int>(std::count_if(files.begin(), files.end(), [&](const std::string& file) {
        return !CStoreJob::IsControlMessageFile(file) && !stored.contains(file);
    }));
}

void CStoreAction::TellDelivered() {
    if (Verdict) {
        Verdict->TellHandled();
        Verdict.reset();
    }
}

std::string CStoreAction::RunStoreJob(CStoreJob& job) {
    try {
        job.Execute();
        return job.GetErrorMessage();
    } catch (...) {
        const std::string error = job.GetErrorMessage();
        return error.empty() ? "the C-STORE run ended in an exception" : error;
    }
}

std::unique_ptr<CStoreJob> CStoreAction::MakeStoreJob(StoreRun& run, const std::vector<std::string>& files) {
    const int syntax = DownloadedFileEditor::ReadTransferSyntax(files.front());
    const DcmXfer firstSyntax(static_cast<E_TransferSyntax>(syntax < 0 ? EXS_Unknown : syntax));
    LogTo(run.log, kLogInfo,
          StringFormat("%s - First Image Transfer Syntax: %s <%s>", kExecute, firstSyntax.getXferName(),
                       firstSyntax.getXferID()));

    auto job = std::make_unique<CStoreJob>();
    job->ModerateLoggingEnabled = run.settings->IsModerateLoggingEnabled();
    job->DetailedLoggingEnabled = run.settings->IsDetailedLoggingEnabled();
    job->StatusWindow = StatusWindow;
    job->SetPeerHost(RemoteHost);
    job->PeerPort = RemotePort;
    job->SetCalledAETitle(CalledAE);
    job->SetCallingAETitle(CallingAE);
    job->ActionType = kCStoreActionStore;
    job->SetFiles(files);
    job->CancelEventManagementBlock = CancelEventManagementBlock;
    job->Unanswering = m_unanswering;

    const std::string jpegSetting = run.settings->GetDICOMJPEG();
    if (!jpegSetting.empty())
        LogTo(run.log, kLogInfo,
              StringFormat("%s - DICOM JPEG Settings <%s>", kExecute, jpegSetting.c_str()));
    const int preferred = ChoosePreferredTransferSyntax(jpegSetting, syntax);
    if (preferred != EXS_Unknown) {
        const DcmXfer chosen(static_cast<E_TransferSyntax>(preferred));
        LogTo(run.log, kLogInfo,
              StringFormat("%s - Setting Preferred Transfer Syntax: %s <%s>", kExecute, chosen.getXferName(),
                           chosen.getXferID()));
        job->PreferredTransferSyntax = static_cast<E_TransferSyntax>(preferred);
    }
    return job;
}

DownloadSplitFiles::Delivery CStoreAction::StorePlacedFiles(const std::vector<std::string>& files) {
    StoreRun run;
    run.log = GetLogger();
    run.settings = std::make_unique<BaseSettings>(run.log);
    const int count = static_cast<int>(files.size());
    if (!ChooseScratchFolders(run)) {
        // Its cause is recorded with the download already; this says what it kept out.
        return {Outcome::Failure(std::to_string(count) + " file(s) that came in parts were not delivered"),
                count};
    }
    LogTo(run.log, kLogInfo, StringFormat("%s - storing <%d> file(s) that came in parts", kExecute, count));
    auto job = MakeStoreJob(run, files);
    const std::string error = RunStoreJob(*job);
    // The scratch folders of every block go once empty (the blocks left them while parts were still
    // waiting); files kept because they were not stored keep theirs.
    RemoveEmptyFoldersIn(run.transferFolder);
    if (error.empty())
        return {};
    LogTo(run.log, kLogError, StringFormat("CStoreAction: %s", error.c_str()));
    return {Outcome::Failure(PacsFailureText(*job, error)),
            std::max(0, count - static_cast<int>(job->CompletedCount))};
}

std::string CStoreAction::PacsFailureText(const CStoreJob& job, const std::string& error) const {
    const std::string pacs =
        StringFormat("the PACS \"%s\" at %s port %d", CalledAE.c_str(), RemoteHost.c_str(), RemotePort);
    if (!job.FailureWords.empty())
        return pacs + " " + job.FailureWords;
    return pacs + ": " + error;
}

void CStoreAction::ReportStoreOutcome(StoreRun& run, CStoreJob& job, const std::string& error) {
    const int completed = static_cast<int>(job.CompletedCount);
    const int attempted = static_cast<int>(job.AttemptedCount);
    const int failed = static_cast<int>(job.ErrorCount);
    if (error.empty()) {
        PostSeriesAction(
            run, StringFormat(
                     "transfercode=%s&block_id=%s&cstore_compl=%d&cstore_att=%d&cstore_err=%d&status=Success",
                     TransferCode.c_str(), BlockId.c_str(), completed, attempted, failed));
        return;
    }
    const std::string text = StringFormat("CStoreAction: %s", error.c_str());
    PostSeriesAction(run,
                     StringFormat("transfercode=%s&block_id=%s&cstore_compl=%d&cstore_att=%d&cstore_err=%d&"
                                  "error_message=%s",
                                  TransferCode.c_str(), BlockId.c_str(), completed, attempted, failed,
                                  ::CZantroConnect::URLEncode(text).c_str()));
    LogTo(run.log, kLogError, text);
    // The user learns which PACS: its title, address and port beside the code of the failure, and
    // how many of the images handed over it did not take.
    RecordFailure(PacsFailureText(job, error), static_cast<int>(job.Files.size()) - completed);
}

void CStoreAction::DeleteSourceFile(StoreRun& run, const char* format) {
    if (!SysUtil::DeleteFile(run.log, kExecute, "", SourceFile, false))
        LogTo(run.log, kLogError,
              StringFormat(format, kExecute, SourceFile.c_str(),
                           SysUtil::GetErrorText(platform::GetLastError()).c_str()));
}

void CStoreAction::RemoveScratchFolders(StoreRun& run) {
    // The scratch folders go once empty, deepest first, when the last block staged in them is done:
    // another block may still be writing its unnamed files into a folder that looks empty. Files
    // kept because they were not stored keep their folders, and so do the unnamed temporary files
    // of split files still waiting for parts.
    std::lock_guard staging(m_staging->lock);
    if (run.staging != nullptr && !run.staging->Leave())
        return;
    const auto removeFolders = [&] {
        const std::vector<std::string>& created = run.parser->GetCreatedDirectories();
        for (auto folder = created.rbegin(); folder != created.rend(); ++folder)
            RemoveEmptyFoldersBelow(*folder, run.seriesFolder);
        RemoveFolder(run.seriesFolder);
        // What blocks that ended while others were staging left behind.
        RemoveEmptyFoldersIn(run.transferFolder);
    };
    // No temporary of a split file is made in them meanwhile.
    const auto& split = run.parser->GetOptions().SplitFileParts;
    if (split)
        split->WhenNothingWaits(removeFolders);
    else
        removeFolders();
}
