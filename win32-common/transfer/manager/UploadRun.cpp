// The upload run: set-up again, learn which blocks the server already has, resume from the block
// tracker or pack every file, wait for the upload jobs, and complete the transfer on the server.
#include "transfer/manager/UploadRun.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include "DovrelBase/cpp/ErrorCodeException.h"
#include "DovrelBase/cpp/FileHandle.h"
#include "DovrelBase/cpp/Log.h"
#include "DovrelBase/cpp/SignalHandler.h"
#include "DovrelBase/cpp/StopWatch.h"
#include "DovrelBase/cpp/StringFormat.h"
#include "DovrelBase/cpp/SysEvent.h"
#include "DovrelBase/cpp/SysUtil.h"
#include "DovrelBase/cpp/WindowMessages.h"
#include "DovrelBase/cpp/XmlText.h"
#include "platform/core/Clock.h"
#include "platform/core/FileDescriptor.h"
#include "platform/core/Win32Error.h"
#include "transfer/blocks/DicomTagModifications.h"
#include "transfer/http/DeliveredFileRemoval.h"
#include "transfer/jobs/CMThreadedJobQ.h"
#include "transfer/manager/CZantroConnectMgr.h"
#include "transfer/manager/UploadScratchNames.h"
#include "transfer/policy/CZantroTransferPolicy.h"
#include "transfer/policy/XferParameters.h"

namespace {

const char* const kWhere = "CZantroConnectMgr::TransferFiles";
// Written after the last entry once every file has been packed: a tracker without it belongs to
// a run that was stopped while packing, whose remaining files still need packing.
const char* const kPackingCompleteEntry = "done|";
// Attempts at packing one file before it is given up with an error.
constexpr int kMaxItemAttempts = 3;
// Bytes of files read ahead of the packing, about.
constexpr size_t kReadAheadBytes = 8u << 20;
constexpr auto kJobLoopPass = std::chrono::milliseconds(2500);
// How often a waiting job loop looks at the cancel event.
constexpr auto kCancelLookSlice = std::chrono::milliseconds(50);

const char* BoolText(bool value) {
    return value ? "true" : "false";
}

// One tracker entry, parsed.
struct TrackerEntry {
    std::string number;
    std::string part;
    std::string count;
    bool isPart = false;
};

std::vector<TrackerEntry> ParseTracker(const std::string& text, bool& packingComplete) {
    std::vector<TrackerEntry> entries;
    packingComplete = false;
    size_t start = 0;
    while (true) {
        const size_t bar = text.find('|', start);
        if (bar == std::string::npos)
            break;
        const std::string entry = text.substr(start, bar - start);
        start = bar + 1;
        if (entry.empty())
            continue;
        if (entry + "|" == kPackingCompleteEntry) {
            packingComplete = true;
            continue;
        }
        TrackerEntry parsed;
        const size_t slash = entry.find('/');
        if (slash == std::string::npos) {
            parsed.number = entry;
        } else {
            parsed.isPart = true;
            parsed.number = entry.substr(0, slash);
            const size_t second = entry.find('/', slash + 1);
            parsed.part =
                entry.substr(slash + 1, second == std::string::npos ? std::string::npos : second - slash - 1);
            parsed.count = second == std::string::npos ? std::string() : entry.substr(second + 1);
        }
        entries.push_back(parsed);
    }
    return entries;
}

bool IsDecimal(const std::string& text) {
    if (text.empty() || text.size() > 9)
        return false;
    for (char c : text)
        if (c < '0' || c > '9')
            return false;
    return true;
}

} // namespace

UploadRun::UploadRun(CZantroConnectMgr& manager) : m_manager(manager) {}

UploadRun::~UploadRun() {
    if (BlockFileHandle != FileHandle::kInvalidHandle)
        BlockFileHandle = FileHandle::CloseHandle(
            BlockFileHandle, nullptr, "CZantroConnectMgr::~CZantroConnectMgr", false, BlockFileName);
    if (BlockTrackerHandle != FileHandle::kInvalidHandle)
        BlockTrackerHandle = FileHandle::CloseHandle(
            BlockTrackerHandle, nullptr, "CZantroConnectMgr::~CZantroConnectMgr", false, "tracker");
}

