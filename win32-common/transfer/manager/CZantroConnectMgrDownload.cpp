// The download run of the transfer manager: asks the server for the transfer's blocks, chooses
// where the result goes, queues the block jobs, waits for them and their post-processing, writes
// the DICOMDIR or burns the disc, and completes or cancels the transfer on the server.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <functional>
#include <memory>
#include <set>
#include <vector>

#include "DovrelBase/cpp/BaseSettings.h"
#include "DovrelBase/cpp/CFolderDialog.h"
#include "DovrelBase/cpp/Log.h"
#include "DovrelBase/cpp/SignalHandler.h"
#include "DovrelBase/cpp/StopWatch.h"
#include "DovrelBase/cpp/StringFormat.h"
#include "DovrelBase/cpp/SysEvent.h"
#include "DovrelBase/cpp/SysUtil.h"
#include "DovrelBase/cpp/WindowMessages.h"
#include "DovrelBase/cpp/XmlTagReader.h"
#include "DovrelBase/cpp/XmlText.h"
#include "platform/core/Clock.h"
#include "transfer/download/CParseVRKFileAction.h"
#include "transfer/download/DownloadBlockFailures.h"
#include "transfer/download/DownloadPaths.h"
#include "transfer/download/DownloadSplitFiles.h"
#include "transfer/http/CZantroConnect.h"
#include "transfer/jobs/CMThreadedJobQ.h"
#include "transfer/manager/CZantroConnectMgr.h"
#include "transfer/manager/DownloadOutputActions.h"
#include "transfer/manager/TransferReplyValues.h"
#include "transfer/policy/CZantroTransferPolicy.h"
#include "transfer/policy/XferParameters.h"

namespace {

const char* const kWhere = "CZantroConnectMgr::StartDownload";

const char* TrueFalse(bool value) {
    return value ? "true" : "false";
}

bool StartsWith(const std::string& text, const char* prefix) {
    return text.rfind(prefix, 0) == 0;
}

// Waits at most `milliseconds` for `done` to hold (tested in short slices).
void WaitAtMost(int milliseconds, const std::function<bool()>& done) {
    platform::GetClock().SleepUnless(std::chrono::milliseconds(milliseconds), done);
}

// Waits at most `milliseconds` until the queues are idle: woken as their last job ends, and
// looking at `stop` (a cancel nobody announces to the queues) between short waits.
void WaitUntilIdle(const std::vector<CMThreadedJobQ*>& queues, int milliseconds,
                   const std::function<bool()>& stop = {}) {
    CMThreadedJobQ::WaitUntilIdle(queues, std::chrono::milliseconds(milliseconds), stop);
}

bool IsIdle(CMThreadedJobQ* queue) {
    return !queue || queue->IsIdle();
}

uint32_t TickCount() {
    return static_cast<uint32_t>(platform::GetClock().MonotonicMs());
}

int WaitingJobs(CMThreadedJobQ* queue) {
    return queue ? queue->GetWaitingJobCount() : 0;
}

int ActiveJobs(CMThreadedJobQ* queue) {
    return queue ? queue->GetActiveJobCount() : 0;
}

bool CancelEventSet(EventManagementBlock* block, ::CLog* log) {
    return block && SysEvent::CheckForEvent(block, kWhere, log, false);
}

// One line of the run's log: "CZantroConnectMgr::StartDownload - <text>".
void LogStep(::CLog* log, int level, const std::string& text) {
    LogTo(log, level, StringFormat("%s - %s", kWhere, text.c_str()));
}

// Ends the download run as StartDownload returns. An exception leaves it to the manager's end,
// which stops the queues (their waiting jobs dropped) before it ends the run: waiting here for
// jobs nobody cancelled would run every one of them first.
class RunEnd {
public:
    explicit RunEnd(DownloadRunState& run) : m_run(run) {}
    ~RunEnd() {
        if (std::uncaught_exceptions() == m_exceptions)
            m_run.End();
    }
    RunEnd(const RunEnd&) = delete;
    RunEnd& operator=(const RunEnd&) = delete;

private:
    DownloadRunState& m_run;
    const int m_exceptions = std::uncaught_exceptions();
};

} // namespace

// What the server's block reply asks of the download, and where its result goes.
struct CZantroConnectMgr::DownloadPlan {
    std::string reply;
    std::string transferId;
    std::string callingAE;
    std::string dicomdirLocation;
    bool dicomdir = false;
    bool transcode = false;
    bool studyMode = false;
    int cdrom = 0;
    // Where the block files are unpacked (empty: nowhere, the files go to a PACS), and where the
    // DICOMDIR is written.
    std::string folder;
    std::string dicomdirFolder;
    // The logger the run's actions write to.
    ::CLog* actionLog = nullptr;
};

// The waiting loops of the run hand their counters on, one loop to the next.
struct CZantroConnectMgr::DownloadLoopState {
    bool running = false;
    int endCount = 0;
    int active = 0;
    bool waiting = false;
    int pass = 0;
};

