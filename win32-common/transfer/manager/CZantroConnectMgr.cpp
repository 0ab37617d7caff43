// The transfer manager object: construction and destruction, settings, the cancel and pause
// checks, queue statistics and the dump.
#include "transfer/manager/CZantroConnectMgr.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <filesystem>
#include <vector>

#include "DovrelBase/cpp/DumpLayout.h"
#include "DovrelBase/cpp/Log.h"
#include "DovrelBase/cpp/StringFormat.h"
#include "DovrelBase/cpp/SysEvent.h"
#include "DovrelBase/cpp/SysUtil.h"
#include "DovrelBase/cpp/WindowMessages.h"
#include "platform/core/Clock.h"
#include "platform/core/SystemPaths.h"
#include "platform/core/Win32Error.h"
#include "transfer/blocks/DicomTagModifications.h"
#include "transfer/download/DownloadPaths.h"
#include "transfer/http/DeliveredFileRemoval.h"
#include "transfer/http/SecretMask.h"
#include "transfer/jobs/CActionEvent.h"
#include "transfer/jobs/CJob.h"
#include "transfer/jobs/CMThreadedJobQ.h"
#include "transfer/manager/DownloadRun.h"
#include "transfer/manager/UploadRun.h"
#include "transfer/manager/UploadScratchNames.h"
#include "transfer/policy/CZantroTransferPolicy.h"
#include "transfer/policy/XferParameters.h"

namespace {

// Deletes the jobs from last to first, then the vector itself. The pointer is taken by reference
// so that the caller's field ends up null, and a second call on the same field does nothing.
template <typename Job> void DeleteJobs(std::vector<Job*>*& jobs) {
    if (!jobs)
        return;
    for (auto it = jobs->rbegin(); it != jobs->rend(); ++it)
        delete *it;
    delete jobs;
    jobs = nullptr;
}

} // namespace

// Makes a download run and an upload run at once, so that the methods that forward to them, and
// Dump, have an object to work on before the first StartDownload or TransferFiles. The
// "PostProcessing" queue is not made here, which is why code that goes through the three queues
// allows for a null one.
CZantroConnectMgr::CZantroConnectMgr(const std::string& logLevel) {
    LogLevel = logLevel;
    LogLevel = "INFO";
    ScratchDir = SysUtil::GetTempPath();
    CompressionCMThreadedJobQ = new CMThreadedJobQ("Compression");
    TransferCMThreadedJobQ = new CMThreadedJobQ("Transfer");
    CLog = GetLogger();
    CLogIsLocal = true;
    CTransferJobVector = new std::vector<CJob*>();
    CServerDownloadJobVector = new std::vector<CJob*>();
    CTarvoDownloadJobVector = new std::vector<CJob*>();
    CTarvoDownloadSetupJobVector = new std::vector<CJob*>();
    PostProcessingCActionEventVector = new std::vector<CActionEvent*>();
    BlockStatusMap = new std::map<std::string, bool>();
    m_downloadRun = std::make_unique<DownloadRun>(*this);
    // The window points into the state of the run made just above, so it has to be shown anew
    // whenever m_downloadRun is replaced, as BeginDownloadRun does.
    FetchedBlocks.Show(&m_downloadRun->State());
    m_uploadRun = std::make_unique<UploadRun>(*this);
    SetTrackingId("");
}