int UploadRun::Run(::CZantroTransferPolicy* policy, const std::string& setupText,
                   const std::vector<UploadFileItem>& items) {
    LogTo(m_manager.CLog, kLogDebug,
          StringFormat("%s - called from <%s> to process <%d> files", kWhere, setupText.c_str(),
                       static_cast<int>(items.size())));
    if (m_manager.TagModifications)
        LogTo(m_manager.CLog, kLogInfo,
              StringFormat("Local DICOM Tag Modifications:\n%s", m_manager.TagModifications->Dump().c_str()));
    else
        LogTo(m_manager.CLog, kLogInfo, "No Local DICOM Tag Modifications to Process");
    // The first files are read while the set-up goes to the server (a resume does not need them).
    StartPackingReadAhead(items);
    if (!SetUpUploadAgain(policy, setupText)) {
        StopPackingReadAhead();
        return kTransferFilesNoParameters;
    }
    // From here the scratch folder holds this run's files: unless the run ends resumable, none of
    // them outlives it.
    m_manager.m_uploadScratch = CZantroConnectMgr::UploadScratch::RemoveAll;
    m_manager.m_stoppedByFailure = false;
    // The compressors keep only as far ahead of the senders as the bound lets them.
    m_manager.ReadyBlocks.Open(CZantroConnectMgr::GetReadyBlockBound(m_manager.ConcurrentSends));
    LogTo(m_manager.CLog, kLogInfo,
          StringFormat("%s - at most <%d> blocks compressed or in compression ahead of <%d> sender(s)",
                       kWhere, m_manager.ReadyBlocks.Bound(), std::max(m_manager.ConcurrentSends, 1)));
    StopWatch watch;
    watch.Start();
    BreakTracker = m_manager.BlockSize;

    UploadScratchNames::MigrateOldNames(m_manager.CLog, m_manager.ScratchDir, m_manager.TrackingId);
    const std::string trackerName =
        UploadScratchNames::TrackerFile(m_manager.ScratchDir, m_manager.TrackingId);
    if (!ResumeFromTracker(trackerName)) {
        if (const std::optional<int> stopped = PackUploadFiles(items, trackerName))
            return *stopped;
    }
    StopPackingReadAhead();
    AnnounceUploadPrepared();
    WaitForUploadJobs();
    return FinishUpload(trackerName, static_cast<int>(watch.GetElapsedMilliseconds()));
}

// The set-up once more; the method chosen before the run (streaming, when the RUFT start-up
// found RUFT unusable) stays.
bool UploadRun::SetUpUploadAgain(::CZantroTransferPolicy* policy, const std::string& setupText) {
    const std::string savedMethod = policy ? policy->TransferMethod : std::string();
    ::XferParameters* parameters = m_manager.SetupTransfer(setupText);
    if (!parameters)
        return false;
    ::XferParameters::Delete(m_manager.XferParameters);
    m_manager.XferParameters = parameters;
    if (!savedMethod.empty())
        m_manager.CZantroTransferPolicy->TransferMethod = savedMethod;
    return true;
}

// A block tracker of an earlier run of this transfer: its blocks that the server does not have yet
// are queued again. True when the run resumes so; false when every file is to be packed afresh.
bool UploadRun::ResumeFromTracker(const std::string& trackerName) {
    FileHandle::Handle tracker = FileHandle::CreateFile(
        m_manager.CLog, false, trackerName, FileHandle::kGenericRead, FileHandle::kShareRead, nullptr,
        FileHandle::kOpenExisting, FileHandle::kAttributeNormal, FileHandle::kInvalidHandle, kWhere);
    if (tracker == FileHandle::kInvalidHandle) {
        const uint32_t code = platform::GetLastError();
        if (code != platform::kErrorFileNotFound && code != platform::kErrorPathNotFound)
            LogTo(m_manager.CLog, kLogError,
                  StringFormat("%s - ERROR: Checking for pre-existing tracking file <%s> error %s", kWhere,
                               trackerName.c_str(), SysUtil::GetErrorText(code).c_str()));
        return false;
    }
    std::string text;
    // A tracker that cannot be read whole is treated like one that cannot be opened.
    const bool read = platform::ReadToEnd(tracker, text, SIZE_MAX);
    const int readError = errno;
    FileHandle::CloseHandle(tracker, m_manager.CLog, kWhere, false, trackerName);
    if (!read) {
        LogTo(m_manager.CLog, kLogError,
              StringFormat("%s - ERROR: Reading the tracking file <%s> failed: %s", kWhere,
                           trackerName.c_str(), std::strerror(readError)));
        return false;
    }
    MarkBlocksTheServerHas();
    return RequeueTrackedBlocks(text, trackerName);
}

