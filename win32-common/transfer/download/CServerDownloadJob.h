// The job that fetches one block of a server transfer over HTTPS, and what it tells the download
// window besides the transfer messages that every download job sends.
#pragma once

#include <cstdint>
#include <string>

#include "DovrelBase/cpp/WindowMessages.h"
#include "transfer/download/CDownloadJob.h"

// wParam of MSGB_FILE_COUNT when it carries the server's count of a fetched block ("ZTK-FileCount").
// The storage client announces the files it is about to store with wParam 0; the two are kept
// apart so that the window counts each image once.
inline constexpr WPARAM kFileCountOfFetchedBlock = 1;

// Fetches one block over HTTPS: GET of "/dl/<code>/<n>" or of the block's own URL. A fetch that
// fails with a transient fault (a 5xx status, a dropped or reset connection, a reply that ends
// early) is tried again after the job's back-off, as long as the connection's ErrorLimit allows
// (-1: no limit) and the transfer is not cancelled; every attempt starts with an empty file. The
// job waits while its block is unpacked: a block that arrived damaged (an item whose data do not
// match its MD5, a head that cannot be read, data that do not inflate) is fetched again, up to
// kDamagedFetches fetches in all; a block that stays damaged fails, naming the item. The block is
// reported complete to the server only once it was unpacked.
class CServerDownloadJob : public CDownloadJob {
public:
    void Execute() override;
    std::string GetJobType() override { return "ServerDownloadJob"; }
    std::string GetLogCategory() override { return "ZantroConnectMgr"; }
    std::string Dump(const std::string& indent) override;

    // True for a fetch result that another attempt may mend: an HTTP status 500 to 599, or no
    // reply because the connection was dropped, reset or timed out, or the reply ended early.
    // A 4xx status, a refused connection, a certificate failure or a local file error is not.
    static bool IsTransientFailure(int httpResult, uint32_t lastError);

private:
    // Attempts until the block has arrived (true) or a failure that is final, the budget of
    // attempts is spent or the transfer was cancelled (false).
    bool FetchWithRetries(::CLog* log, int& attempts);
    // One GET of the block into the source file; true when it answered 200.
    bool FetchBlock(::CLog* log);
    // Sets Refusal when the failed GET was a redirect to a plain (not https) address.
    void RefuseCleartextRedirect(::CLog* log);
    // The ZTK-FileCount notice (on the block's first arrival), post-processing of the arrived
    // block and, unless it was damaged, the CompleteBlock report. The damage found, or empty.
    std::string HandOnAndReportComplete(::CLog* log, int64_t start, bool firstArrival);
    // Why the fetch failed, for the download's failure report.
    std::string DescribeFailure(int attempts) const;

    // Why the block's address was refused (it, or where the server sent it, is not https), for the
    // failure report; else empty.
    std::string Refusal;
};
