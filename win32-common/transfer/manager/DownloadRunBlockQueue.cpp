// The download run's block queueing: walking the server's block list and queueing one download
// job per block.
#include "transfer/manager/DownloadRun.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <optional>
#include <system_error>
#include <utility>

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
#include "transfer/http/CZantroAccessManager.h"
#include "transfer/jobs/CMThreadedJobQ.h"
#include "transfer/jobs/JobText.h"
#include "transfer/manager/CZantroConnectMgr.h"
#include "transfer/policy/CZantroTransferPolicy.h"

namespace {

std::string DumpValue(const char* name, const std::string& value) {
    return StringFormat("    %-40s = <%s>\n", name, value.c_str());
}

// Cuts the text at its last "/" (the "/" and what follows go); empty without one.
std::string CutAtLastSeparator(const std::string& text) {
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
    job.BlockingTimeout = manager.BlockingTimeout;
    job.SetStatusWindow(manager.StatusWindow);
    job.SetStatusWindow2(manager.StatusWindow2);
    job.CancelEventManagementBlock = manager.CancelEventManagementBlock;
    job.PauseEventManagementBlock = manager.PauseEventManagementBlock;
    job.SetJobIndex(manager.JobIndex);
    job.SetApiUrl(manager.ApiUrl);
    job.SetApiKey(manager.ApiKey);
    job.ErrorLimit = manager.ErrorLimit;
}

// A decimal attribute of a block: empty reads as 0 (a missing attribute); anything but digits, or
// a value above `limit`, cannot be read.
bool ReadBlockNumber(const std::string& text, int64_t limit, int64_t& value) {
    value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9')
            return false;
        const int digit = c - '0';
        if (value > (limit - digit) / 10)
            return false;
        value = value * 10 + digit;
    }
    return true;
}

// The id of the block element that starts at or after `from`, for naming one that cannot be read.
std::string IdOfUnreadableBlock(const std::string& blocks, int from) {
    const size_t start = blocks.find("<block", static_cast<size_t>(std::max(from, 0)));
    if (start == std::string::npos)
        return "?";
    const size_t next = blocks.find("<block", start + 1);
    const std::string id =
        GetXmlAttribute(blocks.substr(start, next == std::string::npos ? next : next - start), "id");
    return id.empty() ? "?" : id;
}

} // namespace

// One block of the server's list, as its element gives it.
struct DownloadRun::DownloadBlock {
    std::string id;
    std::string number;
    std::string part;
    std::string status;
    std::string size;
    // Where its files go, after the location rules.
    std::string location;
    // A relative location that no folder of the download can hold (nothing is written for it).
    bool unplaced = false;
    std::string name;
    std::string url;
    bool keep = false;
    // The file a kept block is downloaded to (below the scratch folder).
    std::string keptFile;
    // "size" and "number" read as numbers.
    int64_t blockSize = 0;
    int64_t blockNumber = 0;
};

namespace {

constexpr const char* kQueueingWhere = "CZantroConnectMgr::StartDownloadJobForEachBlock";

// Whole kilobytes of a block added to the total (a block of 1023 bytes adds none); the total stops
// at the largest number rather than wrap.
int64_t AddBlockKb(int64_t totalKb, int64_t blockSize) {
    const int64_t blockKb = blockSize / 1024;
    return totalKb > std::numeric_limits<int64_t>::max() - blockKb ? std::numeric_limits<int64_t>::max()
                                                                   : totalKb + blockKb;
}

} // namespace

int64_t DownloadRun::StartDownloadJobForEachBlock(const std::string& transferMethod,
                                                  const std::string& localStorage,
                                                  const std::set<std::string>* only) {
    const char* const where = kQueueingWhere;
    LoggedSendMessage(m_manager.CLog, where, m_manager.StatusWindow, MSG_TRANSFER_PREP, 999, 0);
    LoggedSendMessage(m_manager.CLog, where, m_manager.StatusWindow2, MSGB_TRANSFER_START, m_manager.JobIndex,
                      0);
    BaseSettings settings(m_manager.CLog);
    int queued = 0;
    int64_t totalKb = 0;
    int position = 0;
    for (;;) {
        const std::string element = NextBlockElement(position);
        if (element.empty())
            break;
        DownloadBlock block = ReadDownloadBlock(element, localStorage, queued, settings);
        if (!AcceptDownloadBlock(block))
            continue;
        // A block fetched again goes where its first fetch went: the blocks before it count as
        // they did then.
        if (only && !only->count(block.id)) {
            ++queued;
            continue;
        }
        const KeptFile kept = FindKeptFile(block);
        if (kept == KeptFile::Refused)
            continue;
        if (!block.keptFile.empty())
            m_state.KeptBlockFiles.insert(block.keptFile);
        // A block fetched again is fetched anew: what is kept of it is what was found damaged.
        if (kept == KeptFile::Complete && !only) {
            SkipKeptBlock(block);
            continue;
        }
        LogDownloadBlock(block);
        totalKb = AddBlockKb(totalKb, block.blockSize);
        if (!QueueDownloadBlock(block, transferMethod))
            return totalKb;
        ++queued;
    }
    LogTo(m_manager.CLog, kLogInfo, StringFormat("%s - <%d> items queued for download", where, queued));
    return totalKb;
}