int CZantroConnectMgr::StartDownload(::CZantroTransferPolicy* policy, const std::string& caller) {
    if (!policy) {
        LogTo(CLog, kLogError,
              StringFormat("%s -> ERROR: Cannot process download with a NULL transfer policy", kWhere));
        CancelTransfer(std::string());
        ReportDownloadFailed("the download has no transfer policy");
        return 0;
    }
    // What the run's jobs share is new, and ends (its jobs ended first) whichever way the run returns.
    const RunEnd runEnd(BeginDownloadRun());
    DownloadSplitFiles::Begin(this);
    DicomDirSummary.clear();
    if (ConcurrentSends == 0)
        ConcurrentSends = 2;
    LogTo(CLog, kLogInfo,
          StringFormat("%s - Starting Download for Tracking ID <%s> concurrent sends <%d> ", kWhere,
                       TrackingId.c_str(), ConcurrentSends));
    ::StopWatch watch;
    watch.Start();
    const std::string keptMethod = policy->TransferMethod;
    if (!SetUpDownloadAgain(caller, keptMethod))
        return 0;

    DownloadPlan plan;
    if (!RequestDownloadBlocks(plan.reply)) {
        // No list, no download: nothing is fetched, and no completion goes for a list never read.
        if (CancelEventSet(CancelEventManagementBlock, CLog) || !IsRunning)
            FinishDownload(keptMethod, static_cast<int>(watch.GetElapsedMilliseconds()));
        else
            LoggedSendMessage(CLog, kWhere, StatusWindow2, MSGB_TRANSFER_SETUP_ERROR,
                              reinterpret_cast<platform::WPARAM>(SetupRefusalText.c_str()),
                              static_cast<platform::LPARAM>(GetSetupError()));
        return 0;
    }
    ReadDownloadReply(plan);
    // The blocks come only over TLS: a plain address for them (the access URL or a block's own
    // address) ends the download before any request.
    // A plain entry of the address list beside a secured one is dropped.
    if (!KeepSecuredAccessUrls(kWhere, StreamAccessUrl, 200) ||
        !RefuseCleartextAddresses(kWhere, CleartextBlockUrls(), 200)) {
        LoggedSendMessage(CLog, kWhere, StatusWindow2, MSGB_TRANSFER_SETUP_ERROR,
                          reinterpret_cast<platform::WPARAM>(SetupRefusalText.c_str()),
                          static_cast<platform::LPARAM>(GetSetupError()));
        return 0;
    }
    BaseSettings settings(CLog);
    plan.studyMode = settings.GetForceStudyDownloadMode();
    if (!ChooseDownloadFolder(plan, settings))
        return 0;
    AddDownloadTemplateAction(plan);
    LocalStorage = plan.folder;

    std::string method;
    if (!ChooseDownloadMethod(keptMethod, method))
        return 0;
    SizeDownloadQueues(method);
    const int64_t totalKb = StartDownloadJobForEachBlock(method, plan.folder);
    LoggedSendMessage(CLog, kWhere, StatusWindow, MSG_TRANSFER_PREP, 999, totalKb);
    LoggedSendMessage(CLog, kWhere, StatusWindow2, MSGB_TRANSFER_START, JobIndex, totalKb);
    CheckForCancelEvent();

    DownloadLoopState loop;
    WaitForEveryVerdict(loop);
    PlaceSplitFiles(method, plan.folder, loop);
    LogPassStatistics(StringFormat("%s::JobLoop::AT END OF LOOP PROCESSING", kWhere), 0);
    WriteDownloadOutput(plan, settings, loop);
    FinishDownload(method, static_cast<int>(watch.GetElapsedMilliseconds()));
    return 0;
}

// Files that came in parts were written under temporary names: once every block is in they go
// under their own, before the DICOMDIR or the disc takes them. After a cancel or a stop they are
// removed (a new run fetches every block again). After a failure of other blocks every split file
// that is whole is still placed and delivered, and every one that is not is named.
void CZantroConnectMgr::PlaceSplitFiles(const std::string& method, const std::string& folder,
                                        DownloadLoopState& loop) {
    const auto stopped = [this] { return CancelEventSet(CancelEventManagementBlock, CLog) || !IsRunning; };
    if (!stopped() && DownloadBlockFailures::Get(this).empty())
        RefetchDamagedSplitFiles(method, folder, loop);
    if (stopped()) {
        DownloadSplitFiles::Clear(this);
        return;
    }
    for (const DownloadSplitFiles::NotDelivered& lost : DownloadSplitFiles::Place(this)) {
        LogStep(CLog, kLogError, "files that came in parts were not delivered: " + lost.cause);
        DownloadBlockFailures::Record(this, "split files", lost.cause, lost.images, false);
    }
}

