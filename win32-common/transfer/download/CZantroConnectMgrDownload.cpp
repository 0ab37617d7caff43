// The download run of the transfer manager: asks the server for the transfer's blocks, chooses
// where the result goes, queues the block jobs, waits for them and their post-processing, writes
// the DICOMDIR or burns the disc, and completes or cancels the transfer on the server.
#include <chrono>
#include <cstdlib>
#include <memory>

#include "DovrelBase/cpp/BaseSettings.h"
#include "DovrelBase/cpp/CFolderDialog.h"
#include "DovrelBase/cpp/Log.h"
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
#include "transfer/download/DownloadOutputActions.h"
#include "transfer/download/DownloadPaths.h"
#include "transfer/download/DownloadSplitFiles.h"
#include "transfer/http/CZantroConnect.h"
#include "transfer/jobs/CMThreadedJobQ.h"
#include "transfer/manager/CZantroConnectMgr.h"
#include "transfer/policy/CZantroTransferPolicy.h"
#include "transfer/policy/XferParameters.h"

namespace {

// Log lines, window messages and the cancel checks of this run all carry this one name.
const char* const kWhere = "CZantroConnectMgr::StartDownload";

const char* TrueFalse(bool value) {
    return value ? "true" : "false";
}

// rfind limited to position 0 tests only the start of the text and doesn't search the rest. A text
// shorter than the prefix doesn't match.
bool StartsWith(const std::string& text, const char* prefix) {
    return text.rfind(prefix, 0) == 0;
}

void Sleep(int milliseconds) {
    platform::GetClock().Sleep(std::chrono::milliseconds(milliseconds));
}

// Cut to 32 bits, so it wraps after about 49 days. It only serves as a number in folder names, not
// to measure time.
uint32_t TickCount() {
    return static_cast<uint32_t>(platform::GetClock().MonotonicMs());
}

// A queue that is not there counts as empty, so the loops below can end without it.
int WaitingJobs(CMThreadedJobQ* queue) {
    return queue ? queue->GetWaitingJobCount() : 0;
}

int ActiveJobs(CMThreadedJobQ* queue) {
    return queue ? queue->GetActiveJobCount() : 0;
}

// Without an event block there is nothing to cancel by, which counts as not cancelled.
bool CancelEventSet(EventManagementBlock* block, ::CLog* log) {
    return block && SysEvent::CheckForEvent(block, kWhere, log, false);
}

} // namespace