// The next "block" element from `position`; empty at the end of the list. An element that starts
// but cannot be cut out fails the download: the list is never shortened without a word.
std::string DownloadRun::NextBlockElement(int& position) {
    const int from = position;
    const std::string block = GetXmlElement(m_manager.Blocks, "block", position);
    if (block.empty() && position < 0) {
        const std::string unreadable = IdOfUnreadableBlock(m_manager.Blocks, from);
        LogTo(m_manager.CLog, kLogError,
              StringFormat("%s - block <%s> cannot be read: its element does not end", kQueueingWhere,
                           unreadable.c_str()));
        DownloadBlockFailures::Record(&m_manager, unreadable, "block element cannot be read");
    }
    return block;
}

DownloadRun::DownloadBlock DownloadRun::ReadDownloadBlock(const std::string& element,
                                                          const std::string& localStorage, int queued,
                                                          BaseSettings& settings) {
    DownloadBlock block;
    block.id = GetXmlAttribute(element, "id");
    block.number = GetXmlAttribute(element, "number");
    block.part = GetXmlAttribute(element, "part");
    block.status = GetXmlAttribute(element, "status");
    block.size = GetXmlAttribute(element, "size");
    std::string location = GetXmlAttribute(element, "dlloc");
    if (location.empty())
        location = GetXmlAttribute(element, "stinfo");
    // A relative location lies below the download's folder, never below the working folder.
    const std::optional<std::string> folder = DownloadPaths::BlockFolder(
        LocalBlockLocation(DownloadPaths::ToLocalSeparators(location), localStorage, queued, settings),
        localStorage);
    block.location = folder.value_or(DownloadPaths::ToLocalSeparators(location));
    block.unplaced = !folder;
    block.name = GetXmlAttribute(element, "name");
    block.url = GetXmlAttribute(element, "url");
    block.keep = GetXmlAttribute(element, "keepFile") == "true";
    return block;
}

std::vector<std::string> DownloadRun::CleartextBlockUrls() const {
    std::vector<std::string> plain;
    int position = 0;
    for (;;) {
        const std::string block = GetXmlElement(m_manager.Blocks, "block", position);
        if (block.empty())
            return plain;
        if (std::string url = GetXmlAttribute(block, "url"); IsCleartextUrl(url))
            plain.push_back(std::move(url));
    }
}

// The location rules, in their order.
std::string DownloadRun::LocalBlockLocation(std::string location, const std::string& localStorage, int queued,
                                            BaseSettings& settings) {
    if (m_manager.OverrideLocalStorageFinish)
        location = StringFormat("%s%d/", localStorage.c_str(), queued);
    if (const size_t marker = location.find("--Holding--"); marker != std::string::npos)
        location = location.substr(0, marker) + m_manager.HoldingDir + location.substr(marker + 11);
    if (location.size() > 7 && location.compare(0, 7, "ASKUSER") == 0)
        location = localStorage + location.substr(7);
    if (location == "CDROM")
        location = localStorage;
    if (settings.GetForceStudyDownloadMode())
        location = CutAtLastSeparator(location);
    return location;
}