// The blocks the set-up reply reports complete: counted for the dialog and never sent again.
void UploadRun::MarkBlocksTheServerHas() {
    int position = 0;
    while (true) {
        const std::string element = GetXmlElement(m_manager.Blocks, "block", position);
        if (element.empty() || position < 0)
            break;
        const std::string number = GetXmlAttribute(element, "number");
        const std::string part = GetXmlAttribute(element, "part");
        const std::string status = GetXmlAttribute(element, "status");
        const std::string size = GetXmlAttribute(element, "size");
        if (status == "COMPLETE") {
            const long long bytes = std::atoll(size.c_str());
            LoggedSendMessage(m_manager.CLog, kWhere, m_manager.StatusWindow, MSG_TRANSFER_UPDATE,
                              TransferUpdateWord(m_manager.JobIndex, 2), static_cast<LPARAM>(bytes));
            // The dialog counts it as delivered from the start, as the control does.
            LoggedSendMessage(m_manager.CLog, kWhere, m_manager.StatusWindow2, MSGB_TRANSFER_HELD,
                              static_cast<WPARAM>(m_manager.JobIndex),
                              static_cast<LPARAM>(std::clamp<long long>(bytes, 0, UINT32_MAX)));
            ++m_manager.JobIndex;
            (*m_manager.BlockStatusMap)[part.empty() ? number : number + "/" + part] = true;
        }
    }
}

// Every entry's file must be there before any is queued: a resume that cannot find all of them
// starts afresh with nothing queued twice.
bool UploadRun::RequeueTrackedBlocks(const std::string& text, const std::string& trackerName) {
    bool packingComplete = false;
    const std::vector<TrackerEntry> entries = ParseTracker(text, packingComplete);
    struct Requeue {
        std::string file;
        int number, part, count;
    };
    std::vector<Requeue> requeue;
    int handled = 0;
    if (!packingComplete) {
        LogTo(m_manager.CLog, kLogInfo,
              StringFormat("%s - block tracker <%s> belongs to a run stopped while packing; packing again",
                           kWhere, trackerName.c_str()));
        return false;
    }
    for (const TrackerEntry& entry : entries) {
        if (!IsDecimal(entry.number) ||
            (entry.isPart && (!IsDecimal(entry.part) || !IsDecimal(entry.count)))) {
            LogTo(m_manager.CLog, kLogError,
                  StringFormat("%s - damaged block tracker entry <%s/%s/%s>", kWhere, entry.number.c_str(),
                               entry.part.c_str(), entry.count.c_str()));
            return false;
        }
        const std::string key = entry.isPart ? entry.number + "/" + entry.part : entry.number;
        ++handled;
        if ((*m_manager.BlockStatusMap)[key])
            continue;
        const std::string file =
            entry.isPart
                ? UploadScratchNames::PartFile(m_manager.ScratchDir, m_manager.TrackingId, entry.number,
                                               entry.part)
                : UploadScratchNames::BlockFile(m_manager.ScratchDir, m_manager.TrackingId, entry.number);
        const std::string where = StringFormat("%s::datFileHandle", kWhere);
        FileHandle::Handle dat = FileHandle::CreateFile(
            m_manager.CLog, false, file, FileHandle::kGenericRead, FileHandle::kShareRead, nullptr,
            FileHandle::kOpenExisting, FileHandle::kAttributeNormal, FileHandle::kInvalidHandle, where);
        if (dat == FileHandle::kInvalidHandle) {
            LogTo(m_manager.CLog, kLogWarn,
                  StringFormat("%s - block file <%s> of the tracker is missing", kWhere, file.c_str()));
            return false;
        }
        const int64_t size = FileHandle::GetFileSize64(dat);
        FileHandle::CloseHandle(dat, m_manager.CLog, where, false, file);
        if (size <= 0) {
            LogTo(m_manager.CLog, kLogWarn,
                  StringFormat("%s - block file <%s> of the tracker is empty", kWhere, file.c_str()));
            return false;
        }
        requeue.push_back({file, std::atoi(entry.number.c_str()),
                           entry.isPart ? std::atoi(entry.part.c_str()) : 0,
                           entry.isPart ? std::atoi(entry.count.c_str()) : 0});
    }
    if (handled == 0)
        return false;
    for (const Requeue& r : requeue)
        QueueFileForSend(r.file, r.number, r.part, r.count, 1, false);
    LogTo(m_manager.CLog, kLogInfo,
          StringFormat("%s - warning: FullTransfer is false, files not queued", kWhere));
    return true;
}