CZantroConnectMgr::~CZantroConnectMgr() {
    // A queue is shut down only after every queue whose jobs feed it: a compression job passes its
    // block to the "Transfer" queue, a finished download block queues work on "PostProcessing".
    // Each shutdown waits for the jobs running on that queue. A running job may still look at every
    // queue (its counts are logged), so none is deleted, nor its pointer cleared, until no job runs.
    // A compression waiting for a place would keep its queue's shutdown waiting: it gives up now.
    ReadyBlocks.Close();
    m_downloadRun->State().FetchedBlocks.Close();
    const std::array<CMThreadedJobQ**, 3> queues{&CompressionCMThreadedJobQ, &TransferCMThreadedJobQ,
                                                 &PostProcessingCMThreadedJobQ};
    for (CMThreadedJobQ** queue : queues)
        if (*queue)
            (*queue)->Shutdown();
    for (CMThreadedJobQ** queue : queues) {
        delete *queue;
        *queue = nullptr;
    }
    // No job is left to reach the download run: it ends (its reporter, its split files).
    FetchedBlocks.Show(nullptr);
    m_downloadRun.reset();
    RemoveScratchFiles();
    // Executer threads read the manager's fields, so the objects those fields own are deleted only
    // now that all three queues are gone.
    delete CZantroTransferPolicy;
    XferParameters::Delete(XferParameters);
    delete TagModifications;
    CZantroTransferPolicy = nullptr;
    XferParameters = nullptr;
    TagModifications = nullptr;
    // The queues held their own pointers to these jobs, so the jobs can go only after the queues.
    // A transfer job counts itself out of OutstandingUploadJobs as it is destroyed, so this also
    // has to happen in the destructor's body, while the counter, its lock and its condition
    // variable still exist.
    DeleteJobs(CTransferJobVector);
    DeleteJobs(CServerDownloadJobVector);
    DeleteJobs(CTarvoDownloadJobVector);
    DeleteJobs(CTarvoDownloadSetupJobVector);
    DeleteJobs(PostProcessingCActionEventVector);
    delete BlockStatusMap;
    BlockStatusMap = nullptr;
    // The upload run closes the block and the tracker it left open.
    m_uploadRun.reset();
    // The logger goes last because earlier steps, RemoveScratchFiles among them, still write to
    // it. With CLogIsLocal false it belongs to someone else, and only the pointer is dropped.
    if (CLogIsLocal)
        ::CLog::Delete(CLog);
    CLog = nullptr;
    // No wait for the jobs here: deleting each queue has waited for its running jobs.
}

// With a policy, BeginDownloadRun has replaced m_downloadRun by the time Run is called, so the new
// run does the work. Without one the existing run gets the call, and its state and the
// FetchedBlocks window stay as they were.
int CZantroConnectMgr::StartDownload(::CZantroTransferPolicy* policy, const std::string& caller) {
    if (policy)
        BeginDownloadRun();
    return m_downloadRun->Run(policy, caller);
}

int64_t CZantroConnectMgr::StartDownloadJobForEachBlock(const std::string& transferMethod,
                                                        const std::string& localStorage,
                                                        const std::set<std::string>* only) {
    return m_downloadRun->StartDownloadJobForEachBlock(transferMethod, localStorage, only);
}

int CZantroConnectMgr::TransferFiles(::CZantroTransferPolicy* policy, const std::string& setupText,
                                     const std::vector<UploadFileItem>& items) {
    // The new run is built before the assignment destroys the old one. A reference taken earlier
    // from CurrentUploadRun is dangling after this line.
    m_uploadRun = std::make_unique<UploadRun>(*this);
    return m_uploadRun->Run(policy, setupText, items);
}

// Works on whichever run m_uploadRun holds, so packing state carries over from call to call until
// TransferFiles puts a new run in place.
void CZantroConnectMgr::AddToBlockFile(const std::string& path, int64_t size, const std::string& meta,
                                       int index, int count) {
    m_uploadRun->AddToBlockFile(path, size, meta, index, count);
}

void CZantroConnectMgr::CreateFileParts(const UploadFileItem& item, int64_t size) {
    m_uploadRun->CreateFileParts(item, size);
}

// At least one sender is assumed, so the bound is never below 3: 0 or 1 senders give 3, and 4
// senders give 12.
int CZantroConnectMgr::GetReadyBlockBound(int senders) {
    return std::max(senders, 1) * kReadyBlocksPerSender;
}

// Widens the bound only when both signs of a starved sender are there: no job waits on the
// "Transfer" queue, and at least one compression waits for a place. If jobs are waiting, the
// sender has work; if no compression waits, more room would change nothing. The limit is
// ConcurrentCompressions, taken as at least 1.
void CZantroConnectMgr::SenderFinishedBlock() {
    if (!TransferCMThreadedJobQ || TransferCMThreadedJobQ->GetWaitingJobCount() > 0 ||
        ReadyBlocks.Waiting() == 0)
        return;
    if (ReadyBlocks.Widen(std::max(ConcurrentCompressions, 1)))
        LogTo(CLog, kLogInfo,
              StringFormat("%s - the sender found no block ready: at most <%d> blocks ahead of it now",
                           "CZantroConnectMgr::SenderFinishedBlock", ReadyBlocks.Bound()));
}