// A block whose id or location would leave its folder, or whose number or size cannot be read, is
// refused (and recorded as failed).
bool DownloadRun::AcceptDownloadBlock(DownloadBlock& block) {
    const char* const where = kQueueingWhere;
    // Texts that become file or folder names must stay inside their folders.
    if (!platform::IsSafeNameComponent(block.id) ||
        (!block.location.empty() && !DownloadPaths::IsSafeServerFolder(block.location))) {
        LogTo(m_manager.CLog, kLogError,
              StringFormat("%s - block <%s> refused: unsafe block id or location <%s>", where,
                           block.id.c_str(), block.location.c_str()));
        DownloadBlockFailures::Record(&m_manager, block.id, "unsafe block id or location");
        return false;
    }
    if (block.unplaced) {
        LogTo(
            m_manager.CLog, kLogError,
            StringFormat("%s - block <%s> refused: its folder <%s> is relative, and so is the download's own",
                         where, block.id.c_str(), block.location.c_str()));
        DownloadBlockFailures::Record(&m_manager, block.id,
                                      "the server names the relative folder <" + block.location +
                                          "> for it, and the download's own folder is relative too");
        return false;
    }
    if (!ReadBlockNumber(block.size, std::numeric_limits<int64_t>::max(), block.blockSize) ||
        !ReadBlockNumber(block.number, std::numeric_limits<int>::max(), block.blockNumber)) {
        LogTo(m_manager.CLog, kLogError,
              StringFormat("%s - block <%s> refused: its number <%s> or size <%s> cannot be read", where,
                           block.id.c_str(), block.number.c_str(), block.size.c_str()));
        DownloadBlockFailures::Record(&m_manager, block.id, "block number or size cannot be read");
        return false;
    }
    return true;
}

// A kept block of a URL is downloaded to a file named by a digest of its resource (whose name holds
// the transfer code); when that file is there whole already, the block is not downloaded again.
DownloadRun::KeptFile DownloadRun::FindKeptFile(DownloadBlock& block) {
    const char* const where = kQueueingWhere;
    if (block.url.empty())
        return KeptFile::None;
    LogTo(m_manager.CLog, kLogInfo,
          StringFormat("%s - Grabbing file from URL <%s>", where, block.url.c_str()));
    if (!block.keep)
        return KeptFile::None;
    const std::string& url = block.url;
    const size_t resource = url.find("resource=");
    block.name = resource != std::string::npos ? url.substr(resource + 9)
                                               : (url.size() > 9 ? url.substr(9) : std::string());
    if (!platform::IsSafeNameComponent(block.name)) {
        LogTo(m_manager.CLog, kLogError,
              StringFormat("%s - block <%s> refused: unsafe resource name <%s>", where, block.id.c_str(),
                           block.name.c_str()));
        DownloadBlockFailures::Record(&m_manager, block.id, "unsafe resource name");
        return KeptFile::Refused;
    }
    block.keptFile = DownloadPaths::KeptBlockFile(m_manager.ScratchDir, block.name);
    std::error_code error;
    const auto existing = std::filesystem::file_size(block.keptFile, error);
    return !error && existing == static_cast<uint64_t>(block.blockSize) ? KeptFile::Complete : KeptFile::None;
}

// A block kept whole by an earlier run is not fetched again: its job hands the kept file to
// post-processing as if it had just arrived, so that it is judged as a fetched block is (fetched
// again when damaged) and reported complete once it was delivered.
void DownloadRun::SkipKeptBlock(const DownloadBlock& block) {
    LogTo(m_manager.CLog, kLogInfo,
          StringFormat("%s - Download is being skipped: block <%s> is kept whole in <%s>", kQueueingWhere,
                       block.id.c_str(), block.keptFile.c_str()));
    QueueStreamingDownload(block.id, static_cast<int>(block.blockNumber), block.location, block.url,
                           block.blockSize, 1, block.keptFile, true);
}

void DownloadRun::RemoveKeptBlockFiles() {
    static const char* const where = "CZantroConnectMgr::RemoveKeptBlockFiles";
    for (const std::string& file : std::exchange(m_state.KeptBlockFiles, {})) {
        std::error_code error;
        // The link itself, never what it points to; a file a store took already is gone.
        if (std::filesystem::remove(file, error))
            LogTo(m_manager.CLog, kLogInfo,
                  StringFormat("%s - removed the kept block <%s>: the download is complete", where,
                               file.c_str()));
        else if (error)
            LogTo(m_manager.CLog, kLogWarn,
                  StringFormat("%s - the kept block <%s> cannot be removed: %s", where, file.c_str(),
                               error.message().c_str()));
    }
}

