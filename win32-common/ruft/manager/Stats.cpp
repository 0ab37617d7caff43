/*
 * Folds the messages of one transfer job into running totals and the state of the current file,
 * and copies them out as snapshots. Update picks a handler by command and then refreshes the
 * counters, so one message can change both. Absent fields read as zero or empty text, and most
 * values are replaced rather than kept, so a message that omits one clears it. Nothing here takes
 * a lock, so callers have to serialise updates and snapshots themselves.
 */
#include "ruft/manager/Stats.h"

#include "platform/tarvo/Log.h"
#include "ruft/manager/MgmtProtocol.h"
#include "ruft/manager/TraceScope.h"

#include <algorithm>
#include <cinttypes>

namespace Tarvo::RuftManager {

namespace {

// The lost bytes a version 1 session reports: the number after the second "/" of BlockInfo (or
// after the last one there is).
uint64_t LostFromBlockInfo(const std::string& blockInfo) {
    // For "3/7/4096" the first pass moves `at` to 2 and the second to 4, so 4096 is read. Text
    // without a slash is read from its start.
    size_t at = 0;
    for (int slashes = 0; slashes < 2; ++slashes) {
        const size_t slash = blockInfo.find('/', at);
        if (slash == std::string::npos)
            break;
        at = slash + 1;
    }
    // A scratch message lends its GetNumber, so digits are read by the same rules as any field.
    // `at` is at most the text's length, so substr cannot throw.
    MgmtArgs number;
    number.Set(MgmtArgs::BlockInfo, blockInfo.substr(at));
    return number.GetNumber(MgmtArgs::BlockInfo);
}

int32_t Int32(const MgmtArgs& args, int field) {
    return static_cast<int32_t>(args.GetNumber(field));
}

} // namespace

void Stats::Update(const MgmtArgs& args) {
    switch (args.command) {
    case kMgmtStats:
    case kMgmtStop:
        OnFileMessage(args);
        break;
    case kMgmtError:
    case kMgmtFileError:
        OnErrorMessage(args);
        break;
    default:
        break;
    }
    OnCounters(args);
}

void Stats::OnFileMessage(const MgmtArgs& args) {
    // Cleared on each STATS or STOP, so the flag holds only until the next such message; error
    // messages leave it as it was.
    m_newFile = false;
    // Version 1 counts per file from its start byte, so the saved total of earlier files is added.
    // With 1000 saved, Written 700 and StartByte 200 the total is 1500. Other versions send totals
    // that are taken as they stand.
    if (args.version == 1) {
        m_transferredBytes =
            m_savedTransferredBytes + args.GetNumber(MgmtArgs::Written) - args.GetNumber(MgmtArgs::StartByte);
        m_lostBytes = m_savedLostBytes + LostFromBlockInfo(args.Get(MgmtArgs::BlockInfo));
    } else {
        m_lostBytes = args.GetNumber(MgmtArgs::Loss);
        m_transferredBytes = args.GetNumber(MgmtArgs::TransferBytes);
    }
    const std::string& name = args.Get(MgmtArgs::File);
    if (args.command == kMgmtStats) {
        m_fileState = kTransferring;
        // A name stays listed from its first STATS until its STOP, so repeated progress messages,
        // even interleaved between files, mark each file as new once.
        if (std::find(m_startedFiles.begin(), m_startedFiles.end(), name) == m_startedFiles.end()) {
            m_newFile = true;
            m_startedFiles.push_back(name);
        }
    } else {
        m_fileState = kFinished;
        m_finishedBytesWritten += args.GetNumber(MgmtArgs::Written);
        ++m_filesComplete;
        platform::tarvo::as_dbg(1,
                                "RUFT Stats: file finished, bytes written by file:%" PRIu64
                                ", total bytes written so far:%" PRIu64,
                                args.GetNumber(MgmtArgs::Written), m_finishedBytesWritten);
        // These become the base for the next version 1 file, so they are saved only after this
        // message's own totals were worked out from the old base.
        m_savedTransferredBytes = m_transferredBytes;
        m_savedLostBytes = m_lostBytes;
        // Dropping the name lets a later STATS for the same file count as new again. A STOP
        // without an earlier STATS finds nothing to erase.
        const auto started = std::find(m_startedFiles.begin(), m_startedFiles.end(), name);
        if (started != m_startedFiles.end())
            m_startedFiles.erase(started);
    }
    m_fileName = name;
    m_fileSize = args.GetNumber(MgmtArgs::Size);
    m_fileBytesWritten = args.GetNumber(MgmtArgs::Written);
    m_fileBytesContiguous = args.GetNumber(MgmtArgs::Bytescont);
    m_fileErrorCode = Int32(args, MgmtArgs::Code);
    m_fileErrorDescription = args.Get(MgmtArgs::Description);
    m_fileStartByte = args.GetNumber(MgmtArgs::StartByte);
    m_fileEndByte = args.GetNumber(MgmtArgs::EndByte);
    m_delay = Int32(args, MgmtArgs::Delay);
}

void Stats::OnErrorMessage(const MgmtArgs& args) {
    if (args.command == kMgmtError) {
        m_errorCode = Int32(args, MgmtArgs::Code);
        m_errorDescription = args.Get(MgmtArgs::Description);
        // Raises the base to what has been moved so far, so version 1 figures that follow are
        // added on top of the interrupted file's bytes.
        if (args.version == 1) {
            m_savedTransferredBytes = m_transferredBytes;
            m_savedLostBytes = m_lostBytes;
        }
        // A session error fails the current file only while it is transferring; a file that
        // already ended keeps its state and its own error.
        if (m_fileState == kTransferring) {
            m_fileState = kFailed;
            m_fileErrorCode = Int32(args, MgmtArgs::Code);
            m_fileErrorDescription = args.Get(MgmtArgs::Description);
            m_finishedBytesWritten += args.GetNumber(MgmtArgs::Written);
            ++m_filesFailed;
        }
        return;
    }
    // A file error describes its file in full, so the fields are set whatever the earlier state
    // was. The session's error code and description stay untouched.
    m_fileName = args.Get(MgmtArgs::File);
    m_fileSize = args.GetNumber(MgmtArgs::Size);
    m_fileBytesWritten = args.GetNumber(MgmtArgs::Written);
    m_fileBytesContiguous = args.GetNumber(MgmtArgs::Bytescont);
    m_fileStartByte = args.GetNumber(MgmtArgs::StartByte);
    m_fileEndByte = args.GetNumber(MgmtArgs::EndByte);
    m_fileState = kFailed;
    m_fileErrorCode = Int32(args, MgmtArgs::Code);
    m_fileErrorDescription = args.Get(MgmtArgs::Description);
    m_finishedBytesWritten += args.GetNumber(MgmtArgs::Written);
    m_delay = Int32(args, MgmtArgs::Delay);
}

// Replaces the values instead of adding to them: a message without these fields sets the counters
// to 0 and the manifest path to empty text.
void Stats::OnCounters(const MgmtArgs& args) {
    m_transfersAttempted = args.GetNumber(MgmtArgs::TransfersAttempted);
    m_transfersFailed = args.GetNumber(MgmtArgs::TransfersFailed);
    m_transfersPassed = args.GetNumber(MgmtArgs::TransfersPassed);
    m_transfersSkipped = args.GetNumber(MgmtArgs::TransfersSkipped);
    m_pathScansAttempted = args.GetNumber(MgmtArgs::PathScansAttempted);
    m_pathScansFailed = args.GetNumber(MgmtArgs::PathScansFailed);
    m_pathScansIrregular = args.GetNumber(MgmtArgs::PathScansIrregular);
    m_pathScansExcluded = args.GetNumber(MgmtArgs::PathScansExcluded);
    m_manifestFile = args.Get(MgmtArgs::ManifestFile);
}

void Stats::SetError(int32_t code, const std::string& description) {
    m_errorCode = code;
    m_errorDescription = description;
}

// With 5000 bytes from ended files and a current file at 300 this gives 5300. Once the file ends,
// the first term alone counts, so its bytes are not added twice.
uint64_t Stats::get_total_bytes_written() const {
    TraceScope trace("get_total_bytes_written");
    return m_finishedBytesWritten + (m_fileState == kTransferring ? m_fileBytesWritten : 0);
}

void Stats::GetFileStats(FileStats& stats, uint64_t rateCap) const {
    stats.filename = m_fileName;
    stats.file_state = m_fileState;
    stats.file_size = m_fileSize;
    stats.bytes_written = m_fileBytesWritten;
    stats.bytes_cont = m_fileBytesContiguous;
    stats.start_byte = m_fileStartByte;
    stats.end_byte = m_fileEndByte;
    stats.rate_cap = rateCap;
    stats.err_code = m_fileErrorCode;
    stats.err_description = m_fileErrorDescription;
}

// Writes just the fields held here; the caller supplies the others, such as the job id, state and
// rates.
void Stats::FillJobStats(JobStats& stats) const {
    stats.total_bytes_written = get_total_bytes_written();
    stats.files_complete = m_filesComplete;
    stats.files_failed = m_filesFailed;
    stats.err_code = m_errorCode;
    stats.err_description = m_errorDescription;
    stats.total_lost_bytes = m_lostBytes;
    stats.total_transferred_bytes = m_transferredBytes;
    stats.delay = m_delay;
    stats.transfers_attempted = m_transfersAttempted;
    stats.transfers_failed = m_transfersFailed;
    stats.transfers_passed = m_transfersPassed;
    stats.transfers_skipped = m_transfersSkipped;
    stats.pathscans_attempted = m_pathScansAttempted;
    stats.pathscans_failed = m_pathScansFailed;
    stats.pathscans_irregular = m_pathScansIrregular;
    stats.pathscans_excluded = m_pathScansExcluded;
    stats.manifestfile_path = m_manifestFile;
}

} // namespace Tarvo::RuftManager