void CZantroConnectMgr::UploadJobEnded() {
    {
        // The count is atomic, yet the lock is still needed. Without it, a thread that has just
        // read a count of 1 and is about to sleep could miss both the change to 0 and the wake-up
        // that follows, and would sleep on with no job left to wake it.
        std::lock_guard guard(m_uploadJobsLock);
        OutstandingUploadJobs.fetch_sub(1);
    }
    // Notified after the lock is released, so that a woken thread does not at once block on it
    // again.
    m_uploadJobEnded.notify_all();
}

// Only to be called while no job of the manager runs, since jobs reach the run's state through the
// manager.
DownloadRun& CZantroConnectMgr::BeginDownloadRun() {
    m_downloadRun->State().End();
    auto run = std::make_unique<DownloadRun>(*this);
    // The window is moved to the new state before the assignment below destroys the old run. In
    // the reverse order a reader of FetchedBlocks could for a moment follow a pointer into a
    // deleted run.
    FetchedBlocks.Show(&run->State());
    m_downloadRun = std::move(run);
    return *m_downloadRun;
}

// The pointer leads into the current download run, so it must not be kept beyond the next
// BeginDownloadRun. It is null once the destructor has let the run go, and callers have to allow
// for that.
DownloadBlockFailures::State* CZantroConnectMgr::BlockFailureState() const {
    return m_downloadRun ? &m_downloadRun->State().Failures : nullptr;
}

DownloadSplitFiles::State* CZantroConnectMgr::SplitFileState() const {
    return m_downloadRun ? &m_downloadRun->State().SplitFiles : nullptr;
}

// Blocks the calling thread with no overall time limit, so it must not be called from a job on one
// of these queues: that job would wait for its own end.
void CZantroConnectMgr::WaitUntilNoJobRuns() {
    static const char* const where = "CZantroConnectMgr::WaitUntilNoJobRuns";
    const std::vector<CMThreadedJobQ*> queues{CompressionCMThreadedJobQ, TransferCMThreadedJobQ,
                                              PostProcessingCMThreadedJobQ};
    const auto added = [&queues] {
        int total = 0;
        for (CMThreadedJobQ* queue : queues)
            total += queue ? queue->TotalJobs.load() : 0;
        return total;
    };
    // The queues are looked at one after another, so a queue already found idle may get a job
    // while the next is examined. The number of jobs added shows this: if it was 12 before the
    // look and is 13 after it, the answer is false although each queue seemed idle in its turn.
    const auto noJobRuns = [&queues, &added] {
        const int before = added();
        for (CMThreadedJobQ* queue : queues)
            if (queue && !queue->IsIdle())
                return false;
        return added() == before;
    };
    // Woken as the last job of the queues ends; the count of jobs added tells a job queued meanwhile.
    const auto waitForJobs = [&queues, &noJobRuns] {
        // Each round lasts about two seconds at most. It then returns false, so that the loop at
        // the end logs the queue counts again and a long wait stays visible in the log.
        const int64_t end = platform::GetClock().MonotonicMs() + 2000;
        for (;;) {
            if (noJobRuns())
                return true;
            // Worked out afresh on each turn, because a wake-up may be followed by a newly queued
            // job; the round then goes on with the time that is left instead of starting another
            // two seconds.
            const int64_t left = end - platform::GetClock().MonotonicMs();
            // When the time is up or the wait fails, one last look decides, so that jobs that
            // ended just then are not reported as still running.
            if (left <= 0 || !CMThreadedJobQ::WaitUntilIdle(queues, std::chrono::milliseconds(left)))
                return noJobRuns();
        }
    };
    if (noJobRuns())
        return;
    LogPassStatistics(StringFormat("%s - waiting for the jobs still running", where), 0);
    while (!waitForJobs())
        LogPassStatistics(StringFormat("%s - waiting for the jobs still running", where), 0);
    LogTo(CLog, kLogInfo, StringFormat("%s - no job of the run is left", where));
}