// A fresh block tracker, and every file packed into blocks that are queued as they close. A result
// when the run ends here (the tracker cannot be written, a file cannot be read); none when the
// upload goes on. Throws ERROR_DISK_FULL (uint32_t).
std::optional<int> UploadRun::PackUploadFiles(const std::vector<UploadFileItem>& items,
                                              const std::string& trackerName) {
    BlockTrackerHandle = FileHandle::CreateFile(
        m_manager.CLog, false, trackerName, FileHandle::kGenericWrite, FileHandle::kShareWrite, nullptr,
        FileHandle::kCreateAlways, FileHandle::kAttributeNormal, FileHandle::kInvalidHandle, kWhere);
    if (BlockTrackerHandle == FileHandle::kInvalidHandle) {
        LogTo(m_manager.CLog, kLogError,
              StringFormat("%s - ERROR: Failed to write block tracker <%s>", kWhere, trackerName.c_str()));
        return kTransferFilesTrackerFailed;
    }
    LogTo(m_manager.CLog, kLogInfo,
          StringFormat("%s - Block Tracker: <%s> created", kWhere, trackerName.c_str()));
    CurrentFile = 0;

    const int64_t threshold =
        static_cast<int64_t>(static_cast<double>(m_manager.BlockSize) * static_cast<double>(1.2f));
    size_t index = 0;
    int errorCount = 0;
    struct ReadAheadEnd {
        UploadRun& run;
        ~ReadAheadEnd() { run.StopPackingReadAhead(); }
    } readAheadEnd{*this};
    while (index < items.size() && m_manager.IsRunning && !m_packingFailed &&
           !m_manager.CheckForCancelEvent()) {
        const UploadFileItem item = items[index];
        FileHandle::Handle input = FileHandle::CreateFile(
            m_manager.CLog, false, item.FilePath, FileHandle::kGenericRead, FileHandle::kShareRead, nullptr,
            FileHandle::kOpenExisting, FileHandle::kAttributeNormal, FileHandle::kInvalidHandle, kWhere);
        if (input == FileHandle::kInvalidHandle)
            return StopOnUnreadableFile(item, trackerName);
        const int64_t size = FileHandle::GetFileSize64(input);
        FileHandle::CloseHandle(input, m_manager.CLog, kWhere, false, item.FilePath);
        m_packingStudy = item.Study;
        try {
            if (size > threshold)
                CreateFileParts(item, size);
            else
                AddToBlockFile(item.FilePath, size, item.Meta, static_cast<int>(index),
                               static_cast<int>(items.size()));
            ++index;
            ++CurrentFile;
            errorCount = 0;
        } catch (const ErrorCodeException& thrown) {
            const uint32_t code = thrown.Code();
            if (code == platform::kErrorDiskFull) {
                // Nothing more fits: the block files go, the small tracker stays for a later run.
                CloseBlockTracker(trackerName);
                m_manager.m_uploadScratch = CZantroConnectMgr::UploadScratch::KeepTracker;
                throw;
            }
            ++errorCount;
            m_manager.LogErrorCode(code);
            LogTo(m_manager.CLog, kLogError,
                  StringFormat("Index <%d> Error Count: <%d>, waiting. Error %s", static_cast<int>(index),
                               errorCount, SysUtil::GetErrorText(code).c_str()));
            if (errorCount >= kMaxItemAttempts) {
                FailItem(item.FilePath, StringFormat("reading or writing failed %d times (%s)", errorCount,
                                                     SysUtil::GetErrorText(code).c_str()));
                ++index;
                ++CurrentFile;
                errorCount = 0;
                continue;
            }
            platform::GetClock().Sleep(std::chrono::milliseconds(1000));
        }
    }

    // The last block, and the tracker marked complete once every file is packed. After a refused
    // file the open block is not sent: a later run packs it again with that file in it, under the
    // same number.
    if (m_packingFailed)
        DiscardOpenBlock();
    else if (m_manager.IsRunning)
        CloseOpenBlock(true);
    if (BlockTrackerHandle != FileHandle::kInvalidHandle) {
        if (m_manager.IsRunning && !m_packingFailed && index >= items.size()) {
            uint32_t written = 0;
            FileHandle::WriteFile(
                BlockTrackerHandle, kPackingCompleteEntry,
                static_cast<uint32_t>(std::char_traits<char>::length(kPackingCompleteEntry)), &written);
        }
        CloseBlockTracker(trackerName);
    }
    return std::nullopt;
}

