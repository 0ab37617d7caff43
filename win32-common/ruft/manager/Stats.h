// The statistics of one RUFT job, fed by the messages tvcp sends, and the two snapshots handed to
// callbacks: JobStats for the session and FileStats for the current file.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace Tarvo::RuftManager {

struct MgmtArgs;

// The session's snapshot.
struct JobStats {
    std::string job_id;
    int32_t job_state = 0;
    std::string src_loc_path;
    std::string dst_loc_path;
    uint16_t udp_port = 0;
    uint64_t target_rate = 0;
    uint64_t min_rate = 0;
    std::string encryption;
    std::string policy;
    uint64_t elapsed_ms = 0;
    uint64_t total_bytes_written = 0;
    uint64_t files_complete = 0;
    uint64_t files_failed = 0;
    int32_t err_code = 0;
    std::string err_description;
    uint64_t measured_link_rate_kbps = 0;
    std::string cookie;
    int32_t ruft_version = 0;
    std::string host;
    uint64_t start_time_ms = 0;
    std::string token;
    uint64_t precalc_total_bytes = 0;
    uint64_t precalc_total_files = 0;
    uint64_t total_lost_bytes = 0;
    uint64_t total_transferred_bytes = 0;
    std::string user;
    bool remote = false;
    int32_t direction = 0;
    int32_t delay = 0;
    bool initiatedByOther = false;
    uint64_t transfers_attempted = 0;
    uint64_t transfers_failed = 0;
    uint64_t transfers_passed = 0;
    uint64_t transfers_skipped = 0;
    uint64_t pathscans_attempted = 0;
    uint64_t pathscans_failed = 0;
    uint64_t pathscans_irregular = 0;
    uint64_t pathscans_excluded = 0;
    std::string manifestfile_path;
};

// The current file's snapshot.
struct FileStats {
    std::string filename;
    int32_t file_state = 0;
    uint64_t file_size = 0;
    uint64_t bytes_written = 0;
    uint64_t bytes_cont = 0;
    uint64_t start_byte = 0;
    uint64_t end_byte = 0;
    uint64_t rate_cap = 0;
    int32_t err_code = 0;
    std::string err_description;
};

class Stats {
public:
    // File states.
    static constexpr int32_t kNoFile = 0, kTransferring = 1, kFailed = 2, kFinished = 3;

    virtual ~Stats() = default;
    // STATS and STOP.
    virtual void OnFileMessage(const MgmtArgs& args);
    // ERROR and FILEERROR.
    virtual void OnErrorMessage(const MgmtArgs& args);
    // Every message handed to the statistics.
    virtual void OnCounters(const MgmtArgs& args);

    // Hands a message to the statistics: file and error messages to their handlers, then the
    // counters of every message.
    void Update(const MgmtArgs& args);
    void SetError(int32_t code, const std::string& description);

    // Bytes of every finished or failed file, plus those of the current file while it transfers.
    uint64_t get_total_bytes_written() const;
    void GetFileStats(FileStats& stats, uint64_t rateCap) const;
    // The session part of a JobStats snapshot that these statistics hold.
    void FillJobStats(JobStats& stats) const;

    bool IsNewFile() const { return m_newFile; }
    int32_t ErrorCode() const { return m_errorCode; }
    uint64_t FilesComplete() const { return m_filesComplete; }

private:
    std::string m_fileName;
    int32_t m_fileState = kNoFile;
    uint64_t m_fileSize = 0;
    uint64_t m_fileBytesWritten = 0;
    uint64_t m_fileBytesContiguous = 0;
    uint64_t m_fileStartByte = 0;
    uint64_t m_fileEndByte = 0;
    int32_t m_fileErrorCode = 0;
    std::string m_fileErrorDescription;
    uint64_t m_finishedBytesWritten = 0;
    uint64_t m_filesComplete = 0;
    uint64_t m_filesFailed = 0;
    uint64_t m_savedTransferredBytes = 0;
    uint64_t m_transferredBytes = 0;
    uint64_t m_savedLostBytes = 0;
    uint64_t m_lostBytes = 0;
    int32_t m_errorCode = 0;
    std::string m_errorDescription;
    int32_t m_delay = 0;
    bool m_newFile = false;
    std::vector<std::string> m_startedFiles;
    uint64_t m_transfersAttempted = 0;
    uint64_t m_transfersFailed = 0;
    uint64_t m_transfersPassed = 0;
    uint64_t m_transfersSkipped = 0;
    uint64_t m_pathScansAttempted = 0;
    uint64_t m_pathScansFailed = 0;
    uint64_t m_pathScansIrregular = 0;
    uint64_t m_pathScansExcluded = 0;
    std::string m_manifestFile;
};

} // namespace Tarvo::RuftManager
