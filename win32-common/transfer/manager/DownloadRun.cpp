// The download run: asks the server for the transfer's blocks, chooses where the result goes,
// queues the block jobs, waits for them and their post-processing, writes the DICOMDIR or burns
// the disc, and completes or cancels the transfer on the server.
#include "transfer/manager/DownloadRun.h"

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

// Ends the download run's state as the run returns. An exception leaves it to the manager's end,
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

DownloadRun::DownloadRun(CZantroConnectMgr& manager)
    : m_manager(manager), m_state([&manager] { manager.WaitUntilNoJobRuns(); }) {}

DownloadRun::~DownloadRun() = default;

// What the server's block reply asks of the download, and where its result goes.
struct DownloadRun::DownloadPlan {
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
struct DownloadRun::DownloadLoopState {
    bool running = false;
    int endCount = 0;
    int active = 0;
    bool waiting = false;
    int pass = 0;
};

int DownloadRun::Run(::CZantroTransferPolicy* policy, const std::string& caller) {
    if (!policy) {
        LogTo(m_manager.CLog, kLogError,
              StringFormat("%s -> ERROR: Cannot process download with a NULL transfer policy", kWhere));
        m_manager.CancelTransfer(std::string());
        ReportDownloadFailed("the download has no transfer policy");
        return 0;
    }
    // What the run's jobs share ends (its jobs ended first) whichever way the run returns.
    const RunEnd runEnd(m_state);
    DownloadSplitFiles::Begin(&m_manager);
    m_manager.DicomDirSummary.clear();
    if (m_manager.ConcurrentSends == 0)
        m_manager.ConcurrentSends = 2;
    LogTo(m_manager.CLog, kLogInfo,
          StringFormat("%s - Starting Download for Tracking ID <%s> concurrent sends <%d> ", kWhere,
                       m_manager.TrackingId.c_str(), m_manager.ConcurrentSends));
    ::StopWatch watch;
    watch.Start();
    const std::string keptMethod = policy->TransferMethod;
    if (!SetUpDownloadAgain(caller, keptMethod))
        return 0;

    DownloadPlan plan;
    if (!RequestDownloadBlocks(plan.reply)) {
        // No list, no download: nothing is fetched, and no completion goes for a list never read.
        if (CancelEventSet(m_manager.CancelEventManagementBlock, m_manager.CLog) || !m_manager.IsRunning)
            FinishDownload(keptMethod, static_cast<int>(watch.GetElapsedMilliseconds()));
        else
            LoggedSendMessage(m_manager.CLog, kWhere, m_manager.StatusWindow2, MSGB_TRANSFER_SETUP_ERROR,
                              reinterpret_cast<platform::WPARAM>(m_manager.SetupRefusalText.c_str()),
                              static_cast<platform::LPARAM>(m_manager.GetSetupError()));
        return 0;
    }
    ReadDownloadReply(plan);
    // The blocks come only over TLS: a plain address for them (the access URL or a block's own
    // address) ends the download before any request.
    // A plain entry of the address list beside a secured one is dropped.
    if (!m_manager.KeepSecuredAccessUrls(kWhere, m_manager.StreamAccessUrl, 200) ||
        !m_manager.RefuseCleartextAddresses(kWhere, CleartextBlockUrls(), 200)) {
        LoggedSendMessage(m_manager.CLog, kWhere, m_manager.StatusWindow2, MSGB_TRANSFER_SETUP_ERROR,
                          reinterpret_cast<platform::WPARAM>(m_manager.SetupRefusalText.c_str()),
                          static_cast<platform::LPARAM>(m_manager.GetSetupError()));
        return 0;
    }
    BaseSettings settings(m_manager.CLog);
    plan.studyMode = settings.GetForceStudyDownloadMode();
    if (!ChooseDownloadFolder(plan, settings))
        return 0;
    AddDownloadTemplateAction(plan);
    m_manager.LocalStorage = plan.folder;

    std::string method;
    if (!ChooseDownloadMethod(keptMethod, method))
        return 0;
    SizeDownloadQueues(method);
    const int64_t totalKb = StartDownloadJobForEachBlock(method, plan.folder);
    LoggedSendMessage(m_manager.CLog, kWhere, m_manager.StatusWindow, MSG_TRANSFER_PREP, 999, totalKb);
    LoggedSendMessage(m_manager.CLog, kWhere, m_manager.StatusWindow2, MSGB_TRANSFER_START,
                      m_manager.JobIndex, totalKb);
    m_manager.CheckForCancelEvent();

    DownloadLoopState loop;
    WaitForEveryVerdict(loop);
    PlaceSplitFiles(method, plan.folder, loop);
    m_manager.LogPassStatistics(StringFormat("%s::JobLoop::AT END OF LOOP PROCESSING", kWhere), 0);
    WriteDownloadOutput(plan, settings, loop);
    FinishDownload(method, static_cast<int>(watch.GetElapsedMilliseconds()));
    return 0;
}

// Files that came in parts were written under temporary names: once every block is in they go
// under their own, before the DICOMDIR or the disc takes them. After a cancel or a stop they are
// removed (a new run fetches every block again). After a failure of other blocks every split file
// that is whole is still placed and delivered, and every one that is not is named.
void DownloadRun::PlaceSplitFiles(const std::string& method, const std::string& folder,
                                  DownloadLoopState& loop) {
    const auto stopped = [this] {
        return CancelEventSet(m_manager.CancelEventManagementBlock, m_manager.CLog) || !m_manager.IsRunning;
    };
    if (!stopped() && DownloadBlockFailures::Get(&m_manager).empty())
        RefetchDamagedSplitFiles(method, folder, loop);
    if (stopped()) {
        DownloadSplitFiles::Clear(&m_manager);
        return;
    }
    for (const DownloadSplitFiles::NotDelivered& lost : DownloadSplitFiles::Place(&m_manager)) {
        LogStep(m_manager.CLog, kLogError, "files that came in parts were not delivered: " + lost.cause);
        DownloadBlockFailures::Record(&m_manager, "split files", lost.cause, lost.images, false);
    }
}

// A split file whose parts do not make it whole was damaged where no MD5 looks (a part's name or
// offset): the blocks that brought its parts are fetched again and the file is made anew from
// them alone, three fetches in all as for any block. What is still damaged then fails the run
// when it is placed.
bool DownloadRun::RefetchDamagedSplitFiles(const std::string& method, const std::string& folder,
                                           DownloadLoopState& loop) {
    constexpr int kFetches = 3;
    for (int fetch = 2; fetch <= kFetches; ++fetch) {
        const std::vector<DownloadFileRegistry::DamagedFile> damaged =
            DownloadSplitFiles::FindDamaged(&m_manager);
        if (damaged.empty())
            return true;
        std::set<std::string> blocks;
        std::vector<std::string> paths;
        for (const auto& file : damaged) {
            LogStep(m_manager.CLog, kLogWarn, "a file that came in parts arrived damaged: " + file.cause);
            blocks.insert(file.blocks.begin(), file.blocks.end());
            paths.push_back(file.path);
        }
        if (blocks.empty())
            return true; // nothing to fetch: placing it names the damage
        std::string ids;
        for (const std::string& id : blocks)
            ids += (ids.empty() ? "" : ", ") + id;
        LogStep(m_manager.CLog, kLogInfo,
                StringFormat("fetching block(s) %s again (fetch %d of %d)", ids.c_str(), fetch, kFetches));
        DownloadSplitFiles::StartRebuild(&m_manager, paths);
        StartDownloadJobForEachBlock(method, folder, &blocks);
        WaitForEveryVerdict(loop);
        DownloadSplitFiles::EndRebuild(&m_manager);
        if (CancelEventSet(m_manager.CancelEventManagementBlock, m_manager.CLog) || !m_manager.IsRunning ||
            !DownloadBlockFailures::Get(&m_manager).empty())
            return false;
    }
    return true;
}

// Only a cancel ends a download as cancelled; a failure names itself to the dialog.
void DownloadRun::ReportDownloadFailed(const std::string& text, uint32_t kind) {
    LoggedSendMessage(m_manager.CLog, kWhere, m_manager.StatusWindow, MSG_TRANSFER_UPDATE, 999, 0);
    LoggedSendMessage(m_manager.CLog, kWhere, m_manager.StatusWindow2, MSGB_TRANSFER_FAILURE, kind,
                      reinterpret_cast<platform::LPARAM>(text.c_str()));
}

// The set-up again (it may replace the policy the caller passed; the caller's method is kept).
// Without it there is no transfer to run: the dialog hears of the failed set-up, and nothing is
// completed.
bool DownloadRun::SetUpDownloadAgain(const std::string& caller, const std::string& keptMethod) {
    ::XferParameters* parameters = m_manager.SetupTransfer(caller);
    if (!parameters) {
        LogStep(m_manager.CLog, kLogError, "the set-up with the server failed; the download does not start");
        LoggedSendMessage(m_manager.CLog, kWhere, m_manager.StatusWindow2, MSGB_TRANSFER_SETUP_ERROR,
                          reinterpret_cast<platform::WPARAM>(m_manager.SetupRefusalText.c_str()),
                          static_cast<platform::LPARAM>(m_manager.GetSetupError()));
        return false;
    }
    ::XferParameters::Delete(m_manager.XferParameters);
    m_manager.XferParameters = parameters;
    if (!keptMethod.empty() && m_manager.CZantroTransferPolicy)
        m_manager.CZantroTransferPolicy->TransferMethod = keptMethod;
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

bool DownloadRun::RequestDownloadBlocks(std::string& reply) {
    const char* path = StartsWith(m_manager.TrackingId, "blk-") ? "/Dovrel/API/Transfer/DLTransferBlock"
                                                                : "/Dovrel/API/Transfer/DLSeriesAction";
    const std::string code = m_manager.TrackingId;
    for (int retry = 1;; ++retry) {
        ::CZantroConnect connection(&m_manager);
        // One try per request: the waits between them are this loop's.
        connection.ErrorLimit = 1;
        reply = connection.APIGet(kWhere, connection.StreamCZantroAccessManager.get(), path,
                                  "transfercode=" + code);
        const int status = connection.HttpResult;
        if (status >= 200 && status <= 299 && !GetXmlTagValue(reply, "transferid").empty())
            return true;
        if (CancelEventSet(m_manager.CancelEventManagementBlock, m_manager.CLog) || !m_manager.IsRunning) {
            LogStep(m_manager.CLog, kLogInfo,
                    "stopped while the list of the transfer's blocks was asked for");
            return false;
        }
        if (!BlockListMayBeAskedAgain(status)) {
            RefuseBlockList(connection, path, reply);
            return false;
        }
        const uint32_t cause =
            status != 0 ? kHttpResultBase + static_cast<uint32_t>(status) : connection.LastError;
        const int waitMs = std::min(retry * 5000, 180000);
        LogStep(m_manager.CLog, kLogWarn,
                StringFormat("the server gave no list of the transfer's blocks (%s) for <%s>: asked again in "
                             "<%d> ms (retry <%d>)",
                             SysUtil::DescribeResult(cause).c_str(), path, waitMs, retry));
        LoggedSendMessage(m_manager.CLog, kWhere, m_manager.StatusWindow2, MSGB_TRANSFER_SETUP_RETRY,
                          static_cast<platform::WPARAM>(cause), static_cast<platform::LPARAM>(waitMs));
        if (platform::GetClock().SleepUnless(std::chrono::milliseconds(waitMs), [this] {
                return CancelEventSet(m_manager.CancelEventManagementBlock, nullptr) || !m_manager.IsRunning;
            })) {
            LogStep(m_manager.CLog, kLogInfo,
                    "stopped while the list of the transfer's blocks was asked for");
            return false;
        }
    }
}

// The server refused the block list (an error status, a redirect, which is never followed, or a
// reply naming no transfer): the download ends as a refused set-up, naming it.
void DownloadRun::RefuseBlockList(::CZantroConnect& connection, const char* path, const std::string& reply) {
    const int status = connection.HttpResult;
    m_manager.SetupHttpResult = status;
    m_manager.SetupLastError = connection.LastError;
    m_manager.SetupRefusedCleartext = false;
    std::string cause;
    if (status >= 200 && status <= 299) {
        cause = "the server's reply named no transfer";
    } else {
        cause = m_manager.RefusalText(status, reply);
        const std::string location = connection.GetResponseHeader("Location");
        if (status >= 300 && status <= 399 && !location.empty())
            cause += ", sending it to <" + m_manager.ServerWords(location) + ">, which is never followed";
    }
    m_manager.SetupRefusalText = "the server refused the list of the transfer's blocks: " + cause;
    LogStep(m_manager.CLog, kLogError,
            StringFormat("%s (%s); the download does not start", m_manager.SetupRefusalText.c_str(), path));
}

// The reply's values: the manager's own, the plan's, and the transfer description for the dialog.
void DownloadRun::ReadDownloadReply(DownloadPlan& plan) {
    const TransferReplyValues::DownloadReply values = TransferReplyValues::DownloadReply::Read(plan.reply);
    m_manager.Blocks = values.blocks;
    m_manager.EnvironmentName = values.environment;
    plan.transferId = values.transferId;
    m_manager.SetTrackingId(plan.transferId);
    m_manager.StreamAccessUrl = values.accessUrl;
    plan.folder = values.folder;
    plan.callingAE = values.callingAE;
    plan.dicomdirLocation = values.dicomdirLocation;
    const std::string& description = values.description;
    // A count the queues cannot take (also a missing tag) keeps the counts in force.
    if (values.concurrents != 0)
        m_manager.ConcurrentCompressions = m_manager.ConcurrentSends = values.concurrents;
    m_manager.FileReadBufferSize = values.fileBufferSize;
    m_manager.InetReadBufferSize = values.inetBufferSize;
    m_manager.BlockingTimeout = m_manager.TakeBlockingTimeout(kWhere, values.blockingTimeoutText);
    m_manager.CompressionFlag = m_manager.GetCompressionMode(values.compression);
    if (!description.empty()) {
        std::string copy = description;
        platform::COPYDATASTRUCT data;
        data.dwData = 0;
        data.cbData = static_cast<uint32_t>(copy.size() + 1);
        data.lpData = copy.c_str();
        LoggedSendMessage(m_manager.CLog, kWhere, m_manager.StatusWindow2, WM_COPYDATA, 0,
                          reinterpret_cast<platform::LPARAM>(&data));
    }
    LogTo(m_manager.CLog, kLogInfo,
          StringFormat(
              "Env <%s> TID <%s> Block [%d] Jobs [%d/%d] Comp [%d] URL <%s> URL <%s> TS <%s> BT [%d]",
              m_manager.EnvironmentName.c_str(), m_manager.TrackingId.c_str(),
              static_cast<int>(m_manager.BlockSize), m_manager.ConcurrentCompressions,
              m_manager.ConcurrentSends, m_manager.CompressionFlag, m_manager.StreamAccessUrl.c_str(),
              m_manager.TarvoAccessUrl.c_str(), values.transcodeText.c_str(), m_manager.BlockingTimeout));

    plan.dicomdir = values.dicomdir;
    plan.transcode = values.transcode;
    if (m_manager.BlockTranscodingOnDownload)
        plan.transcode = false;
    if (m_manager.ForceDICOMDIR && !StartsWith(plan.transferId, "blk-"))
        plan.dicomdir = true;
}

// Where the result goes: the reply's folder with its markers resolved (a folder the user picks,
// the disc's scratch folder, the holding folder), and the DICOMDIR's folder. False when the run
// ends here: the user cancelled the folder dialog, or the folder is not a safe one.
bool DownloadRun::ChooseDownloadFolder(DownloadPlan& plan, BaseSettings& settings) {
    std::string& folder = plan.folder;
    folder = DownloadPaths::ToLocalSeparators(folder);
    plan.dicomdirFolder = DownloadPaths::ToLocalSeparators(plan.dicomdirLocation);
    if (!folder.empty()) {
        LogTo(m_manager.CLog, kLogDebug, StringFormat("localStorage: <%s>", folder.c_str()));
        if (folder == "%TEMP%")
            folder = StringFormat("%s/%u/", m_manager.ScratchDir.c_str(), TickCount());
        if (folder.size() > 7 && StartsWith(folder, "ASKUSER") && !AskUserForDownloadFolder(folder, settings))
            return false;
        LoggedSendMessage(m_manager.CLog, kWhere, m_manager.StatusWindow2, WM_SYSCOMMAND, SC_MINIMIZE, 0);
        if (folder == "CDROM") {
            plan.cdrom = 1;
            // The study's copy for the disc is patient data: it goes with this run.
            if (!m_manager.DiscCopyFolder.Create()) {
                const std::string text =
                    StringFormat("no private folder for the disc's copy of the study: %s (%s)",
                                 std::strerror(errno), platform::ScratchFolder::Parent().c_str());
                LogStep(m_manager.CLog, kLogError, text);
                m_manager.NotifyServerOfTransferError(text);
                ReportDownloadFailed(text);
                return false;
            }
            folder = m_manager.DiscCopyFolder.Path() + "/";
        }
        if (const size_t marker = folder.find("--Holding--"); marker != std::string::npos) {
            m_manager.HoldingDir = StringFormat("Holding/%u", TickCount());
            folder = folder.substr(0, marker) + m_manager.HoldingDir + folder.substr(marker + 11);
        }
        if (m_manager.OverrideLocalStorageFinish) {
            if (const size_t last = folder.find_last_of('/'); last != std::string::npos)
                folder = folder.substr(0, last + 1) + m_manager.TrackingId + "/";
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
            LogStep(m_manager.CLog, kLogInfo,
                    StringFormat("ForceStudyDownloadMode | Data: %s | DICOMDIR: %s", folder.c_str(),
                                 plan.dicomdirFolder.c_str()));
        }
        LogStep(
            m_manager.CLog, kLogInfo,
            StringFormat("Output Download to: <%s> cdrom [%d]. will use parser", folder.c_str(), plan.cdrom));
    }
    if (!folder.empty() && !DownloadPaths::IsSafeServerFolder(folder)) {
        const std::string text = StringFormat("unsafe local storage folder <%s> refused", folder.c_str());
        LogStep(m_manager.CLog, kLogError, text);
        m_manager.NotifyServerOfTransferError(text);
        ReportDownloadFailed(text);
        return false;
    }
    plan.actionLog = m_manager.ParentCLog ? m_manager.ParentCLog : m_manager.CLog;
    return true;
}

// The folder dialog of an "ASKUSER" folder; false (the dialog and the control told) when the user
// cancels it.
bool DownloadRun::AskUserForDownloadFolder(std::string& folder, BaseSettings& settings) {
    m_manager.CheckProtectedMode();
    m_manager.RestoreStatusWindow2(kWhere);
    const std::string start = settings.GetDownloadDirectory();
    CFolderDialog dialog(0, "Please select the directory you would like to download this study to:",
                         start.c_str(), BIF_RETURNONLYFSDIRS | BIF_NEWDIALOGSTYLE);
    if (dialog.DoModal() == 1) {
        folder = dialog.GetFolderPath();
        settings.SetDownloadDirectory(folder);
        LogStep(m_manager.CLog, kLogDebug, StringFormat("dialog box returned: <%s>", folder.c_str()));
        return true;
    }
    LogStep(m_manager.CLog, kLogInfo, "User has selected CANCEL in the download directory dialog");
    LoggedSendMessage(m_manager.CLog, kWhere, m_manager.StatusWindow, MSGB_DIRECTORY_CANCEL, 0, 0);
    LoggedSendMessage(m_manager.CLog, kWhere, m_manager.StatusWindow2, MSGB_DIRECTORY_CANCEL, 0, 0);
    LoggedSendMessage(m_manager.CLog, kWhere, m_manager.StatusWindow2, WM_SYSCOMMAND, SC_MINIMIZE, 0);
    return false;
}

// The template action that each finished block copies onto the "PostProcessing" queue: unpacking
// into the folder, or storing to the PACS the reply names. The run owns it: a repeated or resumed
// run of this manager lists its own only.
void DownloadRun::AddDownloadTemplateAction(const DownloadPlan& plan) {
    if (!plan.folder.empty()) {
        auto action = std::make_unique<CParseVRKFileAction>(&m_manager);
        action->DetailedLoggingEnabled = m_manager.DetailedLoggingEnabled;
        action->SetOutputDirectory(plan.folder);
        action->CLog = plan.actionLog;
        action->CLogIsLocal = false;
        action->CDROMOutput = plan.cdrom;
        action->DICOMDIR = plan.dicomdir ? 1 : 0;
        action->TranscodeImages = plan.transcode ? 1 : 0;
        action->StudyOutput = plan.studyMode ? 1 : 0;
        action->CancelEventManagementBlock = m_manager.CancelEventManagementBlock;
        action->LogLevel = m_manager.LogLevel;
        action->ProxyHost = m_manager.ProxyHost;
        EventManagementBlock* cancel = m_manager.CancelEventManagementBlock;
        m_state.ReportThrough(*action, &m_manager, [cancel] { return CancelEventSet(cancel, nullptr); });
        m_state.PostProcessWith(std::move(action), *m_manager.PostProcessingCActionEventVector);
    } else if (!plan.callingAE.empty()) {
        std::unique_ptr<CActionEvent> action(
            m_manager.OutputActions ? m_manager.OutputActions->CreateStoreAction(m_manager, plan.reply)
                                    : nullptr);
        if (action) {
            action->DetailedLoggingEnabled = m_manager.DetailedLoggingEnabled;
            action->CLog = plan.actionLog;
            action->CLogIsLocal = false;
            action->CancelEventManagementBlock = m_manager.CancelEventManagementBlock;
            action->LogLevel = m_manager.LogLevel;
            action->ProxyHost = m_manager.ProxyHost;
            m_state.PostProcessWith(std::move(action), *m_manager.PostProcessingCActionEventVector);
        } else {
            LogStep(m_manager.CLog, kLogError, "this program cannot store to a PACS");
            DownloadBlockFailures::Record(&m_manager, "PACS", "no store action in this program");
        }
    } else {
        LogStep(m_manager.CLog, kLogInfo, "no action events posted");
    }
}

// The policy's transfer method, or streaming when RUFT has no parameters to run with. False for a
// method the download does not know.
bool DownloadRun::ChooseDownloadMethod(const std::string& keptMethod, std::string& method) {
    method = m_manager.CZantroTransferPolicy ? m_manager.CZantroTransferPolicy->TransferMethod : keptMethod;
    if (method == kTransferMethodTarvoData || method == kTransferMethodTarvoEverything) {
        if (!m_manager.XferParameters) {
            LogStep(m_manager.CLog, kLogInfo, "XferParameters are NULL, fallback to STREAMING");
            method = kTransferMethodStream;
        } else if (!m_manager.XferParameters->TarvoParameters) {
            LogStep(m_manager.CLog, kLogInfo,
                    "XferParameters.TarvoParameters are NULL, fallback to STREAMING");
            method = kTransferMethodStream;
        } else if (!m_manager.XferParameters->TarvoParameters->TarvoEnabled) {
            LogStep(m_manager.CLog, kLogInfo,
                    "XferParameters.TarvoParameters.TarvoEnabled is false, fallback to STREAMING");
            method = kTransferMethodStream;
        }
    } else if (method != kTransferMethodStream) {
        const std::string text = StringFormat("TransferMethod <%s> not supported", method.c_str());
        LogStep(m_manager.CLog, kLogError, text);
        ReportDownloadFailed(text);
        return false;
    }
    return true;
}

void DownloadRun::SizeDownloadQueues(const std::string& method) {
    const bool stream = method == kTransferMethodStream;
    // Over https as many fetches as the server asks for (a count from the settings is held to the
    // same range); RUFT carries one block at a time.
    const int fetches =
        stream ? std::clamp(m_manager.ConcurrentSends, 1, TransferReplyValues::kMostConcurrents) : 1;
    constexpr int kUnpackers = 3;
    if (m_manager.CompressionCMThreadedJobQ)
        m_manager.CompressionCMThreadedJobQ->SetMaxNoOfExecuter(stream ? m_manager.ConcurrentCompressions : 4,
                                                                kWhere);
    if (m_manager.TransferCMThreadedJobQ)
        m_manager.TransferCMThreadedJobQ->SetMaxNoOfExecuter(fetches, kWhere);
    if (m_manager.PostProcessingCMThreadedJobQ)
        m_manager.PostProcessingCMThreadedJobQ->SetMaxNoOfExecuter(kUnpackers, kWhere);
    // A block for each unpacker and one arriving on each fetch: the fetches go on while the
    // unpackers work, and the scratch folder holds at most that many block files.
    m_state.FetchedBlocks.Open(fetches + kUnpackers);
}

// Resumes the queues and waits until the block jobs have ended, the run was cancelled, or it has
// stopped running for three passes.
void DownloadRun::WaitForDownloadJobs(DownloadLoopState& loop) {
    const char* const where = kWhere;
    loop.running = m_manager.IsRunning;
    loop.active =
        ActiveJobs(m_manager.TransferCMThreadedJobQ) + ActiveJobs(m_manager.CompressionCMThreadedJobQ);
    loop.waiting = WaitingJobs(m_manager.CompressionCMThreadedJobQ) > 0 ||
                   WaitingJobs(m_manager.TransferCMThreadedJobQ) > 0;
    if (m_manager.DetailedLoggingEnabled)
        LogTo(m_manager.CLog, kLogInfo,
              StringFormat(
                  "%s::JobLoop: START IsRunning = <%s> - <%s> // PendingJobs: <%s> // ActiveJobs: <%d>",
                  where, TrueFalse(loop.running), TrueFalse(m_manager.IsRunning), TrueFalse(loop.waiting),
                  loop.active));
    m_manager.LogPassStatistics(StringFormat("%s::JobLoop::AT START OF PROCESSING", where), 0);
    for (CMThreadedJobQ* queue : {m_manager.CompressionCMThreadedJobQ, m_manager.TransferCMThreadedJobQ,
                                  m_manager.PostProcessingCMThreadedJobQ})
        if (queue)
            queue->resume();
    loop.waiting = true;
    loop.pass = 0;
    while (loop.running && (loop.active > 0 || loop.waiting)) {
        ++loop.pass;
        if (m_manager.StopOnCancel(kWhere))
            break;
        loop.active =
            ActiveJobs(m_manager.TransferCMThreadedJobQ) + ActiveJobs(m_manager.CompressionCMThreadedJobQ);
        loop.waiting = WaitingJobs(m_manager.CompressionCMThreadedJobQ) > 0 ||
                       WaitingJobs(m_manager.TransferCMThreadedJobQ) > 0;
        WaitUntilIdle({m_manager.TransferCMThreadedJobQ, m_manager.CompressionCMThreadedJobQ}, 2500,
                      [this] { return CancelEventSet(m_manager.CancelEventManagementBlock, nullptr); });
        if (!m_manager.IsRunning && ++loop.endCount == 3) {
            LogTo(m_manager.CLog, kLogInfo,
                  StringFormat("%s::JobLoop::EndCnt = 3 ! // PendingJobs: <%s> // ActiveJobs: <%d>", where,
                               TrueFalse(loop.waiting), loop.active));
            loop.running = false;
        }
        m_manager.LogPassStatistics(StringFormat("%s::JobLoop::Executing", where), loop.pass);
    }
    if (m_manager.DetailedLoggingEnabled)
        LogTo(m_manager.CLog, kLogInfo,
              StringFormat("%s::JobLoop - END IsRunning = <%s> - <%s> // PendingJobs: <%s> // Active: <%d>",
                           where, TrueFalse(loop.running), TrueFalse(m_manager.IsRunning),
                           TrueFalse(loop.waiting), loop.active));
}

// Waits until the "PostProcessing" queue is empty, telling the dialog how much is left.
void DownloadRun::WaitForPostProcessing(DownloadLoopState& loop) {
    const char* const where = kWhere;
    if (!m_manager.PostProcessingCMThreadedJobQ) {
        LogStep(m_manager.CLog, kLogInfo, "No Post-Processing Queue Provided by Caller");
        return;
    }
    CMThreadedJobQ* queue = m_manager.PostProcessingCMThreadedJobQ;
    if (m_manager.DetailedLoggingEnabled)
        LogTo(
            m_manager.CLog, kLogInfo,
            StringFormat("%s::JobLoop::PostProcessing START IsRunning = <%s> - <%s> // PendingJobs: <%s> // "
                         "Active: <%d>",
                         where, TrueFalse(m_manager.IsRunning), TrueFalse(m_manager.IsRunning),
                         TrueFalse(queue->GetWaitingJobCount() > 0), queue->GetActiveJobCount()));
    loop.running = m_manager.IsRunning;
    loop.active = 1;
    loop.waiting = true;
    loop.pass = 0;
    while (loop.running && (loop.active > 0 || loop.waiting)) {
        ++loop.pass;
        if (m_manager.StopOnCancel(kWhere))
            break;
        loop.active = queue->GetActiveJobCount();
        const int waitingCount = queue->GetWaitingJobCount();
        loop.waiting = waitingCount > 0;
        LoggedSendMessage(m_manager.CLog, where, m_manager.StatusWindow2, MSGB_DOWNLOAD_POSTPROCESSING_START,
                          0, waitingCount + loop.active);
        WaitUntilIdle({queue}, 500,
                      [this] { return CancelEventSet(m_manager.CancelEventManagementBlock, nullptr); });
        if (!m_manager.IsRunning && ++loop.endCount == 3) {
            LogTo(
                m_manager.CLog, kLogInfo,
                StringFormat("%s::JobLoop::PostProcessing EndCnt = 3 ! // PendingJobs: <%s> // Active: <%d>",
                             where, TrueFalse(loop.waiting), loop.active));
            loop.running = false;
        }
        m_manager.LogPassStatistics(StringFormat("%s::JobLoop::PostProcessing", where), loop.pass);
    }
    if (m_manager.DetailedLoggingEnabled)
        LogTo(m_manager.CLog, kLogInfo,
              StringFormat("%s::JobLoop::PostProcessing END IsRunning = <%s> - <%s> // PendingJobs: <%s> // "
                           "Active: <%d>",
                           where, TrueFalse(loop.running), TrueFalse(m_manager.IsRunning),
                           TrueFalse(loop.waiting), loop.active));
}

// Until every fetched block has its verdict: a block that arrived damaged is queued to be fetched
// again when it was unpacked, so the fetches and the unpacking are waited for again while a block
// holds its place.
void DownloadRun::WaitForEveryVerdict(DownloadLoopState& loop) {
    for (;;) {
        WaitForDownloadJobs(loop);
        WaitForPostProcessing(loop);
        const auto decided = [this] {
            return m_state.AllVerdictsIn() || !m_manager.IsRunning ||
                   CancelEventSet(m_manager.CancelEventManagementBlock, nullptr);
        };
        if (decided())
            return;
        // A verdict on its way to the job that acts on it: the queues are looked at again once it
        // was acted on (a fetch queued again) or every place is given back.
        WaitAtMost(500, [this, &decided] {
            return decided() || !IsIdle(m_manager.TransferCMThreadedJobQ) ||
                   !IsIdle(m_manager.PostProcessingCMThreadedJobQ);
        });
    }
}

// The end of an uncancelled run: the disc of a "CDROM" download, or the DICOMDIR.
void DownloadRun::WriteDownloadOutput(DownloadPlan& plan, BaseSettings& settings, DownloadLoopState& loop) {
    if (CancelEventSet(m_manager.CancelEventManagementBlock, m_manager.CLog)) {
        LogStep(m_manager.CLog, kLogInfo, "Post Processing CANCELLED");
    } else if (plan.cdrom == 1 && !m_manager.OutputActions) {
        LogStep(m_manager.CLog, kLogError, "this program cannot write a disc");
        DownloadBlockFailures::Record(&m_manager, "disc", "no disc action in this program");
    } else if (plan.cdrom == 1) {
        BurnDownloadDisc(plan, loop);
    } else if (plan.dicomdir) {
        WriteDownloadDicomDir(plan, settings);
    }
}

// Queues the disc action on the "Transfer" queue and waits for it.
void DownloadRun::BurnDownloadDisc(const DownloadPlan& plan, DownloadLoopState& loop) {
    const char* const where = kWhere;
    LoggedSendMessage(m_manager.CLog, where, m_manager.StatusWindow2, MSGB_CD_BURNER_START,
                      m_manager.JobIndex, 0);
    LogStep(m_manager.CLog, kLogInfo, "Starting CDROM Burning mode");
    CActionEvent* burn = m_manager.OutputActions->CreateDiscAction(m_manager, plan.folder);
    burn->SetStatusWindow(m_manager.StatusWindow);
    burn->SetStatusWindow2(m_manager.StatusWindow2);
    burn->CLog = plan.actionLog;
    burn->CLogIsLocal = false;
    burn->CancelEventManagementBlock = m_manager.CancelEventManagementBlock;
    // Kept after its run so that its outcome can be read.
    burn->AutoDeleteFlag = 0;
    m_manager.TransferCMThreadedJobQ->AddJobAndLog(burn, where);
    m_manager.TransferCMThreadedJobQ->resume();
    m_manager.LogPassStatistics(StringFormat("%s::AddCDRomBurn", where), loop.pass);
    WaitUntilIdle({m_manager.TransferCMThreadedJobQ}, 15000);
    loop.running = m_manager.IsRunning;
    loop.active = 1;
    loop.endCount = 0;
    while (loop.running && (loop.active > 0 || loop.waiting)) {
        loop.active = m_manager.TransferCMThreadedJobQ->GetActiveJobCount();
        loop.waiting = m_manager.TransferCMThreadedJobQ->GetWaitingJobCount() > 0;
        m_manager.CheckForCancelEvent();
        if (!m_manager.IsRunning && ++loop.endCount == 3)
            loop.running = false;
        WaitUntilIdle({m_manager.TransferCMThreadedJobQ}, 2000,
                      [this] { return CancelEventSet(m_manager.CancelEventManagementBlock, nullptr); });
    }
    if (burn->Completed) {
        if (!m_manager.OutputActions->DiscWritten(*burn))
            DownloadBlockFailures::Record(&m_manager, "disc", m_manager.OutputActions->DiscFailure(*burn));
        m_manager.DicomDirSummary = m_manager.OutputActions->DiscDicomDirSummary(*burn);
        delete burn;
    } else {
        // Still running after a cancel: the manager deletes it once its queue has ended.
        m_manager.CTransferJobVector->push_back(burn);
        DownloadBlockFailures::Record(&m_manager, "disc", "the disc was not finished");
    }
}

void DownloadRun::WriteDownloadDicomDir(DownloadPlan& plan, BaseSettings& settings) {
    std::string& folder = plan.dicomdirFolder;
    if (folder.empty() || !DownloadPaths::IsSafeServerFolder(folder) || folder == "/") {
        LogStep(m_manager.CLog, kLogWarn,
                StringFormat("no usable DICOMDIR folder <%s>; the DICOMDIR is not written", folder.c_str()));
        return;
    }
    if (folder.back() != '/')
        folder += "/";
    LogStep(m_manager.CLog, kLogInfo, StringFormat("Writing DICOMDIR => %s", folder.c_str()));
    if (!m_manager.OutputActions) {
        DownloadBlockFailures::Record(&m_manager, "DICOMDIR", "the DICOMDIR was not written");
        return;
    }
    // The cause goes with it, so that a full disk is named as the other steps name it.
    if (const Outcome written = m_manager.OutputActions->WriteDicomDir(
            m_manager, plan.actionLog, folder, kWhere, settings.GetDicomDirInterfaceMode(),
            m_manager.DicomDirSummary);
        !written)
        DownloadBlockFailures::Record(&m_manager, "DICOMDIR",
                                      "the DICOMDIR was not written: " + written.Words());
}

// Cancels the transfer on the server after a cancel or a stop, leaves it open when a part failed,
// and completes it otherwise; the dialog hears which.
void DownloadRun::FinishDownload(const std::string& method, int ms) {
    // No job of the run works on, and every block's report goes before the transfer's end (after a
    // cancel the queued ones are dropped).
    m_state.StopWork();
    const std::vector<std::string> failures = DownloadBlockFailures::Get(&m_manager);
    if (CancelEventSet(m_manager.CancelEventManagementBlock, m_manager.CLog) || !m_manager.IsRunning) {
        const bool cancelled = CancelEventSet(m_manager.CancelEventManagementBlock, m_manager.CLog);
        if (cancelled && StopSignalReceived() != 0) {
            // A stop signal is no cancel of the user's: the transfer stays open on the server, as
            // after a kill, for the next run.
            LogStep(m_manager.CLog, kLogWarn,
                    StringFormat("stopped by <%s>: the transfer stays open for the next run",
                                 GetSignalText(StopSignalReceived()).c_str()));
        } else {
            LogStep(m_manager.CLog, kLogInfo, "Trying to cancel transfer");
            m_manager.CancelTransfer(method);
        }
        LogStep(m_manager.CLog, kLogInfo, StringFormat("CANCELLED - total run time: <%d> ms\n", ms));
        m_manager.ReportTransferEnded(kWhere,
                                      cancelled ? MSGB_TRANSFER_PIPELINE_CANCEL : MSGB_TRANSFER_CANCEL);
    } else if (!failures.empty()) {
        // Something was not delivered: the transfer stays open on the server, which hears of each
        // block; the user reads each cause once, with how much it stopped.
        std::string text =
            StringFormat("%d part(s) of the download failed:", static_cast<int>(failures.size()));
        for (const std::string& failure : failures)
            text += " [" + failure + "]";
        LogStep(m_manager.CLog, kLogError, "NOT completing the transfer - " + text);
        m_manager.NotifyServerOfTransferError(text);
        ReportDownloadFailed(
            DownloadBlockFailures::Summary(&m_manager),
            DownloadBlockFailures::AddressRefused(&m_manager) ? kTransferFailureAddressRefused : 0);
    } else {
        LogStep(m_manager.CLog, kLogDebug, "Trying to complete transfer");
        if (m_manager.CompleteTransfer(true, method)) {
            LogStep(m_manager.CLog, kLogInfo, StringFormat("All Download Jobs Completed! <%d> ms", ms));
            // The blocks kept for a resume are of no use once the transfer is complete.
            RemoveKeptBlockFiles();
            // A DICOMDIR that leaves images out is told with the end: the download itself is whole.
            LoggedSendMessage(m_manager.CLog, kWhere, m_manager.StatusWindow2, MSGB_TRANSFER_DONE,
                              m_manager.JobIndex,
                              m_manager.DicomDirSummary.empty()
                                  ? 0
                                  : reinterpret_cast<platform::LPARAM>(m_manager.DicomDirSummary.c_str()));
        } else {
            // The study is here, but the server still counts the transfer open: not a success. A
            // report the server refused before is named first: it is where the run went wrong.
            std::string text = m_manager.CompletionFailure;
            if (const std::string first = DownloadBlockFailures::FirstRefusedReport(&m_manager);
                !first.empty())
                text = first + ", and then " + m_manager.CompletionFailure;
            LogStep(m_manager.CLog, kLogError, "NOT completed - " + text);
            // Whether a completion the server refused after a lost answer was taken cannot be
            // learned: the window says where to look instead of offering a run that ends the same.
            ReportDownloadFailed(text, m_manager.CompletionFailureKind());
        }
    }
}