// Runs the whole download on the calling thread and returns only when it has ended. The return
// value is 0 on every path, so callers learn the outcome from the window messages and not from the
// result. The numbered steps depend on each other: the reply fixes the folder, the folder fixes
// the action, and both must stand before the blocks are queued.
int CZantroConnectMgr::StartDownload(::CZantroTransferPolicy* policy, const std::string& caller) {
    const char* const where = kWhere;
    ::CLog* log = CLog;
    if (!policy) {
        LogTo(log, kLogError,
              StringFormat("%s -> ERROR: Cannot process download with a NULL transfer policy", where));
        // No policy means no transfer method to name, hence the empty string.
        CancelTransfer(std::string());
        LoggedSendMessage(log, where, StatusWindow, MSG_TRANSFER_UPDATE, 999, 0);
        LoggedSendMessage(log, where, StatusWindow2, MSGB_TRANSFER_CANCEL, JobIndex, 0);
        return 0;
    }
    // Both records belong to the manager and may hold entries of an earlier run. A leftover
    // failure would keep this run from completing in step 17.
    DownloadBlockFailures::Clear(this);
    DownloadSplitFiles::Clear(this);

    // 2. Start.
    if (ConcurrentSends == 0)
        ConcurrentSends = 2;
    LogTo(log, kLogInfo,
          StringFormat("%s - Starting Download for Tracking ID <%s> concurrent sends <%d> ", where,
                       TrackingId.c_str(), ConcurrentSends));
    ::StopWatch watch;
    watch.Start();
    // Taken as a copy before the set-up, because the policy read afterwards may be another object.
    // It also serves as the method in step 10 when the manager has no policy.
    const std::string keptMethod = policy->TransferMethod;

    // 3. Set-up again (the set-up may replace the policy the caller passed). Without it there is
    // no transfer to run: the dialog hears of the failed set-up, and nothing is completed.
    ::XferParameters* parameters = SetupTransfer(caller);
    if (!parameters) {
        LogTo(log, kLogError,
              StringFormat("%s - the set-up with the server failed; the download does not start", where));
        LoggedSendMessage(log, where, StatusWindow2, MSGB_TRANSFER_SETUP_ERROR, 0, 0);
        DownloadBlockFailures::Clear(this);
        DownloadSplitFiles::Clear(this);
        return 0;
    }
    ::XferParameters::Delete(XferParameters);
    // The old parameters are given up only after the new ones have arrived; a failed set-up
    // returns above without reaching this point.
    XferParameters = parameters;
    // A method the caller chose wins over the one in the policy after the set-up; an empty one
    // leaves that policy as it is.
    if (!keptMethod.empty() && CZantroTransferPolicy)
        CZantroTransferPolicy->TransferMethod = keptMethod;

    // 4. Ask the server for the blocks.
    std::string reply;
    {
        ::CZantroConnect connection(this);
        // The prefix of the ID decides which call answers: "blk-17" goes to DLTransferBlock, any
        // other ID to DLSeriesAction.
        const char* path = StartsWith(TrackingId, "blk-") ? "/Dovrel/API/Transfer/DLTransferBlock"
                                                          : "/Dovrel/API/Transfer/DLSeriesAction";
        reply = connection.APIGet(where, connection.StreamCZantroAccessManager.get(), path,
                                  "transfercode=" + TrackingId);
    }

    // 5. The reply's values.
    Blocks = GetXmlTagValue(reply, "blocks");
    EnvironmentName = GetXmlTagValue(reply, "environment");
    const std::string transferId = GetXmlTagValue(reply, "transferid");
    // Must come after the request above, which has to go out under the ID the run was started
    // with.
    SetTrackingId(transferId);
    StreamAccessUrl = GetXmlTagValue(reply, "accessurl");
    std::string localStorage = GetXmlTagValue(reply, "localstorage");
    // The folder may come as a tag or, when that is empty, as the attribute "stinfo".
    if (localStorage.empty())
        localStorage = GetXmlAttribute(reply, "stinfo");
    const std::string dicomdirText = GetXmlTagValue(reply, "dicomdir");
    const std::string transcodeText = GetXmlTagValue(reply, "transcode");
    const std::string callingAE = GetXmlTagValue(reply, "callingae");
    const std::string dicomdirLocation = GetXmlTagValue(reply, "dicomdirloc");
    const std::string description = GetXmlTagValue(reply, "downloaddesc");
    const int concurrents = std::atoi(GetXmlTagValue(reply, "concurrents").c_str());
    // A value the queues cannot take (0 or negative, also a missing tag) keeps the values in force.
    if (concurrents != -1 && concurrents <= 10 && concurrents >= 1)
        ConcurrentCompressions = ConcurrentSends = concurrents;
    FileReadBufferSize = static_cast<int>(std::atol(GetXmlTagValue(reply, "filebuffersize").c_str()));
    // atol gives 0 for a missing or non-numeric tag, so 0 stands for "not given" and takes the
    // default. The same holds for the next buffer, whose default is 65535 bytes.
    if (FileReadBufferSize == 0)
        FileReadBufferSize = 1024;
    InetReadBufferSize = static_cast<int>(std::atol(GetXmlTagValue(reply, "inetbuffersize").c_str()));
    if (InetReadBufferSize == 0)
        InetReadBufferSize = 0xffff;
    // Set anew in each run, so that a value from an earlier reply does not stay when this reply
    // has no such tag.
    BlockingTimeout = 60;
    if (const std::string timeout = GetXmlTagValue(reply, "blockingTimeout"); !timeout.empty())
        BlockingTimeout = static_cast<int>(std::atol(timeout.c_str()));
    CompressionFlag = GetCompressionMode(GetXmlTagValue(reply, "compression"));
    if (!description.empty()) {
        std::string copy = description;
        platform::COPYDATASTRUCT data;
        data.dwData = 0;
        // The terminating null is counted too, so the receiver gets a complete C string: "CT
        // chest" has 8 characters and is sent as 9 bytes.
        data.cbData = static_cast<uint32_t>(copy.size() + 1);
        // The data points into `copy`, which must therefore live until the message has been sent.
        data.lpData = copy.c_str();
        LoggedSendMessage(log, where, StatusWindow2, WM_COPYDATA, 0,
                          reinterpret_cast<platform::LPARAM>(&data));
    }
    LogTo(
        log, kLogInfo,
        StringFormat("Env <%s> TID <%s> Block [%d] Jobs [%d/%d] Comp [%d] URL <%s> URL <%s> TS <%s> BT [%d]",
                     EnvironmentName.c_str(), TrackingId.c_str(), static_cast<int>(BlockSize),
                     ConcurrentCompressions, ConcurrentSends, CompressionFlag, StreamAccessUrl.c_str(),
                     TarvoAccessUrl.c_str(), transcodeText.c_str(), BlockingTimeout));

    // 6. Flags.
    bool dicomdir = dicomdirText == "true";
    bool transcode = transcodeText == "true";
    // This setting overrules the reply, even when the server asked for transcoding.
    if (BlockTranscodingOnDownload)
        transcode = false;
    // The setting can add a DICOMDIR the server did not ask for, but not to a transfer of single
    // blocks. The test looks at the ID in the reply, not at the one sent.
    if (ForceDICOMDIR && !StartsWith(transferId, "blk-"))
        dicomdir = true;
    int cdrom = 0;
    BaseSettings settings(log);
    const bool studyMode = settings.GetForceStudyDownloadMode();

    // 7. Where the result goes.
    std::string folder = DownloadPaths::ToLocalSeparators(localStorage);
    // Separators are converted before anything is compared or cut, as the steps below look only
    // for '/'.
    std::string dicomdirFolder = DownloadPaths::ToLocalSeparators(dicomdirLocation);
    // The rewrites in this block build on each other, so their order matters: placeholders first,
    // then the last folder name, then the DICOMDIR folder, and study mode at the end. An empty
    // folder skips them all and leaves step 8 to look for a store action.
    if (!folder.empty()) {
        LogTo(log, kLogDebug, StringFormat("localStorage: <%s>", folder.c_str()));
        // With the scratch directory "/scratch" and a tick count of 12345 this gives
        // "/scratch/12345/". The tick count keeps runs started at different times apart.
        if (folder == "%TEMP%")
            folder = StringFormat("%s/%u/", ScratchDir.c_str(), TickCount());
        // The folder chosen in the dialog replaces the whole value, including whatever followed
        // "ASKUSER".
        if (folder.size() > 7 && StartsWith(folder, "ASKUSER")) {
            CheckProtectedMode();
            // The window is restored for the dialog and minimized again afterwards, on cancel as
            // well as on a choice.
            RestoreStatusWindow2(where);
            const std::string start = settings.GetDownloadDirectory();
            CFolderDialog dialog(0, "Please select the directory you would like to download this study to:",
                                 start.c_str(), BIF_RETURNONLYFSDIRS | BIF_NEWDIALOGSTYLE);
            if (dialog.DoModal() == 1) {
                folder = dialog.GetFolderPath();
                // Stored so that the next dialog opens where this one ended.
                settings.SetDownloadDirectory(folder);
                LogTo(log, kLogDebug, StringFormat("%s - dialog box returned: <%s>", where, folder.c_str()));
            } else {
                // No block has been queued yet, so the run can end here without waiting for any
                // queue.
                LogTo(log, kLogInfo,
                      StringFormat("%s - User has selected CANCEL in the download directory dialog", where));
                LoggedSendMessage(log, where, StatusWindow, MSGB_DIRECTORY_CANCEL, 0, 0);
                LoggedSendMessage(log, where, StatusWindow2, MSGB_DIRECTORY_CANCEL, 0, 0);
                LoggedSendMessage(log, where, StatusWindow2, WM_SYSCOMMAND, SC_MINIMIZE, 0);
                return 0;
            }
        }
        LoggedSendMessage(log, where, StatusWindow2, WM_SYSCOMMAND, SC_MINIMIZE, 0);
        if (folder == "CDROM") {
            // The files for a disc are first gathered in a scratch folder of their own; step 16
            // hands that folder to the disc action.
            cdrom = 1;
            folder = StringFormat("%s/%u/", ScratchDir.c_str(), TickCount());
        }
        // The marker is 11 characters long, hence the skip by 11. At tick count 500,
        // "/data/--Holding--/in" becomes "/data/Holding/500/in", and HoldingDir keeps the middle
        // part "Holding/500".
        if (const size_t marker = folder.find("--Holding--"); marker != std::string::npos) {
            HoldingDir = StringFormat("Holding/%u", TickCount());
            folder = folder.substr(0, marker) + HoldingDir + folder.substr(marker + 11);
        }
        // The last name in the path gives way to the tracking ID. With the ID T7, "/data/in/old"
        // and "/data/in/" both become "/data/in/T7/". A folder without any '/' stays as it is.
        if (OverrideLocalStorageFinish) {
            if (const size_t last = folder.find_last_of('/'); last != std::string::npos)
                folder = folder.substr(0, last + 1) + TrackingId + "/";
        }
        // Four cases: no location means the data folder, "FULL/D:/x" means "D:/x" by itself,
        // "ASKUSER/x" is appended to the data folder, so "/data/in" gives "/data/in/x", and any
        // other text is used as it came.
        if (dicomdirLocation.empty())
            dicomdirFolder = folder;
        else if (StartsWith(dicomdirFolder, "FULL/"))
            dicomdirFolder = dicomdirFolder.substr(5);
        else if (StartsWith(dicomdirFolder, "ASKUSER"))
            dicomdirFolder = folder + dicomdirFolder.substr(7);
        // Study mode overrides the choices above: the DICOMDIR is always written, next to the
        // data. The path is cut at its last '/', so "/data/in/T7" becomes "/data/in", while
        // "/data/in/T7/" only loses its final slash. A path without '/' becomes empty, and step 8
        // then creates no folder action.
        if (studyMode) {
            dicomdir = true;
            const size_t last = folder.find_last_of('/');
            folder = last == std::string::npos ? std::string() : folder.substr(0, last);
            dicomdirFolder = folder;
            LogTo(log, kLogInfo,
                  StringFormat("%s - ForceStudyDownloadMode | Data: %s | DICOMDIR: %s", where, folder.c_str(),
                               dicomdirFolder.c_str()));
        }
        LogTo(log, kLogInfo,
              StringFormat("%s - Output Download to: <%s> cdrom [%d]. will use parser", where, folder.c_str(),
                           cdrom));
    }
    // Placed after all the rewriting, so that it judges the path the action will get, whether it
    // came from the server, the dialog or the scratch directory. Do not change `folder` below this
    // check.
    if (!folder.empty() && !DownloadPaths::IsSafeServerFolder(folder)) {
        // The same words go to the log and to the server, so the two can be matched.
        const std::string text = StringFormat("unsafe local storage folder <%s> refused", folder.c_str());
        LogTo(log, kLogError, StringFormat("%s - %s", where, text.c_str()));
        NotifyServerOfTransferError(text);
        LoggedSendMessage(log, where, StatusWindow, MSG_TRANSFER_UPDATE, 999, 0);
        LoggedSendMessage(log, where, StatusWindow2, MSGB_TRANSFER_CANCEL, JobIndex, 0);
        return 0;
    }
    ::CLog* actionLog = ParentCLog ? ParentCLog : CLog;

    // 8. The template action.
    if (!folder.empty()) {
        // All fields are set before the action enters the vector, so nothing can find it there
        // half filled. This function does not delete it.
        auto* action = new CParseVRKFileAction(this);
        action->DetailedLoggingEnabled = DetailedLoggingEnabled;
        action->SetOutputDirectory(folder);
        action->CLog = actionLog;
        // The log comes from the manager or its parent and is only lent to the action.
        action->CLogIsLocal = false;
        action->CDROMOutput = cdrom;
        action->DICOMDIR = dicomdir ? 1 : 0;
        action->TranscodeImages = transcode ? 1 : 0;
        action->StudyOutput = studyMode ? 1 : 0;
        action->CancelEventManagementBlock = CancelEventManagementBlock;
        action->LogLevel = LogLevel;
        action->ProxyHost = ProxyHost;
        PostProcessingCActionEventVector->push_back(action);
    } else if (!callingAE.empty()) {
        // Reached only without a folder: when the reply names both a folder and a calling AE, the
        // folder wins. A program without OutputActions gets no action here and takes the error
        // branch below.
        CActionEvent* action = OutputActions ? OutputActions->CreateStoreAction(*this, reply) : nullptr;
        if (action) {
            action->DetailedLoggingEnabled = DetailedLoggingEnabled;
            action->CLog = actionLog;
            action->CLogIsLocal = false;
            action->CancelEventManagementBlock = CancelEventManagementBlock;
            action->LogLevel = LogLevel;
            action->ProxyHost = ProxyHost;
            PostProcessingCActionEventVector->push_back(action);
        } else {
            LogTo(log, kLogError, StringFormat("%s - this program cannot store to a PACS", where));
            // Recording does not stop the run. The blocks are still queued and fetched, but step
            // 17 finds the entry and does not complete the transfer.
            DownloadBlockFailures::Record(this, "PACS", "no store action in this program");
        }
    } else {
        LogTo(log, kLogInfo, StringFormat("%s - no action events posted", where));
    }

    // 9.
    LocalStorage = folder;

    // 10. Transfer method.
    std::string method = CZantroTransferPolicy ? CZantroTransferPolicy->TransferMethod : keptMethod;
    // Both of these methods need parameters that exist and are enabled. The checks go from the
    // outer pointer inwards, since each one reads through the pointer tested before it, and every
    // miss falls back to streaming.
    if (method == kTransferMethodTarvoData || method == kTransferMethodTarvoEverything) {
        if (!XferParameters) {
            LogTo(log, kLogInfo, StringFormat("%s - XferParameters are NULL, fallback to STREAMING", where));
            method = kTransferMethodStream;
        } else if (!XferParameters->TarvoParameters) {
            LogTo(log, kLogInfo,
                  StringFormat("%s - XferParameters.TarvoParameters are NULL, fallback to STREAMING", where));
            method = kTransferMethodStream;
        } else if (!XferParameters->TarvoParameters->TarvoEnabled) {
            LogTo(log, kLogInfo,
                  StringFormat(
                      "%s - XferParameters.TarvoParameters.TarvoEnabled is false, fallback to STREAMING",
                      where));
            method = kTransferMethodStream;
        }
    } else if (method != kTransferMethodStream) {
        // Ends here for any other method, an empty one included, before a block is queued.
        LogTo(log, kLogError, StringFormat("%s - TransferMethod <%s> not supported", where, method.c_str()));
        return 0;
    }

    // 11. Queue sizes.
    const bool stream = method == kTransferMethodStream;
    // `stream` is computed after the fallback, so the sizes suit the method really used. With 3
    // concurrents, streaming gets 3 compression, 3 transfer and 1 post-processing executers; the
    // other methods get 4, 1 and 3.
    if (CompressionCMThreadedJobQ)
        CompressionCMThreadedJobQ->SetMaxNoOfExecuter(stream ? ConcurrentCompressions : 4, where);
    if (TransferCMThreadedJobQ)
        TransferCMThreadedJobQ->SetMaxNoOfExecuter(stream ? ConcurrentSends : 1, where);
    if (PostProcessingCMThreadedJobQ)
        PostProcessingCMThreadedJobQ->SetMaxNoOfExecuter(stream ? 1 : 3, where);

    // 12. Queue the blocks.
    const int totalKb = StartDownloadJobForEachBlock(method, folder);
    // The total returned from queuing the blocks gives both windows the size of the work ahead.
    LoggedSendMessage(log, where, StatusWindow, MSG_TRANSFER_PREP, 999, totalKb);
    LoggedSendMessage(log, where, StatusWindow2, MSGB_TRANSFER_START, JobIndex, totalKb);
    Sleep(5000);
    CheckForCancelEvent();

    // 13. Transfer loop.
    bool running = IsRunning;
    // Counts the passes that found IsRunning false. The post-processing loop goes on with the same
    // count, and the disc loop starts again from 0.
    int endCount = 0;
    int active = ActiveJobs(TransferCMThreadedJobQ) + ActiveJobs(CompressionCMThreadedJobQ);
    bool waiting = WaitingJobs(CompressionCMThreadedJobQ) > 0 || WaitingJobs(TransferCMThreadedJobQ) > 0;
    if (DetailedLoggingEnabled)
        LogTo(log, kLogInfo,
              StringFormat(
                  "%s::JobLoop: START IsRunning = <%s> - <%s> // PendingJobs: <%s> // ActiveJobs: <%d>",
                  where, TrueFalse(running), TrueFalse(IsRunning), TrueFalse(waiting), active));
    LogPassStatistics(StringFormat("%s::JobLoop::AT START OF PROCESSING", where), 0);
    // Resumed only now, when the blocks are queued and the sizes are set.
    for (CMThreadedJobQ* queue :
         {CompressionCMThreadedJobQ, TransferCMThreadedJobQ, PostProcessingCMThreadedJobQ})
        if (queue)
            queue->resume();
    // The counts above were taken before the queues were resumed, so the first pass is forced and
    // does not rely on them.
    waiting = true;
    int pass = 0;
    while (running && (active > 0 || waiting)) {
        ++pass;
        // The break leaves only this loop. Step 17 checks the event again and cancels the transfer
        // on the server.
        if (CheckForCancelEvent()) {
            LoggedSendMessage(log, where, StatusWindow, MSG_TRANSFER_UPDATE, 999, 0);
            LoggedSendMessage(log, where, StatusWindow2, MSGB_TRANSFER_PIPELINE_CANCEL, JobIndex, 0);
            break;
        }
        active = ActiveJobs(TransferCMThreadedJobQ) + ActiveJobs(CompressionCMThreadedJobQ);
        waiting = WaitingJobs(CompressionCMThreadedJobQ) > 0 || WaitingJobs(TransferCMThreadedJobQ) > 0;
        Sleep(2500);
        // The count rises only while IsRunning is false. The third such pass ends the loop, about
        // five seconds after the first, which gives running jobs a little time to finish.
        if (!IsRunning && ++endCount == 3) {
            LogTo(log, kLogInfo,
                  StringFormat("%s::JobLoop::EndCnt = 3 ! // PendingJobs: <%s> // ActiveJobs: <%d>", where,
                               TrueFalse(waiting), active));
            running = false;
        }
        LogPassStatistics(StringFormat("%s::JobLoop::Executing", where), pass);
    }
    if (DetailedLoggingEnabled)
        LogTo(log, kLogInfo,
              StringFormat("%s::JobLoop - END IsRunning = <%s> - <%s> // PendingJobs: <%s> // Active: <%d>",
                           where, TrueFalse(running), TrueFalse(IsRunning), TrueFalse(waiting), active));

    // 14. Post-processing loop.
    if (!PostProcessingCMThreadedJobQ) {
        LogTo(log, kLogInfo, StringFormat("%s - No Post-Processing Queue Provided by Caller", where));
    } else {
        CMThreadedJobQ* queue = PostProcessingCMThreadedJobQ;
        if (DetailedLoggingEnabled)
            LogTo(log, kLogInfo,
                  StringFormat(
                      "%s::JobLoop::PostProcessing START IsRunning = <%s> - <%s> // PendingJobs: <%s> // "
                      "Active: <%d>",
                      where, TrueFalse(IsRunning), TrueFalse(IsRunning),
                      TrueFalse(queue->GetWaitingJobCount() > 0), queue->GetActiveJobCount()));
        // Read afresh, because the transfer loop may have cleared `running`. If the run has
        // stopped in the meantime, the loop below is not entered at all.
        running = IsRunning;
        active = 1;
        waiting = true;
        pass = 0;
        while (running && (active > 0 || waiting)) {
            ++pass;
            if (CheckForCancelEvent()) {
                LoggedSendMessage(log, where, StatusWindow, MSG_TRANSFER_UPDATE, 999, 0);
                LoggedSendMessage(log, where, StatusWindow2, MSGB_TRANSFER_PIPELINE_CANCEL, JobIndex, 0);
                break;
            }
            active = queue->GetActiveJobCount();
            const int waitingCount = queue->GetWaitingJobCount();
            waiting = waitingCount > 0;
            // Sent on every pass, so the window can show how much is left: 3 waiting and 2 active
            // jobs are sent as 5.
            LoggedSendMessage(log, where, StatusWindow2, MSGB_DOWNLOAD_POSTPROCESSING_START, 0,
                              waitingCount + active);
            Sleep(500);
            if (!IsRunning && ++endCount == 3) {
                LogTo(log, kLogInfo,
                      StringFormat(
                          "%s::JobLoop::PostProcessing EndCnt = 3 ! // PendingJobs: <%s> // Active: <%d>",
                          where, TrueFalse(waiting), active));
                running = false;
            }
            LogPassStatistics(StringFormat("%s::JobLoop::PostProcessing", where), pass);
        }
        if (DetailedLoggingEnabled)
            LogTo(log, kLogInfo,
                  StringFormat(
                      "%s::JobLoop::PostProcessing END IsRunning = <%s> - <%s> // PendingJobs: <%s> // "
                      "Active: <%d>",
                      where, TrueFalse(running), TrueFalse(IsRunning), TrueFalse(waiting), active));
    }

    // 15.
    LogPassStatistics(StringFormat("%s::JobLoop::AT END OF LOOP PROCESSING", where), 0);

    // 16. Disc or DICOMDIR.
    if (CancelEventSet(CancelEventManagementBlock, log)) {
        // A cancel skips both the disc and the DICOMDIR; the server is told in step 17.
        LogTo(log, kLogInfo, StringFormat("%s - Post Processing CANCELLED", where));
    } else if (cdrom == 1 && !OutputActions) {
        LogTo(log, kLogError, StringFormat("%s - this program cannot write a disc", where));
        // The files were fetched, but the disc that was asked for cannot be made, so the transfer
        // must not count as complete.
        DownloadBlockFailures::Record(this, "disc", "no disc action in this program");
    } else if (cdrom == 1) {
        LoggedSendMessage(log, where, StatusWindow2, MSGB_CD_BURNER_START, JobIndex, 0);
        LogTo(log, kLogInfo, StringFormat("%s - Starting CDROM Burning mode", where));
        // Gets the scratch folder chosen for "CDROM" in step 7.
        CActionEvent* burn = OutputActions->CreateDiscAction(*this, folder);
        burn->SetStatusWindow(StatusWindow);
        burn->SetStatusWindow2(StatusWindow2);
        burn->CLog = actionLog;
        burn->CLogIsLocal = false;
        burn->CancelEventManagementBlock = CancelEventManagementBlock;
        // Kept after its run so that its outcome can be read.
        burn->AutoDeleteFlag = 0;
        TransferCMThreadedJobQ->AddJobAndLog(burn, where);
        TransferCMThreadedJobQ->resume();
        LogPassStatistics(StringFormat("%s::AddCDRomBurn", where), pass);
        // Gives the queue time to take up the action before its jobs are counted for the first
        // time.
        Sleep(15000);
        running = IsRunning;
        active = 1;
        // Starts from 0 because the earlier loops may have counted already; a count past 3 would
        // never equal 3 again, and the loop could not end that way.
        endCount = 0;
        // A cancel does not break out here. The loop ends when the queue has nothing left or when
        // IsRunning was false in three passes, so the disc action has about four more seconds to
        // stop.
        while (running && (active > 0 || waiting)) {
            active = TransferCMThreadedJobQ->GetActiveJobCount();
            waiting = TransferCMThreadedJobQ->GetWaitingJobCount() > 0;
            CheckForCancelEvent();
            if (!IsRunning && ++endCount == 3)
                running = false;
            Sleep(2000);
        }
        // Completion decides who owns the action. A completed one is asked for its outcome and
        // then deleted here, in that order; deleting one that has not completed could free it
        // while its thread still uses it.
        if (burn->Completed) {
            if (!OutputActions->DiscWritten(*burn))
                DownloadBlockFailures::Record(this, "disc", "the disc was not written completely");
            delete burn;
        } else {
            // Still running after a cancel: the manager deletes it once its queue has ended.
            CTransferJobVector->push_back(burn);
            DownloadBlockFailures::Record(this, "disc", "the disc was not finished");
        }
    } else if (dicomdir) {
        // Checked separately from the data folder, because the location in the reply can lead
        // elsewhere. An unusable folder is only logged and not recorded as a failure, so the
        // transfer can still complete without a DICOMDIR.
        if (dicomdirFolder.empty() || !DownloadPaths::IsSafeServerFolder(dicomdirFolder) ||
            dicomdirFolder == "/") {
            LogTo(log, kLogWarn,
                  StringFormat("%s - no usable DICOMDIR folder <%s>; the DICOMDIR is not written", where,
                               dicomdirFolder.c_str()));
        } else {
            // back() needs a non-empty string, which the test above ensures.
            if (dicomdirFolder.back() != '/')
                dicomdirFolder += "/";
            LogTo(log, kLogInfo, StringFormat("%s - Writing DICOMDIR => %s", where, dicomdirFolder.c_str()));
            // A program without OutputActions cannot write the file, and that counts as a failure
            // just like a failed write.
            if (!OutputActions || !OutputActions->WriteDicomDir(*this, actionLog, dicomdirFolder, where,
                                                                settings.GetDicomDirInterfaceMode()))
                DownloadBlockFailures::Record(this, "DICOMDIR", "the DICOMDIR was not written");
        }
    }

    // 17. The end.
    const int ms = static_cast<int>(watch.GetElapsedMilliseconds());
    // Read after the disc and DICOMDIR steps, so that their failures are included, and before the
    // Clear below empties the record.
    const std::vector<std::string> failures = DownloadBlockFailures::Get(this);
    // The order of the three outcomes matters: a cancelled run that also has failures is
    // cancelled, not reported as failed, and only a run with neither is completed.
    if (CancelEventSet(CancelEventManagementBlock, log) || !IsRunning) {
        // Tells a set cancel event from a run that stopped for another reason; the window gets a
        // different message for each.
        const bool cancelled = CancelEventSet(CancelEventManagementBlock, log);
        LogTo(log, kLogInfo, StringFormat("%s - Trying to cancel transfer", where));
        // Passes the method after any fallback, not the one first asked for.
        CancelTransfer(method);
        LogTo(log, kLogInfo, StringFormat("%s - CANCELLED - total run time: <%d> ms\n", where, ms));
        LoggedSendMessage(log, where, StatusWindow, MSG_TRANSFER_UPDATE, 999, 0);
        LoggedSendMessage(log, where, StatusWindow2,
                          cancelled ? MSGB_TRANSFER_PIPELINE_CANCEL : MSGB_TRANSFER_CANCEL, JobIndex, 0);
    } else if (!failures.empty()) {
        // Something was not delivered: the transfer stays open on the server, which hears why.
        std::string text =
            StringFormat("%d part(s) of the download failed:", static_cast<int>(failures.size()));
        // Two failures give, for example, "2 part(s) of the download failed: [B2: timeout] [disc:
        // the disc was not finished]".
        for (const std::string& failure : failures)
            text += " [" + failure + "]";
        LogTo(log, kLogError, StringFormat("%s - NOT completing the transfer - %s", where, text.c_str()));
        NotifyServerOfTransferError(text);
        LoggedSendMessage(log, where, StatusWindow, MSG_TRANSFER_UPDATE, 999, 0);
        LoggedSendMessage(log, where, StatusWindow2, MSGB_TRANSFER_CANCEL, JobIndex, 0);
    } else {
        LogTo(log, kLogDebug, StringFormat("%s - Trying to complete transfer", where));
        // The only place that completes the transfer on the server.
        CompleteTransfer(true, method);
        LogTo(log, kLogInfo, StringFormat("%s - All Download Jobs Completed! <%d> ms", where, ms));
        LoggedSendMessage(log, where, StatusWindow2, MSGB_TRANSFER_DONE, JobIndex, 0);
    }
    // Leaves nothing behind for the manager's next use. The early returns of steps 7 and 10 skip
    // this and rely on the clearing at the next start.
    DownloadBlockFailures::Clear(this);
    DownloadSplitFiles::Clear(this);
    return 0;
}