void DownloadRun::LogDownloadBlock(const DownloadBlock& block) {
    LogTo(m_manager.CLog, kLogInfo,
          StringFormat("%s - DL Info: [%s/%s/%s/%s/%s/%s/%s/%s]", kQueueingWhere, block.id.c_str(),
                       block.number.c_str(), block.part.c_str(), block.status.c_str(), block.size.c_str(),
                       block.location.c_str(), block.name.c_str(), block.url.c_str()));
    LogTo(m_manager.CLog, kLogDebug,
          "DL Info:\n" + DumpValue("xmlBlockIdValue", block.id) + DumpValue("xmlBlockIndex", block.number) +
              DumpValue("xmlPartValue", block.part) + DumpValue("xmlStatusValue", block.status) +
              DumpValue("xmlSizeValue", block.size) + DumpValue("xmlLocationValue", block.location) +
              DumpValue("xmlItemName", block.name) + DumpValue("xmlUrlValue", block.url));
}

// The block's download job by the transfer method: streamed, or set up for RUFT when the block has
// no URL. False for a method this program does not know.
bool DownloadRun::QueueDownloadBlock(const DownloadBlock& block, const std::string& transferMethod) {
    const int number = static_cast<int>(block.blockNumber);
    const int keep = block.keep ? 1 : 0;
    if (transferMethod == kTransferMethodStream) {
        QueueStreamingDownload(block.id, number, block.location, block.url, block.blockSize, keep,
                               block.keptFile);
    } else if (transferMethod == kTransferMethodTarvoData ||
               transferMethod == kTransferMethodTarvoEverything) {
        if (!block.url.empty())
            QueueStreamingDownload(block.id, number, block.location, block.url, block.blockSize, keep,
                                   block.keptFile);
        else
            QueueTarvoDownloadSetup(block.id, number, block.location, block.url, block.blockSize, keep,
                                    block.keptFile);
    } else {
        LogTo(m_manager.CLog, kLogError,
              StringFormat("%s - ERROR: TransferMethod <%s> not supported", kQueueingWhere,
                           transferMethod.c_str()));
        return false;
    }
    return true;
}

void DownloadRun::QueueStreamingDownload(const std::string& blockId, int blockNumber,
                                         const std::string& location, const std::string& url, int64_t size,
                                         int keep, const std::string& keptFile, bool keptWhole) {
    static const char* const where = "CZantroConnectMgr::QueueStreamingDownload";
    auto* job = new CServerDownloadJob;
    job->CZantroConnectMgr = &m_manager;
    FillDownloadJob(m_manager, *job, blockId, blockNumber, location, url, size, keep, keptFile, "/dl/%s/%d");
    job->LookAhead = &m_state.FetchedBlocks;
    job->KeptWhole = keptWhole;
    const std::string type = job->GetJobType();
    const std::string description = job->GetDescription();
    std::string line =
        StringFormat("%s - Job: Queued Block <%d> Job %s", where, blockNumber, description.c_str());
    if (m_manager.DetailedLoggingEnabled)
        line += "\n" + job->Dump("");
    m_manager.TransferCMThreadedJobQ->AddJobAndLog(job, where);
    m_manager.LogPassStatistics(StringFormat("%s::%s", where, type.c_str()), 0);
    LogTo(m_manager.CLog, kLogInfo, line);
    ++m_manager.JobIndex;
}

void DownloadRun::QueueTarvoDownloadSetup(const std::string& blockId, int blockNumber,
                                          const std::string& location, const std::string& url, int64_t size,
                                          int keep, const std::string& keptFile) {
    static const char* const where = "CZantroConnectMgr::QueueTarvoDownloadSetup";
    auto* job = new CTarvoDownloadSetupJob;
    job->CZantroConnectMgr = &m_manager;
    FillDownloadJob(m_manager, *job, blockId, blockNumber, location, url, size, keep, keptFile,
                    "/tarvoDownloadSetup/%s/%d");
    job->BlockingTimeout = 300;
    const std::string type = job->GetJobType();
    const std::string description = job->GetDescription();
    std::string line =
        StringFormat("%s - Job: Queued Block <%d> Job %s", where, blockNumber, description.c_str());
    if (m_manager.DetailedLoggingEnabled)
        line += StringFormat("\n%s", job->Dump("").c_str());
    m_manager.CompressionCMThreadedJobQ->AddJobAndLog(job, where);
    m_manager.LogPassStatistics(StringFormat("%s::%s", where, type.c_str()), 0);
    LogTo(m_manager.CLog, kLogInfo, line);
    ++m_manager.JobIndex;
}