// Needs ScratchDir, TrackingId and CLog as the run used them, and is called by the destructor
// after the queues are gone, so that no job still has one of these files in use.
void CZantroConnectMgr::RemoveScratchFiles() {
    static const char* const where = "CZantroConnectMgr::RemoveScratchFiles";
    // A delivered block whose removal is still under way is no file left by the run.
    DeliveredFileRemoval::Get().Drain();
    if (TrackingId.empty())
        return; // no names of this transfer to go by
    // Block files of a download: "dl-<token of the tracking id>-<token of the block>-<n>.tmp" (and a
    // copy being made).
    const std::string downloadPrefix = "dl-" + DownloadPaths::NameToken(TrackingId) + "-";
    // An upload's (UploadScratchNames): "<token>.trk", "<token>-block-<n>[-<part>].dat" and the
    // copies made from them ("<token>-....tmp", ".cmp", ".hdr").
    const std::string uploadPrefix = UploadScratchNames::Prefix(TrackingId);
    const std::string tracker = UploadScratchNames::Token(TrackingId) + ".trk";
    // The length is compared first because the subtraction is unsigned: for a name shorter than
    // the ending it would wrap to a huge position, and compare would throw.
    auto endsWith = [](const std::string& name, const std::string& end) {
        return name.size() >= end.size() && name.compare(name.size() - end.size(), end.size(), end) == 0;
    };
    // The copies that a run of an earlier version made under the tracking id's own name and left
    // when it was stopped ("<tracking id>-....tmp", ".cmp", ".hdr"): never kept for a resume, they
    // go with this run's. (Its tracker and blocks were renamed before the run: UploadScratchNames.)
    const std::string oldPrefix =
        platform::IsSafeNameComponent(TrackingId) ? TrackingId + "-" : std::string();
    // An empty oldPrefix has to be ruled out, since every name begins with the empty string and
    // any .tmp, .cmp or .hdr file in the folder would then count as an old copy.
    auto isOldCopy = [&](const std::string& name) {
        return !oldPrefix.empty() && name.rfind(oldPrefix, 0) == 0 &&
               (endsWith(name, ".tmp") || endsWith(name, ".cmp") || endsWith(name, ".hdr"));
    };
    // With the error code given, a scratch folder that cannot be opened yields an empty listing
    // instead of an exception, and nothing is removed.
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(ScratchDir, error)) {
        const std::string name = entry.path().filename().string();
        bool remove = false;
        // A name is judged by the first branch that fits it. Download files come first and do not
        // depend on m_uploadScratch. Under Untouched no later branch applies, so files with an
        // upload's names stay.
        if (name.rfind(downloadPrefix, 0) == 0) {
            remove = endsWith(name, ".tmp") || endsWith(name, ".tmp.part");
        } else if (m_uploadScratch != UploadScratch::Untouched && isOldCopy(name)) {
            remove = true;
        } else if (m_uploadScratch == UploadScratch::RemoveAll) {
            // The tracker is compared by its full name because it lacks the dash of the upload
            // prefix: "<token>.trk" does not begin with "<token>-". For the same reason the two
            // branches below, which go by the prefix alone, leave it in place.
            remove = name == tracker || name.rfind(uploadPrefix, 0) == 0;
        } else if (m_uploadScratch == UploadScratch::KeepTracker) {
            remove = name.rfind(uploadPrefix, 0) == 0;
        } else if (m_uploadScratch == UploadScratch::KeepForResume) {
            // Of the prefixed files only the packed blocks stay: "<token>-block-3.dat" is kept,
            // while "<token>-block-3.tmp" goes.
            remove = name.rfind(uploadPrefix, 0) == 0 &&
                     !(name.rfind(uploadPrefix + "block-", 0) == 0 && endsWith(name, ".dat"));
        }
        std::error_code statusError;
        // If the file's status cannot be read, is_regular_file gives false and the entry is left
        // alone, as a directory with a matching name is.
        if (remove && entry.is_regular_file(statusError))
            SysUtil::DeleteFile(CLog, where, "left by the run", entry.path().string(), false);
    }
}

::CLog* CZantroConnectMgr::GetLogger() {
    // The leading :: is needed: inside the class the plain name finds this method, which takes no
    // argument.
    return ::GetLogger("ZantroConnectMgr");
}