// A file of the upload that cannot be opened ends the run failed: logged, reported to the dialogs
// and to the server, the run stopped. The blocks already at the server are not sent again: the
// tracker stays without its completion entry, so a later run packs again and sends only what the
// server lacks.
int UploadRun::StopOnUnreadableFile(const UploadFileItem& item, const std::string& trackerName) {
    const uint32_t code = platform::GetLastError();
    const std::string error = SysUtil::GetErrorText(code);
    LogTo(m_manager.CLog, kLogError,
          StringFormat("%s - Failed to read input file <%s> error %s", kWhere, item.FilePath.c_str(),
                       error.c_str()));
    m_manager.RestoreStatusWindow2(kWhere);
    LoggedSendMessage(m_manager.CLog, kWhere, m_manager.StatusWindow, MSG_FILE_ERROR, 0,
                      static_cast<LPARAM>(CurrentFile));
    LoggedSendMessage(m_manager.CLog, kWhere, m_manager.StatusWindow2, MSGB_FILE_ERROR,
                      static_cast<WPARAM>(m_manager.JobIndex), static_cast<LPARAM>(CurrentFile));
    m_manager.StopAfterFailure(StringFormat("input file <%s> cannot be read", item.FilePath.c_str()));
    const int wait = (code == platform::kErrorFileNotFound || code == platform::kErrorPathNotFound) ? 5 : 0;
    LogTo(m_manager.CLog, kLogError,
          StringFormat("%s - CANCEL EVENT has been set.  waiting %d seconds...aborting transfer.", kWhere,
                       wait));
    // The jobs already queued see the cancel: the wait ends as soon as none is left.
    WaitForUploadJobEnd(std::chrono::seconds(wait), false);
    m_manager.NotifyServerOfTransferError(StringFormat("Upload incomplete: file <%s> could not be read (%s)",
                                                       item.FilePath.c_str(), error.c_str()));
    DiscardOpenBlock();
    CloseBlockTracker(trackerName);
    m_manager.m_uploadScratch = CZantroConnectMgr::UploadScratch::KeepTracker;
    m_manager.State = kStateFailed;
    return kTransferFilesInputUnreadable;
}

void UploadRun::CloseBlockTracker(const std::string& trackerName) {
    if (BlockTrackerHandle != FileHandle::kInvalidHandle)
        BlockTrackerHandle =
            FileHandle::CloseHandle(BlockTrackerHandle, m_manager.CLog, kWhere, false, trackerName);
}