// A split file whose parts do not make it whole was damaged where no MD5 looks (a part's name or
// offset): the blocks that brought its parts are fetched again and the file is made anew from
// them alone, three fetches in all as for any block. What is still damaged then fails the run
// when it is placed.
bool CZantroConnectMgr::RefetchDamagedSplitFiles(const std::string& method, const std::string& folder,
                                                 DownloadLoopState& loop) {
    constexpr int kFetches = 3;
    for (int fetch = 2; fetch <= kFetches; ++fetch) {
        const std::vector<DownloadFileRegistry::DamagedFile> damaged = DownloadSplitFiles::FindDamaged(this);
        if (damaged.empty())
            return true;
        std::set<std::string> blocks;
        std::vector<std::string> paths;
        for (const auto& file : damaged) {
            LogStep(CLog, kLogWarn, "a file that came in parts arrived damaged: " + file.cause);
            blocks.insert(file.blocks.begin(), file.blocks.end());
            paths.push_back(file.path);
        }
        if (blocks.empty())
            return true; // nothing to fetch: placing it names the damage
        std::string ids;
        for (const std::string& id : blocks)
            ids += (ids.empty() ? "" : ", ") + id;
        LogStep(CLog, kLogInfo,
                StringFormat("fetching block(s) %s again (fetch %d of %d)", ids.c_str(), fetch, kFetches));
        DownloadSplitFiles::StartRebuild(this, paths);
        StartDownloadJobForEachBlock(method, folder, &blocks);
        WaitForEveryVerdict(loop);
        DownloadSplitFiles::EndRebuild(this);
        if (CancelEventSet(CancelEventManagementBlock, CLog) || !IsRunning ||
            !DownloadBlockFailures::Get(this).empty())
            return false;
    }
    return true;
}

// Only a cancel ends a download as cancelled; a failure names itself to the dialog.
void CZantroConnectMgr::ReportDownloadFailed(const std::string& text, uint32_t kind) {
    LoggedSendMessage(CLog, kWhere, StatusWindow, MSG_TRANSFER_UPDATE, 999, 0);
    LoggedSendMessage(CLog, kWhere, StatusWindow2, MSGB_TRANSFER_FAILURE, kind,
                      reinterpret_cast<platform::LPARAM>(text.c_str()));
}

// The set-up again (it may replace the policy the caller passed; the caller's method is kept).
// Without it there is no transfer to run: the dialog hears of the failed set-up, and nothing is
// completed.
bool CZantroConnectMgr::SetUpDownloadAgain(const std::string& caller, const std::string& keptMethod) {
    ::XferParameters* parameters = SetupTransfer(caller);
    if (!parameters) {
        LogStep(CLog, kLogError, "the set-up with the server failed; the download does not start");
        LoggedSendMessage(CLog, kWhere, StatusWindow2, MSGB_TRANSFER_SETUP_ERROR,
                          reinterpret_cast<platform::WPARAM>(SetupRefusalText.c_str()),
                          static_cast<platform::LPARAM>(GetSetupError()));
        return false;
    }
    ::XferParameters::Delete(XferParameters);
    XferParameters = parameters;
    if (!keptMethod.empty() && CZantroTransferPolicy)
        CZantroTransferPolicy->TransferMethod = keptMethod;
    return true;
}

namespace {

// A reply another request may change: none at all, a server's fault (5xx), or a status that asks
// to come again later.
bool BlockListMayBeAskedAgain(int httpResult) {
    return httpResult == 0 || httpResult >= 500 || httpResult == 408 || httpResult == 425 ||
           httpResult == 429;
}

} // namespace

bool CZantroConnectMgr::RequestDownloadBlocks(std::string& reply) {
    const char* path = StartsWith(TrackingId, "blk-") ? "/Dovrel/API/Transfer/DLTransferBlock"
                                                      : "/Dovrel/API/Transfer/DLSeriesAction";
    const std::string code = TrackingId;
    for (int retry = 1;; ++retry) {
        ::CZantroConnect connection(this);
        // One try per request: the waits between them are this loop's.
        connection.ErrorLimit = 1;
        reply = connection.APIGet(kWhere, connection.StreamCZantroAccessManager.get(), path,
                                  "transfercode=" + code);
        const int status = connection.HttpResult;
        if (status >= 200 && status <= 299 && !GetXmlTagValue(reply, "transferid").empty())
            return true;
        if (CancelEventSet(CancelEventManagementBlock, CLog) || !IsRunning) {
            LogStep(CLog, kLogInfo, "stopped while the list of the transfer's blocks was asked for");
            return false;
        }
        if (!BlockListMayBeAskedAgain(status)) {
            RefuseBlockList(connection, path, reply);
            return false;
        }
        const uint32_t cause =
            status != 0 ? kHttpResultBase + static_cast<uint32_t>(status) : connection.LastError;
        const int waitMs = std::min(retry * 5000, 180000);
        LogStep(CLog, kLogWarn,
                StringFormat("the server gave no list of the transfer's blocks (%s) for <%s>: asked again in "
                             "<%d> ms (retry <%d>)",
                             SysUtil::DescribeResult(cause).c_str(), path, waitMs, retry));
        LoggedSendMessage(CLog, kWhere, StatusWindow2, MSGB_TRANSFER_SETUP_RETRY,
                          static_cast<platform::WPARAM>(cause), static_cast<platform::LPARAM>(waitMs));
        if (platform::GetClock().SleepUnless(std::chrono::milliseconds(waitMs), [this] {
                return CancelEventSet(CancelEventManagementBlock, nullptr) || !IsRunning;
            })) {
            LogStep(CLog, kLogInfo, "stopped while the list of the transfer's blocks was asked for");
            return false;
        }
    }
}