// "/tmp//" becomes "/tmp". A single character is never removed, so the root "/" stays and does not
// turn into an empty path.
void CZantroConnectMgr::SetScratchDir(const std::string& value) {
    std::string dir = value;
    while (dir.size() > 1 && (dir.back() == '\\' || dir.back() == '/'))
        dir.pop_back();
    ScratchDir = dir;
}

void CZantroConnectMgr::SetTrackingId(const std::string& value) {
    // The tracking id is the transfer code: no log of the process shows it from here on, whoever
    // runs the transfer (the agent, the browser control) and wherever the id came from (the
    // transfer file, the server's set-up reply).
    AddLogSecret(value);
    if (DetailedLoggingEnabled && value != TrackingId)
        LogTo(CLog, kLogInfo,
              StringFormat("%s - TrackingId changed from <%s> to <%s>", "CZantroConnectMgr::SetTrackingId",
                           TrackingId.c_str(), value.c_str()));
    TrackingId = value;
}

void CZantroConnectMgr::SetRunning(const std::string& caller) {
    bool expected = true;
    // The exchange succeeds only for the thread that turns true into false. When several threads
    // notice a cancel together, one of them logs the change and the others do nothing.
    if (IsRunning.compare_exchange_strong(expected, false))
        LogTo(CLog, kLogInfo,
              StringFormat("%s - <%s> changing IsRunning from <%s> to <%s>", "CZantroConnectMgr::SetRunning",
                           caller.c_str(), "true", "false"));
}

// Not a plain query: when the event is set it also clears IsRunning. The result follows the event
// and not IsRunning, so later calls still return true while the event stays set. Without a cancel
// event the answer is false.
bool CZantroConnectMgr::CheckForCancelEvent() {
    static const char* const where = "CZantroConnectMgr::CheckForCancelEvent";
    if (!CancelEventManagementBlock)
        return false;
    const bool set = SysEvent::CheckForEvent(CancelEventManagementBlock, where, CLog, false);
    if (set) {
        if (IsRunning) {
            LogTo(CLog, kLogInfo,
                  StringFormat("%s - %s set.  Change IsRunning from <%s> to <false>", where,
                               CancelEventManagementBlock->Describe().c_str(), "true"));
            SetRunning(where);
        } else {
            LogTo(CLog, kLogInfo,
                  StringFormat("%s - %s set.  IsRunning is already <%s>", where,
                               CancelEventManagementBlock->Describe().c_str(), "false"));
        }
    }
    return set;
}

// State follows the pause event only when this is called, so a running transfer has to keep
// calling it for a pause or a resume to show. Without a pause event State is left untouched.
bool CZantroConnectMgr::CheckForPause() {
    static const char* const where = "CZantroConnectMgr::CheckForPause";
    if (!PauseEventManagementBlock)
        return false;
    const bool set = SysEvent::CheckForEvent(PauseEventManagementBlock, where, CLog, true);
    if (set) {
        LogTo(CLog, kLogInfo,
              StringFormat("%s - %s set.  Update state to STATE_ZTK_PAUSED", where,
                           PauseEventManagementBlock->Describe().c_str()));
        State = kStatePaused;
    } else if (State == kStatePaused) {
        // Only a paused state is turned back. An ended (4) or failed (5) run keeps its value when
        // the event is found not set.
        State = kStateTransferring;
    }
    return set;
}

void CZantroConnectMgr::DeclareCancelEvent() {
    if (CancelEventManagementBlock)
        SysEvent::DeclareEvent(CancelEventManagementBlock, CLog, "CZantroConnectMgr::DeclareCancelEvent");
}

void CZantroConnectMgr::StopAfterFailure(const std::string& why) {
    LogTo(CLog, kLogError,
          StringFormat("CZantroConnectMgr::StopAfterFailure - the run stops: %s", why.c_str()));
    // The flag is set before the event, so that a thread that sees the event already finds the
    // reason for it. The other way round, the run could briefly be taken for one cancelled by the
    // user and not for one that failed.
    m_stoppedByFailure = true;
    DeclareCancelEvent();
}

