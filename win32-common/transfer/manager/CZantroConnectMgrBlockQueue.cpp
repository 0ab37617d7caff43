// The download side of the transfer manager: walking the server's block list and queueing one
// download job per block.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <system_error>

#include "DovrelBase/cpp/BaseSettings.h"
#include "DovrelBase/cpp/Log.h"
#include "DovrelBase/cpp/StringFormat.h"
#include "DovrelBase/cpp/WindowMessages.h"
#include "DovrelBase/cpp/XmlText.h"
#include "platform/core/SystemPaths.h"
#include "transfer/download/CServerDownloadJob.h"
#include "transfer/download/CTarvoDownloadSetupJob.h"
#include "transfer/download/DownloadBlockFailures.h"
#include "transfer/download/DownloadPaths.h"
#include "transfer/jobs/CActionEvent.h"
#include "transfer/jobs/CMThreadedJobQ.h"
#include "transfer/jobs/JobText.h"
#include "transfer/manager/CZantroConnectMgr.h"
#include "transfer/policy/CZantroTransferPolicy.h"

namespace {

// The name is padded on the right to 40 characters, so the values line up in the debug dump; a
// longer name is printed whole and pushes its value to the right.
std::string DumpValue(const char* name, const std::string& value) {
    return StringFormat("    %-40s = <%s>\n", name, value.c_str());
}

// Cuts the text at its last "/" (the "/" and what follows go); empty without one.
std::string CutAtLastSeparator(const std::string& text) {
    // A text that ends in "/" loses only that character: "a/b/" gives "a/b", while "a/b" gives
    // "a". A text whose only "/" is the first character gives an empty result too.
    const size_t last = text.find_last_of('/');
    return last == std::string::npos ? std::string() : text.substr(0, last);
}

// Fills a download job with the manager's values and the block's.
void FillDownloadJob(CZantroConnectMgr& manager, CDownloadJob& job, const std::string& blockId,
                     int blockNumber, const std::string& location, const std::string& url, int64_t size,
                     int keep, const std::string& keptFile, const char* uriFormat) {
    job.ModerateLoggingEnabled = manager.ModerateLoggingEnabled;
    job.DetailedLoggingEnabled = manager.DetailedLoggingEnabled;
    job.SetBlockId(blockId);
    job.BlockIndex = blockNumber;
    job.SetItemName(location);
    job.DownloadUrl = url;
    job.FileSize = size;
    job.SetKeepFile(keep);
    job.TmpFile = keptFile;
    job.SetTrackingId(manager.TrackingId);
    job.TransferCode = manager.TrackingId;
    // The format must take a string and then an int, in that order: "/dl/%s/%d" with tracking id
    // "T1" and block 3 gives "/dl/T1/3".
    job.URI = StringFormat(uriFormat, manager.TrackingId.c_str(), blockNumber);
    job.CZantroTransferPolicy = manager.CZantroTransferPolicy;
    job.XferParameters = manager.XferParameters;
    job.StreamAccessUrl = manager.StreamAccessUrl;
    job.TarvoAccessUrl = manager.TarvoAccessUrl;
    job.LogLevel = manager.LogLevel;
    job.ScratchDir = WithoutTrailingSeparators(manager.ScratchDir);
    job.ZantroConnectStatusFcn = manager.ZantroConnectStatusFcn;
    job.SetUserName(manager.UserName);
    job.EnvironmentName = manager.EnvironmentName;
    job.ProxyHost = manager.ProxyHost;
    job.CompressionFlag = manager.CompressionFlag;
    job.FileReadBufferSize = manager.FileReadBufferSize;
    job.InetReadBufferSize = manager.InetReadBufferSize;
    // This is the manager's general value; a caller that needs another one has to set it after
    // this function has run.
    job.BlockingTimeout = manager.BlockingTimeout;
    job.SetStatusWindow(manager.StatusWindow);
    job.SetStatusWindow2(manager.StatusWindow2);
    job.CancelEventManagementBlock = manager.CancelEventManagementBlock;
    job.PauseEventManagementBlock = manager.PauseEventManagementBlock;
    // The job takes the current index. The queueing methods raise it only after the job is handed
    // over, so the next job gets the next number.
    job.SetJobIndex(manager.JobIndex);
    job.SetApiUrl(manager.ApiUrl);
    job.SetApiKey(manager.ApiKey);
    job.ErrorLimit = manager.ErrorLimit;
}

// A decimal attribute of a block: empty reads as 0 (a missing attribute); anything but digits, or
// a value above `limit`, cannot be read.
bool ReadBlockNumber(const std::string& text, int64_t limit, int64_t& value) {
    // On failure the value may hold the digits read so far, so callers must test the result before
    // using it.
    value = 0;
    for (const char c : text) {
        // A sign, a space or a decimal point fails here as well, so an accepted value is never
        // negative.
        if (c < '0' || c > '9')
            return false;
        const int digit = c - '0';
        // The test runs before the multiplication, so the value cannot overflow. With limit
        // 2147483647 and 214748364 read so far, a next digit 7 passes because (limit - 7) / 10 is
        // 214748364, but 8 fails because the bound drops to 214748363.
        if (value > (limit - digit) / 10)
            return false;
        value = value * 10 + digit;
    }
    return true;
}

// The id of the block element that starts at or after `from`, for naming one that cannot be read.
std::string IdOfUnreadableBlock(const std::string& blocks, int from) {
    // The start is raised to 0 because a negative number cast to size_t becomes huge, and the
    // search would then find nothing.
    const size_t start = blocks.find("<block", static_cast<size_t>(std::max(from, 0)));
    if (start == std::string::npos)
        return "?";
    // The text is cut before the next block starts, so an id that belongs to a later block is not
    // reported for this one. Without a next block, npos as the length takes everything to the end.
    const size_t next = blocks.find("<block", start + 1);
    const std::string id =
        GetXmlAttribute(blocks.substr(start, next == std::string::npos ? next : next - start), "id");
    return id.empty() ? "?" : id;
}

} // namespace