// The server refused the block list (an error status, a redirect, which is never followed, or a
// reply naming no transfer): the download ends as a refused set-up, naming it.
void CZantroConnectMgr::RefuseBlockList(::CZantroConnect& connection, const char* path,
                                        const std::string& reply) {
    const int status = connection.HttpResult;
    SetupHttpResult = status;
    SetupLastError = connection.LastError;
    SetupRefusedCleartext = false;
    std::string cause;
    if (status >= 200 && status <= 299) {
        cause = "the server's reply named no transfer";
    } else {
        cause = RefusalText(status, reply);
        const std::string location = connection.GetResponseHeader("Location");
        if (status >= 300 && status <= 399 && !location.empty())
            cause += ", sending it to <" + ServerWords(location) + ">, which is never followed";
    }
    SetupRefusalText = "the server refused the list of the transfer's blocks: " + cause;
    LogStep(CLog, kLogError,
            StringFormat("%s (%s); the download does not start", SetupRefusalText.c_str(), path));
}

// The reply's values: the manager's own, the plan's, and the transfer description for the dialog.
void CZantroConnectMgr::ReadDownloadReply(DownloadPlan& plan) {
    const TransferReplyValues::DownloadReply values = TransferReplyValues::DownloadReply::Read(plan.reply);
    Blocks = values.blocks;
    EnvironmentName = values.environment;
    plan.transferId = values.transferId;
    SetTrackingId(plan.transferId);
    StreamAccessUrl = values.accessUrl;
    plan.folder = values.folder;
    plan.callingAE = values.callingAE;
    plan.dicomdirLocation = values.dicomdirLocation;
    const std::string& description = values.description;
    // A count the queues cannot take (also a missing tag) keeps the counts in force.
    if (values.concurrents != 0)
        ConcurrentCompressions = ConcurrentSends = values.concurrents;
    FileReadBufferSize = values.fileBufferSize;
    InetReadBufferSize = values.inetBufferSize;
    BlockingTimeout = TakeBlockingTimeout(kWhere, values.blockingTimeoutText);
    CompressionFlag = GetCompressionMode(values.compression);
    if (!description.empty()) {
        std::string copy = description;
        platform::COPYDATASTRUCT data;
        data.dwData = 0;
        data.cbData = static_cast<uint32_t>(copy.size() + 1);
        data.lpData = copy.c_str();
        LoggedSendMessage(CLog, kWhere, StatusWindow2, WM_COPYDATA, 0,
                          reinterpret_cast<platform::LPARAM>(&data));
    }
    LogTo(
        CLog, kLogInfo,
        StringFormat("Env <%s> TID <%s> Block [%d] Jobs [%d/%d] Comp [%d] URL <%s> URL <%s> TS <%s> BT [%d]",
                     EnvironmentName.c_str(), TrackingId.c_str(), static_cast<int>(BlockSize),
                     ConcurrentCompressions, ConcurrentSends, CompressionFlag, StreamAccessUrl.c_str(),
                     TarvoAccessUrl.c_str(), values.transcodeText.c_str(), BlockingTimeout));

    plan.dicomdir = values.dicomdir;
    plan.transcode = values.transcode;
    if (BlockTranscodingOnDownload)
        plan.transcode = false;
    if (ForceDICOMDIR && !StartsWith(plan.transferId, "blk-"))
        plan.dicomdir = true;
}

// Where the result goes: the reply's folder with its markers resolved (a folder the user picks,
// the disc's scratch folder, the holding folder), and the DICOMDIR's folder. False when the run
// ends here: the user cancelled the folder dialog, or the folder is not a safe one.
bool CZantroConnectMgr::ChooseDownloadFolder(DownloadPlan& plan, BaseSettings& settings) {
    std::string& folder = plan.folder;
    folder = DownloadPaths::ToLocalSeparators(folder);
    plan.dicomdirFolder = DownloadPaths::ToLocalSeparators(plan.dicomdirLocation);
    if (!folder.empty()) {
        LogTo(CLog, kLogDebug, StringFormat("localStorage: <%s>", folder.c_str()));
        if (folder == "%TEMP%")
            folder = StringFormat("%s/%u/", ScratchDir.c_str(), TickCount());
        if (folder.size() > 7 && StartsWith(folder, "ASKUSER") && !AskUserForDownloadFolder(folder, settings))
            return false;
        LoggedSendMessage(CLog, kWhere, StatusWindow2, WM_SYSCOMMAND, SC_MINIMIZE, 0);
        if (folder == "CDROM") {
            plan.cdrom = 1;
            // The study's copy for the disc is patient data: it goes with this run.
            if (!DiscCopyFolder.Create()) {
                const std::string text =
                    StringFormat("no private folder for the disc's copy of the study: %s (%s)",
                                 std::strerror(errno), platform::ScratchFolder::Parent().c_str());
                LogStep(CLog, kLogError, text);
                NotifyServerOfTransferError(text);
                ReportDownloadFailed(text);
                return false;
            }
            folder = DiscCopyFolder.Path() + "/";
        }
        if (const size_t marker = folder.find("--Holding--"); marker != std::string::npos) {
            HoldingDir = StringFormat("Holding/%u", TickCount());
            folder = folder.substr(0, marker) + HoldingDir + folder.substr(marker + 11);
        }
        if (OverrideLocalStorageFinish) {
            if (const size_t last = folder.find_last_of('/'); last != std::string::npos)
                folder = folder.substr(0, last + 1) + TrackingId + "/";
        }
        if (plan.dicomdirLocation.empty())
            plan.dicomdirFolder = folder;
        else if (StartsWith(plan.dicomdirFolder, "FULL/"))
            plan.dicomdirFolder = plan.dicomdirFolder.substr(5);
        else if (StartsWith(plan.dicomdirFolder, "ASKUSER"))
            plan.dicomdirFolder = folder + plan.dicomdirFolder.substr(7);
        if (plan.studyMode) {
            plan.dicomdir = true;
            const size_t last = folder.find_last_of('/');
            folder = last == std::string::npos ? std::string() : folder.substr(0, last);
            plan.dicomdirFolder = folder;
            LogStep(CLog, kLogInfo,
                    StringFormat("ForceStudyDownloadMode | Data: %s | DICOMDIR: %s", folder.c_str(),
                                 plan.dicomdirFolder.c_str()));
        }
        LogStep(
            CLog, kLogInfo,
            StringFormat("Output Download to: <%s> cdrom [%d]. will use parser", folder.c_str(), plan.cdrom));
    }
    if (!folder.empty() && !DownloadPaths::IsSafeServerFolder(folder)) {
        const std::string text = StringFormat("unsafe local storage folder <%s> refused", folder.c_str());
        LogStep(CLog, kLogError, text);
        NotifyServerOfTransferError(text);
        ReportDownloadFailed(text);
        return false;
    }
    plan.actionLog = ParentCLog ? ParentCLog : CLog;
    return true;
}