void CZantroConnectMgr::CheckProtectedMode() {
    // The process's integrity level: a privileged process counts as high, any other as medium;
    // nothing here limits where a process of this platform may write.
    LogTo(CLog, kLogInfo, geteuid() == 0 ? "Protected Mode: HIGH" : "Protected Mode: MEDIUM");
    LogTo(CLog, kLogInfo, "Done with protected mode output");
}

void CZantroConnectMgr::RestoreStatusWindow2(const std::string& caller) {
    static const char* const where = "CZantroConnectMgr::RestoreStatusWindow2";
    // The send returns once the window has been restored: nothing to wait for.
    LoggedSendMessage(CLog, where, StatusWindow2, WM_SYSCOMMAND, SC_RESTORE, 0);
    // A zero handle means that there is no such window and logs nothing; a nonzero handle that no
    // longer names a window is logged with the invalid-handle error text.
    if (StatusWindow2 && !platform::IsWindow(StatusWindow2))
        LogTo(CLog, kLogInfo,
              StringFormat("%s - SetForegroundWindow for <%s> failed with error %s", where, caller.c_str(),
                           SysUtil::GetErrorText(platform::kErrorInvalidWindowHandle).c_str()));
}

// Hands the code back unchanged, so that a caller can log and return it in one statement. The log
// shows it as a signed number: 0x80004005 appears as -2147467259.
uint32_t CZantroConnectMgr::LogErrorCode(uint32_t code) {
    LogTo(CLog, kLogError,
          StringFormat("ERROR: Error Code: <%d> - %s", static_cast<int>(code),
                       SysUtil::GetErrorText(code).c_str()));
    return code;
}

// Transfer jobs call this on executer threads, so the list is changed under its lock; the lock is
// released before logging so that other jobs do not wait for the log. A file reported twice is
// listed twice.
void CZantroConnectMgr::ReportBlockFailed(const std::string& file) {
    {
        std::lock_guard guard(m_failedBlocksLock);
        m_failedBlocks.push_back(file);
    }
    LogTo(CLog, kLogError,
          StringFormat("%s - upload of <%s> failed; the file is kept for a later resume",
                       "CZantroConnectMgr::ReportBlockFailed", file.c_str()));
}

std::vector<std::string> CZantroConnectMgr::GetFailedBlocks() {
    // The lock is held until the copy has been made, so the caller gets a list of its own that
    // later failures do not change.
    std::lock_guard guard(m_failedBlocksLock);
    return m_failedBlocks;
}

// Jobs call this while they run, so the counts come from live queues one after another and need
// not add up to one moment. A queue that does not exist is shown with zeros.
void CZantroConnectMgr::LogPassStatistics(const std::string& step, int pass) {
    struct Counts {
        int pending = 0, active = 0, max = 0, total = 0;
    };
    auto counts = [](CMThreadedJobQ* queue) {
        Counts c;
        if (queue) {
            c.pending = queue->GetWaitingJobCount();
            c.active = queue->GetActiveJobCount();
            c.max = queue->MaxNoOfExecuter.load();
            c.total = queue->TotalJobs.load();
        }
        return c;
    };
    const Counts comp = counts(CompressionCMThreadedJobQ);
    const Counts xfer = counts(TransferCMThreadedJobQ);
    const Counts post = counts(PostProcessingCMThreadedJobQ);
    // Pass 0 stands for a call outside a numbered pass and prints as <---->, as wide as a numbered
    // one such as <0007>, which keeps the columns in line.
    const std::string passText = pass == 0 ? std::string("<---->") : StringFormat("<%04d>", pass);
    LogTo(CLog, kLogDebug,
          StringFormat(
              "%-72s - Pass %s (pnd,act,max,tot) Comp P <%04d> A <%04d> M <%04d> T <%04d> Xfer P <%04d> "
              "A <%04d> M <%04d> T <%04d> Post P <%04d> A <%04d> M <%04d> T <%04d>",
              step.c_str(), passText.c_str(), comp.pending, comp.active, comp.max, comp.total, xfer.pending,
              xfer.active, xfer.max, xfer.total, post.pending, post.active, post.max, post.total));
}