void UploadRun::AnnounceUploadPrepared() {
    LogTo(m_manager.CLog, kLogInfo,
          StringFormat("FINAL Total Data Size -> <%lld> kbytes", static_cast<long long>(TotalSizeTracker)));
    if (m_manager.IsRunning) {
        LogTo(m_manager.CLog, kLogInfo, StringFormat("%s - Sending Transfer Prep Complete Message", kWhere));
        LoggedSendMessage(m_manager.CLog, kWhere, m_manager.StatusWindow, MSG_TRANSFER_PREP, 9999, 0);
        LoggedSendMessage(m_manager.CLog, kWhere, m_manager.StatusWindow2, MSGB_TRANSFER_PREP, 9999, 0);
        LoggedSendMessage(m_manager.CLog, kWhere, m_manager.StatusWindow2, MSGB_TRANSFER_START,
                          static_cast<WPARAM>(m_manager.JobIndex), 0);
    } else {
        LogTo(m_manager.CLog, kLogInfo,
              StringFormat("%s - Not sending Transfer Prep Complete Message. IsRunning is false", kWhere));
    }
}

// The job loop. It ends when no upload block is outstanding (waiting, running or being handed from
// one queue to the other), on a cancel, or six passes after the run was stopped.
void UploadRun::WaitForUploadJobs() {
    const bool runningAtStart = m_manager.IsRunning;
    m_manager.State = kStateTransferring;
    LogTo(m_manager.CLog, kLogInfo,
          StringFormat("%s::JobLoop: START IsRunning = <%s> - <%s> // PendingJobs: <%s> // ActiveJobs: <%d>",
                       kWhere, BoolText(runningAtStart), BoolText(m_manager.IsRunning),
                       BoolText(m_manager.GetOutstandingUploadJobs() > 0),
                       m_manager.CompressionCMThreadedJobQ->GetActiveJobCount() +
                           m_manager.TransferCMThreadedJobQ->GetActiveJobCount()));
    m_manager.LogPassStatistics(StringFormat("%s::JobLoop::AT START OF PROCESSING", kWhere), 0);
    m_manager.CompressionCMThreadedJobQ->resume();
    m_manager.TransferCMThreadedJobQ->resume();

    int pass = 0;
    int endCount = 0;
    while (runningAtStart && m_manager.GetOutstandingUploadJobs() > 0) {
        ++pass;
        if (m_manager.StopOnCancel(kWhere))
            break;
        m_manager.CheckForPause();
        WaitForUploadJobEnd(kJobLoopPass, true);
        if (!m_manager.IsRunning) {
            m_manager.TransferCMThreadedJobQ->DispatchPaused = 1;
            ++endCount;
        }
        if (endCount >= 6) {
            LogTo(m_manager.CLog, kLogInfo,
                  StringFormat("%s::JobLoop::EndCnt = 6 ! // PendingJobs: <%s> // ActiveJobs: <%d>", kWhere,
                               BoolText(m_manager.GetOutstandingUploadJobs() > 0),
                               m_manager.CompressionCMThreadedJobQ->GetActiveJobCount() +
                                   m_manager.TransferCMThreadedJobQ->GetActiveJobCount()));
            m_manager.LogPassStatistics(StringFormat("%s::JobLoop::Executing", kWhere), pass);
            break;
        }
        m_manager.LogPassStatistics(StringFormat("%s::JobLoop::Executing", kWhere), pass);
    }
    // A compression still waiting for a place would wait for a sender that has stopped.
    m_manager.ReadyBlocks.Close();
    // The delivered blocks are gone before the run reports its end.
    DeliveredFileRemoval::Get().Drain();
    LogTo(m_manager.CLog, kLogInfo,
          StringFormat("%s::JobLoop - END IsRunning = <%s> - <%s> // PendingJobs: <%s> // Active: <%d>",
                       kWhere, BoolText(runningAtStart), BoolText(m_manager.IsRunning),
                       BoolText(m_manager.GetOutstandingUploadJobs() > 0),
                       m_manager.CompressionCMThreadedJobQ->GetActiveJobCount() +
                           m_manager.TransferCMThreadedJobQ->GetActiveJobCount()));
}