// The folder dialog of an "ASKUSER" folder; false (the dialog and the control told) when the user
// cancels it.
bool CZantroConnectMgr::AskUserForDownloadFolder(std::string& folder, BaseSettings& settings) {
    CheckProtectedMode();
    RestoreStatusWindow2(kWhere);
    const std::string start = settings.GetDownloadDirectory();
    CFolderDialog dialog(0, "Please select the directory you would like to download this study to:",
                         start.c_str(), BIF_RETURNONLYFSDIRS | BIF_NEWDIALOGSTYLE);
    if (dialog.DoModal() == 1) {
        folder = dialog.GetFolderPath();
        settings.SetDownloadDirectory(folder);
        LogStep(CLog, kLogDebug, StringFormat("dialog box returned: <%s>", folder.c_str()));
        return true;
    }
    LogStep(CLog, kLogInfo, "User has selected CANCEL in the download directory dialog");
    LoggedSendMessage(CLog, kWhere, StatusWindow, MSGB_DIRECTORY_CANCEL, 0, 0);
    LoggedSendMessage(CLog, kWhere, StatusWindow2, MSGB_DIRECTORY_CANCEL, 0, 0);
    LoggedSendMessage(CLog, kWhere, StatusWindow2, WM_SYSCOMMAND, SC_MINIMIZE, 0);
    return false;
}

// The template action that each finished block copies onto the "PostProcessing" queue: unpacking
// into the folder, or storing to the PACS the reply names. The run owns it: a repeated or resumed
// run of this manager lists its own only.
void CZantroConnectMgr::AddDownloadTemplateAction(const DownloadPlan& plan) {
    if (!plan.folder.empty()) {
        auto action = std::make_unique<CParseVRKFileAction>(this);
        action->DetailedLoggingEnabled = DetailedLoggingEnabled;
        action->SetOutputDirectory(plan.folder);
        action->CLog = plan.actionLog;
        action->CLogIsLocal = false;
        action->CDROMOutput = plan.cdrom;
        action->DICOMDIR = plan.dicomdir ? 1 : 0;
        action->TranscodeImages = plan.transcode ? 1 : 0;
        action->StudyOutput = plan.studyMode ? 1 : 0;
        action->CancelEventManagementBlock = CancelEventManagementBlock;
        action->LogLevel = LogLevel;
        action->ProxyHost = ProxyHost;
        EventManagementBlock* cancel = CancelEventManagementBlock;
        m_download->ReportThrough(*action, this, [cancel] { return CancelEventSet(cancel, nullptr); });
        m_download->PostProcessWith(std::move(action), *PostProcessingCActionEventVector);
    } else if (!plan.callingAE.empty()) {
        std::unique_ptr<CActionEvent> action(
            OutputActions ? OutputActions->CreateStoreAction(*this, plan.reply) : nullptr);
        if (action) {
            action->DetailedLoggingEnabled = DetailedLoggingEnabled;
            action->CLog = plan.actionLog;
            action->CLogIsLocal = false;
            action->CancelEventManagementBlock = CancelEventManagementBlock;
            action->LogLevel = LogLevel;
            action->ProxyHost = ProxyHost;
            m_download->PostProcessWith(std::move(action), *PostProcessingCActionEventVector);
        } else {
            LogStep(CLog, kLogError, "this program cannot store to a PACS");
            DownloadBlockFailures::Record(this, "PACS", "no store action in this program");
        }
    } else {
        LogStep(CLog, kLogInfo, "no action events posted");
    }
}