// Reads m_uploadRun without a check, which holds from the end of the constructor until the
// destructor lets that run go.
std::string CZantroConnectMgr::Dump(const std::string& indent) {
    const std::string inner = indent + "    ";
    // Addresses and the set-up XML may carry the access key inside their text, so those fields go
    // through this mask. A new field that can contain the key should do the same.
    auto mask = [this](const std::string& text) { return MaskSecrets(text, ApiKey); };
    auto hex = [](const void* p) { return FieldHex(reinterpret_cast<uintptr_t>(p)); };
    std::string out = DumpHeader(indent, "CZantroConnectMgr:", this);
    out += DumpField(indent, "CZantroTransferPolicy") + hex(CZantroTransferPolicy);
    if (CZantroTransferPolicy) {
        out += DumpField(inner, "ModuleName") + FieldText(CZantroTransferPolicy->ModuleName);
        out += DumpField(inner, "TransferMethod") + FieldText(CZantroTransferPolicy->TransferMethod);
    }
    out += DumpField(indent, "XferParameters") + hex(XferParameters);
    out += DumpField(indent, "State") + FieldInt(State);
    out += DumpField(indent, "Verbose") + FieldInt(Verbose);
    out += DumpField(indent, "DetailedLoggingEnabled") + FieldInt(DetailedLoggingEnabled);
    out += DumpField(indent, "Managed") + FieldInt(Managed);
    out += DumpField(indent, "BlockTranscodingOnDownload") + FieldHex(BlockTranscodingOnDownload);
    out += DumpField(indent, "ForceDICOMDIR") + FieldHex(ForceDICOMDIR);
    out += DumpField(indent, "OverrideLocalStorageFinish") + FieldHex(OverrideLocalStorageFinish);
    out += DumpField(indent, "LocalStorage") + FieldText(LocalStorage);
    out += DumpField(indent, "HoldingDir") + FieldText(HoldingDir);
    out += DumpField(indent, "CompressionOverride") + FieldText(CompressionOverride);
    out += DumpField(indent, "TransferCMThreadedJobQ") + hex(TransferCMThreadedJobQ);
    out += DumpField(indent, "CompressionCMThreadedJobQ") + hex(CompressionCMThreadedJobQ);
    out += DumpField(indent, "PostProcessingCMThreadedJobQ") + hex(PostProcessingCMThreadedJobQ);
    out += DumpField(indent, "ConcurrentCompressions") + FieldInt(ConcurrentCompressions);
    out += DumpField(indent, "ConcurrentSends") + FieldInt(ConcurrentSends);
    out += DumpField(indent, "TestMode") + FieldInt(TestMode);
    out += DumpField(indent, "CompVar_Blocks") + FieldInt(CompVar_Blocks);
    out += DumpField(indent, "CompVar_WorkFactor") + FieldInt(CompVar_WorkFactor);
    out += DumpField(indent, "CompressionFlag") + FieldInt(CompressionFlag);
    out += DumpField(indent, "UserName") + FieldText(UserName);
    out += DumpField(indent, "ApiUrl") + FieldText(mask(ApiUrl));
    out += DumpField(indent, "ApiKey") + FieldText(ApiKey.empty() ? std::string() : std::string("****"));
    // A text that is not empty starts on a line of its own, so that the XML does not run on after
    // the field's name.
    out += DumpField(indent, "PrepXML") + (PrepXML.empty() ? std::string() : std::string("\n")) +
           FieldText(mask(PrepXML));
    out += DumpField(indent, "ParentCLog") + hex(ParentCLog);
    out += DumpField(indent, "CLog") + hex(CLog);
    out += DumpField(indent, "CLogIsLocal") + FieldInt(CLogIsLocal);
    out += DumpField(indent, "LogLevel") + FieldText(LogLevel);
    out += DumpField(indent, "BlockSize") + StringFormat("<%lld>\n", static_cast<long long>(BlockSize));
    out += DumpField(indent, "ScratchDir") + FieldText(ScratchDir);
    out += DumpField(indent, "TrackingId") + FieldText(TrackingId);
    out += DumpField(indent, "FileReadBufferSize") + FieldInt(FileReadBufferSize);
    out += DumpField(indent, "InetReadBufferSize") + FieldInt(InetReadBufferSize);
    out += DumpField(indent, "ErrorLimit") + FieldInt(ErrorLimit);
    out += DumpField(indent, "BlockingTimeout") + FieldInt(BlockingTimeout);
    out += DumpField(indent, "BreakTracker") +
           StringFormat("<%lld>\n", static_cast<long long>(m_uploadRun->BreakTracker));
    out += DumpField(indent, "BlockIdx") + FieldInt(m_uploadRun->BlockIdx);
    out +=
        DumpField(indent, "BlockFileHandle") + FieldHex(static_cast<uint32_t>(m_uploadRun->BlockFileHandle));
    out += DumpField(indent, "BlockFileName") + FieldText(m_uploadRun->BlockFileName);
    out += DumpField(indent, "BlockStartTm") + FieldInt(static_cast<int>(m_uploadRun->BlockStartTm));
    out += DumpField(indent, "EnvironmentName") + FieldText(EnvironmentName);
    out += DumpField(indent, "FmtStr") + FieldText(m_uploadRun->FmtStr);
    out += DumpField(indent, "StreamAccessUrl") + FieldText(mask(StreamAccessUrl));
    out += DumpField(indent, "TarvoAccessUrl") + FieldText(mask(TarvoAccessUrl));
    out += DumpField(indent, "ProxyHost") + FieldText(ProxyHost);
    out += DumpField(indent, "DownloadCode") + FieldText(DownloadCode);
    // Shows the address of the vector's elements, not the URLs themselves.
    out += DumpField(indent, "UrlVector") + hex(UrlVector.data());
    out += DumpField(indent, "CTransferJobVector") + hex(CTransferJobVector);
    out += DumpField(indent, "CServerDownloadJobVector") + hex(CServerDownloadJobVector);
    out += DumpField(indent, "CTarvoDownloadJobVector") + hex(CTarvoDownloadJobVector);
    out += DumpField(indent, "CTarvoDownloadSetupJobVector") + hex(CTarvoDownloadSetupJobVector);
    out += DumpField(indent, "JobIndex") + FieldInt(JobIndex);
    out += DumpField(indent, "CancelEventManagementBlock") + hex(CancelEventManagementBlock);
    out += DumpField(indent, "PauseEventManagementBlock") + hex(PauseEventManagementBlock);
    out += DumpField(indent, "ZantroConnectStatusFcn") +
           hex(reinterpret_cast<const void*>(ZantroConnectStatusFcn));
    out += DumpField(indent, "StatusWindow") + FieldHex(StatusWindow);
    out += DumpField(indent, "StatusWindow2") + FieldHex(StatusWindow2);
    out += DumpField(indent, "TotalSizeTracker") +
           StringFormat("<%lld>\n", static_cast<long long>(m_uploadRun->TotalSizeTracker));
    out += DumpField(indent, "SizeTracker") +
           StringFormat("<%lld>\n", static_cast<long long>(m_uploadRun->SizeTracker));
    out += DumpField(indent, "IsRunning") + FieldInt(IsRunning);
    out += DumpField(indent, "Blocks") + FieldText(Blocks);
    out += DumpField(indent, "BlockTrackerHandle") +
           FieldHex(static_cast<uint32_t>(m_uploadRun->BlockTrackerHandle));
    out += DumpField(indent, "BlockStatusMap") + hex(BlockStatusMap);
    out += DumpField(indent, "CurrentFile") + FieldInt(m_uploadRun->CurrentFile);
    out += DumpField(indent, "PostProcessingCActionEventVector") + hex(PostProcessingCActionEventVector);
    return out;
}

// The two windows get different messages: the first always the same update with 999, the second
// the caller's message with JobIndex, so only the second learns how the run ended.
void CZantroConnectMgr::ReportTransferEnded(const char* where, uint32_t message) {
    LoggedSendMessage(CLog, where, StatusWindow, MSG_TRANSFER_UPDATE, 999, 0);
    LoggedSendMessage(CLog, where, StatusWindow2, message, static_cast<WPARAM>(JobIndex), 0);
}

// Each call made while the event is set tells the windows again, so a caller should leave its work
// on true and not ask once more. CheckForCancelEvent has cleared IsRunning by the time the windows
// are told.
bool CZantroConnectMgr::StopOnCancel(const char* where) {
    if (!CheckForCancelEvent())
        return false;
    ReportTransferEnded(where, MSGB_TRANSFER_PIPELINE_CANCEL);
    return true;
}