// Walks the block list in order. Each block is either refused and recorded as a failure, handled
// at once because its kept file is already there, or queued as a job by one of the two queueing
// methods below. The result is the total in whole kilobytes of the blocks that got as far as
// queueing; refused and skipped blocks add nothing. It does not tell whether a block failed, as
// failures go to DownloadBlockFailures.
int64_t CZantroConnectMgr::StartDownloadJobForEachBlock(const std::string& transferMethod,
                                                        const std::string& localStorage) {
    static const char* const where = "CZantroConnectMgr::StartDownloadJobForEachBlock";
    // Both windows are told before the list is read, so the messages go out even when it holds no
    // block.
    LoggedSendMessage(CLog, where, StatusWindow, MSG_TRANSFER_PREP, 999, 0);
    LoggedSendMessage(CLog, where, StatusWindow2, MSGB_TRANSFER_START, JobIndex, 0);
    BaseSettings settings(CLog);
    // Counts only blocks that were queued, and also numbers the folders when the local storage
    // override is on.
    int queued = 0;
    int64_t totalKb = 0;
    int position = 0;
    for (;;) {
        // The call below changes the position, so the old value is kept to find the element again
        // if it cannot be cut out.
        const int from = position;
        const std::string block = GetXmlElement(Blocks, "block", position);
        if (block.empty()) {
            // An element that starts but cannot be cut out fails the download: the list is never
            // shortened without a word.
            if (position < 0) {
                const std::string unreadable = IdOfUnreadableBlock(Blocks, from);
                LogTo(CLog, kLogError,
                      StringFormat("%s - block <%s> cannot be read: its element does not end", where,
                                   unreadable.c_str()));
                // Jobs queued for earlier blocks stay queued; only the walk ends here, since there
                // is no known place to go on from.
                DownloadBlockFailures::Record(this, unreadable, "block element cannot be read");
            }
            break;
        }
        const std::string id = GetXmlAttribute(block, "id");
        const std::string number = GetXmlAttribute(block, "number");
        const std::string part = GetXmlAttribute(block, "part");
        const std::string status = GetXmlAttribute(block, "status");
        const std::string size = GetXmlAttribute(block, "size");
        std::string location = GetXmlAttribute(block, "dlloc");
        // "stinfo" is read only when "dlloc" is missing or empty. The steps that follow rewrite
        // the location one after another, each working on the result of the one before, so their
        // order matters.
        if (location.empty())
            location = GetXmlAttribute(block, "stinfo");
        location = DownloadPaths::ToLocalSeparators(location);

        // The server's location is replaced completely. With local storage "/data/" and two blocks
        // queued so far, the result is "/data/2/"; no separator is added between the two parts, so
        // the storage path has to bring its own.
        if (OverrideLocalStorageFinish)
            location = StringFormat("%s%d/", localStorage.c_str(), queued);
        // The marker is 11 characters long, hence the offset. Only its first occurrence is
        // replaced: "a/--Holding--/b" with holding folder "H" becomes "a/H/b".
        if (const size_t marker = location.find("--Holding--"); marker != std::string::npos)
            location = location.substr(0, marker) + HoldingDir + location.substr(marker + 11);
        // Only the 7 characters of the prefix are replaced: "ASKUSER/scan" with local storage
        // "/data" becomes "/data/scan".
        if (location.size() > 7 && location.compare(0, 7, "ASKUSER") == 0)
            location = localStorage + location.substr(7);
        if (location == "CDROM")
            location = localStorage;
        // This cut comes last and so applies to the final path: "/data/2/" becomes "/data/2". A
        // location without "/" becomes empty, which the check below lets through.
        if (settings.GetForceStudyDownloadMode())
            location = CutAtLastSeparator(location);

        std::string name = GetXmlAttribute(block, "name");
        const std::string url = GetXmlAttribute(block, "url");
        // Only the exact text "true" counts; a missing attribute or another spelling means the
        // file is not kept.
        const bool keep = GetXmlAttribute(block, "keepFile") == "true";
        std::string keptFile;

        // Texts that become file or folder names must stay inside their folders.
        if (!platform::IsSafeNameComponent(id) ||
            (!location.empty() && !DownloadPaths::IsSafeServerFolder(location))) {
            LogTo(CLog, kLogError,
                  StringFormat("%s - block <%s> refused: unsafe block id or location <%s>", where, id.c_str(),
                               location.c_str()));
            // The check judges the location after all rewrites, as that is the path handed to the
            // job. A refused block does not stop the walk; the next one is still tried.
            DownloadBlockFailures::Record(this, id, "unsafe block id or location");
            continue;
        }

        int64_t blockSize = 0;
        int64_t blockNumber = 0;
        // The number is limited to the range of int, so the casts at the queueing calls below
        // cannot change it. A missing size or number reads as 0 and is accepted.
        if (!ReadBlockNumber(size, std::numeric_limits<int64_t>::max(), blockSize) ||
            !ReadBlockNumber(number, std::numeric_limits<int>::max(), blockNumber)) {
            LogTo(CLog, kLogError,
                  StringFormat("%s - block <%s> refused: its number <%s> or size <%s> cannot be read", where,
                               id.c_str(), number.c_str(), size.c_str()));
            DownloadBlockFailures::Record(this, id, "block number or size cannot be read");
            continue;
        }

        bool skip = false;
        if (!url.empty()) {
            LogTo(CLog, kLogInfo, StringFormat("%s - Grabbing file from URL <%s>", where, url.c_str()));
            if (keep) {
                // The name from the URL replaces the "name" attribute. It is everything after
                // "resource=", so "get?resource=a.pdf" gives "a.pdf"; without that text the first
                // 9 characters are dropped, so "/content/scan.pdf" gives "scan.pdf".
                const size_t resource = url.find("resource=");
                name = resource != std::string::npos ? url.substr(resource + 9)
                                                     : (url.size() > 9 ? url.substr(9) : std::string());
                // The name was taken from the URL after the earlier check of id and location, so
                // it needs its own check before it becomes part of a path in the scratch folder.
                if (!platform::IsSafeNameComponent(name)) {
                    LogTo(CLog, kLogError,
                          StringFormat("%s - block <%s> refused: unsafe resource name <%s>", where,
                                       id.c_str(), name.c_str()));
                    DownloadBlockFailures::Record(this, id, "unsafe resource name");
                    continue;
                }
                keptFile = StringFormat("%s/%s", WithoutTrailingSeparators(ScratchDir).c_str(), name.c_str());
                std::error_code error;
                // This overload reports a missing file through the error code instead of throwing,
                // so the code must be tested before the size is used. Only sizes are compared, not
                // contents.
                const auto existing = std::filesystem::file_size(keptFile, error);
                if (!error && existing == static_cast<uint64_t>(blockSize))
                    skip = true;
            }
        }

        // No job is created for a file that is already there; the action events are prepared for
        // it right here. Neither the queued count, the job index nor the total changes.
        if (skip) {
            const int count = PostProcessingCActionEventVector
                                  ? static_cast<int>(PostProcessingCActionEventVector->size())
                                  : 0;
            LogTo(CLog, kLogInfo,
                  StringFormat("%s - Download is being skipped.  Process <%d> Action Events", where, count));
            if (PostProcessingCActionEventVector) {
                for (CActionEvent* action : *PostProcessingCActionEventVector) {
                    // The same action objects are filled again for each skipped block. The lock is
                    // held from the first setter through Prepare, so other holders of this lock
                    // cannot change the values in between, and it is released between actions.
                    std::lock_guard guard(CZantroConnectMgrJob::PostProcessingTemplateLock());
                    action->SetStatusWindow(StatusWindow);
                    action->SetStatusWindow2(StatusWindow2);
                    action->SetSourceFile(keptFile);
                    action->JobId = JobIndex;
                    action->TransferCode = TrackingId;
                    action->SetBlockId(id);
                    action->SetApiUrl(ApiUrl);
                    action->SetUserName(UserName);
                    action->SetApiKey(ApiKey);
                    action->SetItemName(name);
                    action->OutputDirectory = location;
                    action->SetKeepFile(1);
                    action->Prepare(where);
                }
            }
            continue;
        }

        LogTo(CLog, kLogInfo,
              StringFormat("%s - DL Info: [%s/%s/%s/%s/%s/%s/%s/%s]", where, id.c_str(), number.c_str(),
                           part.c_str(), status.c_str(), size.c_str(), location.c_str(), name.c_str(),
                           url.c_str()));
        LogTo(CLog, kLogDebug,
              "DL Info:\n" + DumpValue("xmlBlockIdValue", id) + DumpValue("xmlBlockIndex", number) +
                  DumpValue("xmlPartValue", part) + DumpValue("xmlStatusValue", status) +
                  DumpValue("xmlSizeValue", size) + DumpValue("xmlLocationValue", location) +
                  DumpValue("xmlItemName", name) + DumpValue("xmlUrlValue", url));

        // Whole kilobytes of the block (a block of 1023 bytes adds none); the total stops at the
        // largest number rather than wrap.
        const int64_t blockKb = blockSize / 1024;
        // The room left is compared instead of the sum, since the addition itself could overflow;
        // the subtraction cannot, because the block's size is never negative.
        totalKb = totalKb > std::numeric_limits<int64_t>::max() - blockKb
                      ? std::numeric_limits<int64_t>::max()
                      : totalKb + blockKb;

        if (transferMethod == kTransferMethodStream) {
            QueueStreamingDownload(id, static_cast<int>(blockNumber), location, url, blockSize, keep ? 1 : 0,
                                   keptFile);
        } else if (transferMethod == kTransferMethodTarvoData ||
                   transferMethod == kTransferMethodTarvoEverything) {
            // For these two methods the URL decides: a block that has one is streamed directly,
            // and one without goes through a setup job first.
            if (!url.empty())
                QueueStreamingDownload(id, static_cast<int>(blockNumber), location, url, blockSize,
                                       keep ? 1 : 0, keptFile);
            else
                QueueTarvoDownloadSetup(id, static_cast<int>(blockNumber), location, url, blockSize,
                                        keep ? 1 : 0, keptFile);
        } else {
            LogTo(
                CLog, kLogError,
                StringFormat("%s - ERROR: TransferMethod <%s> not supported", where, transferMethod.c_str()));
            // The walk stops at the first block that gets this far, because the method is the same
            // for all blocks. If every block was refused or skipped, the method is never looked
            // at.
            return totalKb;
        }
        ++queued;
    }
    LogTo(CLog, kLogInfo, StringFormat("%s - <%d> items queued for download", where, queued));
    return totalKb;
}