// The policy's transfer method, or streaming when RUFT has no parameters to run with. False for a
// method the download does not know.
bool CZantroConnectMgr::ChooseDownloadMethod(const std::string& keptMethod, std::string& method) {
    method = CZantroTransferPolicy ? CZantroTransferPolicy->TransferMethod : keptMethod;
    if (method == kTransferMethodTarvoData || method == kTransferMethodTarvoEverything) {
        if (!XferParameters) {
            LogStep(CLog, kLogInfo, "XferParameters are NULL, fallback to STREAMING");
            method = kTransferMethodStream;
        } else if (!XferParameters->TarvoParameters) {
            LogStep(CLog, kLogInfo, "XferParameters.TarvoParameters are NULL, fallback to STREAMING");
            method = kTransferMethodStream;
        } else if (!XferParameters->TarvoParameters->TarvoEnabled) {
            LogStep(CLog, kLogInfo,
                    "XferParameters.TarvoParameters.TarvoEnabled is false, fallback to STREAMING");
            method = kTransferMethodStream;
        }
    } else if (method != kTransferMethodStream) {
        const std::string text = StringFormat("TransferMethod <%s> not supported", method.c_str());
        LogStep(CLog, kLogError, text);
        ReportDownloadFailed(text);
        return false;
    }
    return true;
}

void CZantroConnectMgr::SizeDownloadQueues(const std::string& method) {
    const bool stream = method == kTransferMethodStream;
    // Over https as many fetches as the server asks for (a count from the settings is held to the
    // same range); RUFT carries one block at a time.
    const int fetches = stream ? std::clamp(ConcurrentSends, 1, TransferReplyValues::kMostConcurrents) : 1;
    constexpr int kUnpackers = 3;
    if (CompressionCMThreadedJobQ)
        CompressionCMThreadedJobQ->SetMaxNoOfExecuter(stream ? ConcurrentCompressions : 4, kWhere);
    if (TransferCMThreadedJobQ)
        TransferCMThreadedJobQ->SetMaxNoOfExecuter(fetches, kWhere);
    if (PostProcessingCMThreadedJobQ)
        PostProcessingCMThreadedJobQ->SetMaxNoOfExecuter(kUnpackers, kWhere);
    // A block for each unpacker and one arriving on each fetch: the fetches go on while the
    // unpackers work, and the scratch folder holds at most that many block files.
    m_download->FetchedBlocks.Open(fetches + kUnpackers);
}

// Resumes the queues and waits until the block jobs have ended, the run was cancelled, or it has
// stopped running for three passes.
void CZantroConnectMgr::WaitForDownloadJobs(DownloadLoopState& loop) {
    const char* const where = kWhere;
    loop.running = IsRunning;
    loop.active = ActiveJobs(TransferCMThreadedJobQ) + ActiveJobs(CompressionCMThreadedJobQ);
    loop.waiting = WaitingJobs(CompressionCMThreadedJobQ) > 0 || WaitingJobs(TransferCMThreadedJobQ) > 0;
    if (DetailedLoggingEnabled)
        LogTo(CLog, kLogInfo,
              StringFormat(
                  "%s::JobLoop: START IsRunning = <%s> - <%s> // PendingJobs: <%s> // ActiveJobs: <%d>",
                  where, TrueFalse(loop.running), TrueFalse(IsRunning), TrueFalse(loop.waiting),
                  loop.active));
    LogPassStatistics(StringFormat("%s::JobLoop::AT START OF PROCESSING", where), 0);
    for (CMThreadedJobQ* queue :
         {CompressionCMThreadedJobQ, TransferCMThreadedJobQ, PostProcessingCMThreadedJobQ})
        if (queue)
            queue->resume();
    loop.waiting = true;
    loop.pass = 0;
    while (loop.running && (loop.active > 0 || loop.waiting)) {
        ++loop.pass;
        if (StopOnCancel(kWhere))
            break;
        loop.active = ActiveJobs(TransferCMThreadedJobQ) + ActiveJobs(CompressionCMThreadedJobQ);
        loop.waiting = WaitingJobs(CompressionCMThreadedJobQ) > 0 || WaitingJobs(TransferCMThreadedJobQ) > 0;
        WaitUntilIdle({TransferCMThreadedJobQ, CompressionCMThreadedJobQ}, 2500,
                      [this] { return CancelEventSet(CancelEventManagementBlock, nullptr); });
        if (!IsRunning && ++loop.endCount == 3) {
            LogTo(CLog, kLogInfo,
                  StringFormat("%s::JobLoop::EndCnt = 3 ! // PendingJobs: <%s> // ActiveJobs: <%d>", where,
                               TrueFalse(loop.waiting), loop.active));
            loop.running = false;
        }
        LogPassStatistics(StringFormat("%s::JobLoop::Executing", where), loop.pass);
    }
    if (DetailedLoggingEnabled)
        LogTo(CLog, kLogInfo,
              StringFormat("%s::JobLoop - END IsRunning = <%s> - <%s> // PendingJobs: <%s> // Active: <%d>",
                           where, TrueFalse(loop.running), TrueFalse(IsRunning), TrueFalse(loop.waiting),
                           loop.active));
}