// One pass of the job loop: until the last upload job has ended (woken by it), a cancel, or the
// pass's span. A cancel sets an event nobody here is told of: it is looked at every slice.
void UploadRun::WaitForUploadJobEnd(std::chrono::milliseconds span, bool endOnCancel) {
    const auto cancelled = [this, endOnCancel] {
        return endOnCancel && m_manager.CancelEventManagementBlock &&
               m_manager.CancelEventManagementBlock->m_event &&
               m_manager.CancelEventManagementBlock->m_event->IsSignalled();
    };
    const std::chrono::milliseconds slice = endOnCancel ? kCancelLookSlice : span;
    platform::Clock& clock = platform::GetClock();
    const int64_t end = clock.MonotonicMs() + span.count();
    std::unique_lock lock(m_manager.m_uploadJobsLock);
    while (m_manager.GetOutstandingUploadJobs() > 0 && !cancelled()) {
        const int64_t left = end - clock.MonotonicMs();
        if (left <= 0)
            return;
        clock.WaitFor(m_manager.m_uploadJobEnded, lock, std::min(slice, std::chrono::milliseconds(left)),
                      [this] { return m_manager.GetOutstandingUploadJobs() == 0; });
    }
}

// Completes the transfer on the server when every block arrived; after failed blocks, a stop
// because of a failure, or a completion the server did not confirm, the server is told (when it
// can be) and the tracker stays for a later run. A stop signal keeps the tracker too, as a kill
// would; a cancel by the user is reported to the dialogs and leaves nothing behind.
int UploadRun::FinishUpload(const std::string& trackerName, int elapsed) {
    int result = kTransferFilesNotCompleted;
    const std::vector<std::string> failed = m_manager.GetFailedBlocks();
    bool keepTracker = false;
    const bool cancelled = m_manager.CheckForCancelEvent();
    if (cancelled && !m_manager.m_stoppedByFailure && StopSignalReceived() != 0) {
        // Stopped by a signal (a shutdown, a closed terminal): not the user's cancel. The server is
        // not told (the transfer stays open), and the tracker with the block files stays, so that
        // the next run resumes with what the server lacks.
        keepTracker = true;
        LogTo(m_manager.CLog, kLogWarn,
              StringFormat("%s - stopped by <%s>: the block tracker stays for the next run", kWhere,
                           GetSignalText(StopSignalReceived()).c_str()));
        m_manager.ReportTransferEnded(kWhere, MSGB_TRANSFER_PIPELINE_CANCEL);
    } else if (cancelled && !m_manager.m_stoppedByFailure) {
        m_manager.ReportTransferEnded(kWhere, MSGB_TRANSFER_PIPELINE_CANCEL);
    } else if (cancelled) {
        // Stopped by a failure, not by the user: the transfer is not completed, the server is told,
        // and the tracker with the block files still here stays so that a later run sends only
        // what the server lacks.
        result = kTransferFilesBlockFailed;
        keepTracker = true;
        const std::string text = "Upload incomplete: the run was stopped by a failure";
        LogTo(m_manager.CLog, kLogError, StringFormat("%s - %s", kWhere, text.c_str()));
        m_manager.NotifyServerOfTransferError(text);
        m_manager.ReportTransferEnded(kWhere, MSGB_TRANSFER_PIPELINE_CANCEL);
    } else if (m_manager.IsRunning && failed.empty() && !m_packingFailed &&
               m_manager.GetOutstandingUploadJobs() == 0) {
        if (m_manager.CompleteTransfer(false, m_manager.CZantroTransferPolicy->TransferMethod)) {
            result = kTransferFilesCompleted;
            LogTo(m_manager.CLog, kLogInfo,
                  StringFormat("%s - All Jobs Completed! <%d> ms", kWhere, elapsed));
            LoggedSendMessage(m_manager.CLog, kWhere, m_manager.StatusWindow2, MSGB_TRANSFER_DONE,
                              static_cast<WPARAM>(m_manager.JobIndex), 0);
            LoggedSendMessage(m_manager.CLog, kWhere, m_manager.StatusWindow2, WM_SYSCOMMAND, SC_MINIMIZE, 0);
        } else {
            // Every block is at the server, which has not confirmed the end: not delivered. The
            // tracker stays (with every block marked complete by the server, a later run sends
            // nothing again and only completes the transfer).
            result = m_manager.CancelRequested() && !m_manager.m_stoppedByFailure
                         ? kTransferFilesNotCompleted
                         : kTransferFilesCompletionFailed;
            keepTracker = true;
            LogTo(m_manager.CLog, kLogError,
                  StringFormat(
                      "%s - Upload not completed: %s; the transfer can be completed by running it again",
                      kWhere, m_manager.CompletionFailure.c_str()));
            // The window tells the cause before it shows the end.
            const std::string cause = "Every file reached the server, but " + m_manager.CompletionFailure +
                                      (m_manager.CompletionStateUnknown || m_manager.CompletionRefused
                                           ? "."
                                           : ". Running the same transfer again only completes it.");
            LoggedSendMessage(m_manager.CLog, kWhere, m_manager.StatusWindow2, MSGB_TRANSFER_FAILURE,
                              m_manager.CompletionFailureKind(), reinterpret_cast<LPARAM>(cause.c_str()));
            m_manager.ReportTransferEnded(kWhere, MSGB_TRANSFER_PIPELINE_CANCEL);
        }
    } else if (m_manager.IsRunning && failed.empty() && m_packingFailed) {
        // A file that could not be packed (the server was told at once): the transfer is not
        // completed; the tracker stays without its completion entry, so a later run packs again.
        result = kTransferFilesItemFailed;
        keepTracker = true;
        LogTo(m_manager.CLog, kLogError,
              StringFormat("%s - Upload incomplete: a file could not be added; the transfer is not completed",
                           kWhere));
        m_manager.ReportTransferEnded(kWhere, MSGB_TRANSFER_PIPELINE_CANCEL);
    } else if (m_manager.IsRunning) {
        // Blocks that never reached the server: the transfer is not completed, the server is told,
        // and the tracker with the block files stays so that a later run resumes with them.
        result = kTransferFilesBlockFailed;
        keepTracker = true;
        std::string names;
        for (const std::string& name : failed)
            names += (names.empty() ? "" : ", ") + name.substr(name.find_last_of('/') + 1);
        const std::string text = StringFormat("Upload incomplete: <%d> block(s) could not be delivered: %s",
                                              static_cast<int>(failed.size()), names.c_str());
        LogTo(m_manager.CLog, kLogError, StringFormat("%s - %s", kWhere, text.c_str()));
        m_manager.NotifyServerOfTransferError(text);
        m_manager.ReportTransferEnded(kWhere, MSGB_TRANSFER_PIPELINE_CANCEL);
    } else {
        m_manager.ReportTransferEnded(kWhere, MSGB_TRANSFER_CANCEL);
    }
    if (!keepTracker)
        SysUtil::DeleteFile(m_manager.CLog, kWhere, "Tracking File", trackerName, false);
    if (!keepTracker)
        m_manager.m_uploadScratch = CZantroConnectMgr::UploadScratch::RemoveAll;
    else if (result == kTransferFilesItemFailed)
        m_manager.m_uploadScratch =
            CZantroConnectMgr::UploadScratch::KeepTracker; // a later run packs every file again
    else
        m_manager.m_uploadScratch = CZantroConnectMgr::UploadScratch::KeepForResume;
    m_manager.State = result == kTransferFilesBlockFailed || result == kTransferFilesItemFailed ||
                              result == kTransferFilesCompletionFailed
                          ? kStateFailed
                          : kStateEnded;
    return result;
}

// The block digest finishes what it was handed (the blocks queued wait for it) and stops.
void UploadRun::StopPackingReadAhead() {
    m_readAhead.reset();
    m_blockDigest.reset();
}

void UploadRun::StartPackingReadAhead(const std::vector<UploadFileItem>& items) {
    m_blockDigest = std::make_unique<BlockDigest>();
    // Tag modifications make a modified copy of each file: those are read where they are packed.
    if (m_manager.TagModifications && !m_manager.TagModifications->Items.empty())
        return;
    std::vector<std::string> paths;
    paths.reserve(items.size());
    for (const UploadFileItem& item : items)
        paths.push_back(item.FilePath);
    m_readAhead = std::make_unique<PackingReadAhead>(
        std::move(paths), PackingReadAhead::WorkersFor(std::thread::hardware_concurrency()), kReadAheadBytes);
}