// Creates a download job, fills it from the manager and the block, and hands it to the transfer
// queue.
void CZantroConnectMgr::QueueStreamingDownload(const std::string& blockId, int blockNumber,
                                               const std::string& location, const std::string& url,
                                               int64_t size, int keep, const std::string& keptFile) {
    static const char* const where = "CZantroConnectMgr::QueueStreamingDownload";
    auto* job = new CServerDownloadJob;
    job->CZantroConnectMgr = this;
    FillDownloadJob(*this, *job, blockId, blockNumber, location, url, size, keep, keptFile, "/dl/%s/%d");
    // The type, the description and the dump are read before the job is handed to the queue;
    // nothing here touches the job afterwards.
    const std::string type = job->GetJobType();
    const std::string description = job->GetDescription();
    std::string line =
        StringFormat("%s - Job: Queued Block <%d> Job %s", where, blockNumber, description.c_str());
    if (DetailedLoggingEnabled)
        line += "\n" + job->Dump("");
    TransferCMThreadedJobQ->AddJobAndLog(job, where);
    LogPassStatistics(StringFormat("%s::%s", where, type.c_str()), 0);
    LogTo(CLog, kLogInfo, line);
    ++JobIndex;
}

// Works like the streaming variant, but the setup job goes to the compression queue. Both share
// the job index, so numbers run on across the two queues.
void CZantroConnectMgr::QueueTarvoDownloadSetup(const std::string& blockId, int blockNumber,
                                                const std::string& location, const std::string& url,
                                                int64_t size, int keep, const std::string& keptFile) {
    static const char* const where = "CZantroConnectMgr::QueueTarvoDownloadSetup";
    auto* job = new CTarvoDownloadSetupJob;
    job->CZantroConnectMgr = this;
    FillDownloadJob(*this, *job, blockId, blockNumber, location, url, size, keep, keptFile,
                    "/tarvoDownloadSetup/%s/%d");
    // This must follow the fill, which copies the manager's timeout and would overwrite the value.
    job->BlockingTimeout = 300;
    const std::string type = job->GetJobType();
    const std::string description = job->GetDescription();
    std::string line =
        StringFormat("%s - Job: Queued Block <%d> Job %s", where, blockNumber, description.c_str());
    if (DetailedLoggingEnabled)
        line += StringFormat("\n%s", job->Dump("").c_str());
    CompressionCMThreadedJobQ->AddJobAndLog(job, where);
    LogPassStatistics(StringFormat("%s::%s", where, type.c_str()), 0);
    LogTo(CLog, kLogInfo, line);
    // Raised only now because the job already took the old value: with index 5, this job carries 5
    // and the next one 6.
    ++JobIndex;
}