// Waits until the "PostProcessing" queue is empty, telling the dialog how much is left.
void CZantroConnectMgr::WaitForPostProcessing(DownloadLoopState& loop) {
    const char* const where = kWhere;
    if (!PostProcessingCMThreadedJobQ) {
        LogStep(CLog, kLogInfo, "No Post-Processing Queue Provided by Caller");
        return;
    }
    CMThreadedJobQ* queue = PostProcessingCMThreadedJobQ;
    if (DetailedLoggingEnabled)
        LogTo(
            CLog, kLogInfo,
            StringFormat("%s::JobLoop::PostProcessing START IsRunning = <%s> - <%s> // PendingJobs: <%s> // "
                         "Active: <%d>",
                         where, TrueFalse(IsRunning), TrueFalse(IsRunning),
                         TrueFalse(queue->GetWaitingJobCount() > 0), queue->GetActiveJobCount()));
    loop.running = IsRunning;
    loop.active = 1;
    loop.waiting = true;
    loop.pass = 0;
    while (loop.running && (loop.active > 0 || loop.waiting)) {
        ++loop.pass;
        if (StopOnCancel(kWhere))
            break;
        loop.active = queue->GetActiveJobCount();
        const int waitingCount = queue->GetWaitingJobCount();
        loop.waiting = waitingCount > 0;
        LoggedSendMessage(CLog, where, StatusWindow2, MSGB_DOWNLOAD_POSTPROCESSING_START, 0,
                          waitingCount + loop.active);
        WaitUntilIdle({queue}, 500, [this] { return CancelEventSet(CancelEventManagementBlock, nullptr); });
        if (!IsRunning && ++loop.endCount == 3) {
            LogTo(
                CLog, kLogInfo,
                StringFormat("%s::JobLoop::PostProcessing EndCnt = 3 ! // PendingJobs: <%s> // Active: <%d>",
                             where, TrueFalse(loop.waiting), loop.active));
            loop.running = false;
        }
        LogPassStatistics(StringFormat("%s::JobLoop::PostProcessing", where), loop.pass);
    }
    if (DetailedLoggingEnabled)
        LogTo(CLog, kLogInfo,
              StringFormat("%s::JobLoop::PostProcessing END IsRunning = <%s> - <%s> // PendingJobs: <%s> // "
                           "Active: <%d>",
                           where, TrueFalse(loop.running), TrueFalse(IsRunning), TrueFalse(loop.waiting),
                           loop.active));
}

// Until every fetched block has its verdict: a block that arrived damaged is queued to be fetched
// again when it was unpacked, so the fetches and the unpacking are waited for again while a block
// holds its place.
void CZantroConnectMgr::WaitForEveryVerdict(DownloadLoopState& loop) {
    for (;;) {
        WaitForDownloadJobs(loop);
        WaitForPostProcessing(loop);
        const auto decided = [this] {
            return m_download->AllVerdictsIn() || !IsRunning ||
                   CancelEventSet(CancelEventManagementBlock, nullptr);
        };
        if (decided())
            return;
        // A verdict on its way to the job that acts on it: the queues are looked at again once it
        // was acted on (a fetch queued again) or every place is given back.
        WaitAtMost(500, [this, &decided] {
            return decided() || !IsIdle(TransferCMThreadedJobQ) || !IsIdle(PostProcessingCMThreadedJobQ);
        });
    }
}

// The end of an uncancelled run: the disc of a "CDROM" download, or the DICOMDIR.
void CZantroConnectMgr::WriteDownloadOutput(DownloadPlan& plan, BaseSettings& settings,
                                            DownloadLoopState& loop) {
    if (CancelEventSet(CancelEventManagementBlock, CLog)) {
        LogStep(CLog, kLogInfo, "Post Processing CANCELLED");
    } else if (plan.cdrom == 1 && !OutputActions) {
        LogStep(CLog, kLogError, "this program cannot write a disc");
        DownloadBlockFailures::Record(this, "disc", "no disc action in this program");
    } else if (plan.cdrom == 1) {
        BurnDownloadDisc(plan, loop);
    } else if (plan.dicomdir) {
        WriteDownloadDicomDir(plan, settings);
    }
}

// Queues the disc action on the "Transfer" queue and waits for it.
void CZantroConnectMgr::BurnDownloadDisc(const DownloadPlan& plan, DownloadLoopState& loop) {
    const char* const where = kWhere;
    LoggedSendMessage(CLog, where, StatusWindow2, MSGB_CD_BURNER_START, JobIndex, 0);
    LogStep(CLog, kLogInfo, "Starting CDROM Burning mode");
    CActionEvent* burn = OutputActions->CreateDiscAction(*this, plan.folder);
    burn->SetStatusWindow(StatusWindow);
    burn->SetStatusWindow2(StatusWindow2);
    burn->CLog = plan.actionLog;
    burn->CLogIsLocal = false;
    burn->CancelEventManagementBlock = CancelEventManagementBlock;
    // Kept after its run so that its outcome can be read.
    burn->AutoDeleteFlag = 0;
    TransferCMThreadedJobQ->AddJobAndLog(burn, where);
    TransferCMThreadedJobQ->resume();
    LogPassStatistics(StringFormat("%s::AddCDRomBurn", where), loop.pass);
    WaitUntilIdle({TransferCMThreadedJobQ}, 15000);
    loop.running = IsRunning;
    loop.active = 1;
    loop.endCount = 0;
    while (loop.running && (loop.active > 0 || loop.waiting)) {
        loop.active = TransferCMThreadedJobQ->GetActiveJobCount();
        loop.waiting = TransferCMThreadedJobQ->GetWaitingJobCount() > 0;
        CheckForCancelEvent();
        if (!IsRunning && ++loop.endCount == 3)
            loop.running = false;
        WaitUntilIdle({TransferCMThreadedJobQ}, 2000,
                      [this] { return CancelEventSet(CancelEventManagementBlock, nullptr); });
    }
    if (burn->Completed) {
        if (!OutputActions->DiscWritten(*burn))
            DownloadBlockFailures::Record(this, "disc", OutputActions->DiscFailure(*burn));
        DicomDirSummary = OutputActions->DiscDicomDirSummary(*burn);
        delete burn;
    } else {
        // Still running after a cancel: the manager deletes it once its queue has ended.
        CTransferJobVector->push_back(burn);
        DownloadBlockFailures::Record(this, "disc", "the disc was not finished");
    }
}

void CZantroConnectMgr::WriteDownloadDicomDir(DownloadPlan& plan, BaseSettings& settings) {
    std::string& folder = plan.dicomdirFolder;
    if (folder.empty() || !DownloadPaths::IsSafeServerFolder(folder) || folder == "/") {
        LogStep(CLog, kLogWarn,
                StringFormat("no usable DICOMDIR folder <%s>; the DICOMDIR is not written", folder.c_str()));
        return;
    }
    if (folder.back() != '/')
        folder += "/";
    LogStep(CLog, kLogInfo, StringFormat("Writing DICOMDIR => %s", folder.c_str()));
    if (!OutputActions) {
        DownloadBlockFailures::Record(this, "DICOMDIR", "the DICOMDIR was not written");
        return;
    }
    // The cause goes with it, so that a full disk is named as the other steps name it.
    if (const Outcome written = OutputActions->WriteDicomDir(
            *this, plan.actionLog, folder, kWhere, settings.GetDicomDirInterfaceMode(), DicomDirSummary);
        !written)
        DownloadBlockFailures::Record(this, "DICOMDIR", "the DICOMDIR was not written: " + written.Words());
}

// Cancels the transfer on the server after a cancel or a stop, leaves it open when a part failed,
// and completes it otherwise; the dialog hears which.
void CZantroConnectMgr::FinishDownload(const std::string& method, int ms) {
    // No job of the run works on, and every block's report goes before the transfer's end (after a
    // cancel the queued ones are dropped).
    m_download->StopWork();
    const std::vector<std::string> failures = DownloadBlockFailures::Get(this);
    if (CancelEventSet(CancelEventManagementBlock, CLog) || !IsRunning) {
        const bool cancelled = CancelEventSet(CancelEventManagementBlock, CLog);
        if (cancelled && StopSignalReceived() != 0) {
            // A stop signal is no cancel of the user's: the transfer stays open on the server, as
            // after a kill, for the next run.
            LogStep(CLog, kLogWarn,
                    StringFormat("stopped by <%s>: the transfer stays open for the next run",
                                 GetSignalText(StopSignalReceived()).c_str()));
        } else {
            LogStep(CLog, kLogInfo, "Trying to cancel transfer");
            CancelTransfer(method);
        }
        LogStep(CLog, kLogInfo, StringFormat("CANCELLED - total run time: <%d> ms\n", ms));
        ReportTransferEnded(kWhere, cancelled ? MSGB_TRANSFER_PIPELINE_CANCEL : MSGB_TRANSFER_CANCEL);
    } else if (!failures.empty()) {
        // Something was not delivered: the transfer stays open on the server, which hears of each
        // block; the user reads each cause once, with how much it stopped.
        std::string text =
            StringFormat("%d part(s) of the download failed:", static_cast<int>(failures.size()));
        for (const std::string& failure : failures)
            text += " [" + failure + "]";
        LogStep(CLog, kLogError, "NOT completing the transfer - " + text);
        NotifyServerOfTransferError(text);
        ReportDownloadFailed(DownloadBlockFailures::Summary(this), DownloadBlockFailures::AddressRefused(this)
                                                                       ? kTransferFailureAddressRefused
                                                                       : 0);
    } else {
        LogStep(CLog, kLogDebug, "Trying to complete transfer");
        if (CompleteTransfer(true, method)) {
            LogStep(CLog, kLogInfo, StringFormat("All Download Jobs Completed! <%d> ms", ms));
            // The blocks kept for a resume are of no use once the transfer is complete.
            RemoveKeptBlockFiles();
            // A DICOMDIR that leaves images out is told with the end: the download itself is whole.
            LoggedSendMessage(
                CLog, kWhere, StatusWindow2, MSGB_TRANSFER_DONE, JobIndex,
                DicomDirSummary.empty() ? 0 : reinterpret_cast<platform::LPARAM>(DicomDirSummary.c_str()));
        } else {
            // The study is here, but the server still counts the transfer open: not a success. A
            // report the server refused before is named first: it is where the run went wrong.
            std::string text = CompletionFailure;
            if (const std::string first = DownloadBlockFailures::FirstRefusedReport(this); !first.empty())
                text = first + ", and then " + CompletionFailure;
            LogStep(CLog, kLogError, "NOT completed - " + text);
            // Whether a completion the server refused after a lost answer was taken cannot be
            // learned: the window says where to look instead of offering a run that ends the same.
            ReportDownloadFailed(text, CompletionFailureKind());
        }
    }
}
