// The job that fetches one block of a server transfer over HTTPS, and what it tells the download
// window besides the transfer messages that every download job sends.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "DovrelBase/cpp/WindowMessages.h"
#include "transfer/download/CDownloadJob.h"
#include "transfer/jobs/BlockVerdict.h"
#include "transfer/jobs/ReadyBlockBound.h"

// wParam of MSGB_FILE_COUNT when it carries the server's count of a fetched block ("ZTK-FileCount").
// The storage client announces the files it is about to store with wParam 0; the two are kept
// apart so that the window counts each image once.
inline constexpr WPARAM kFileCountOfFetchedBlock = 1;

// Fetches one block over HTTPS: GET of "/dl/<code>/<n>" or of the block's own URL. A fetch that
// fails with a transient fault (a 5xx status, a dropped or reset connection, a reply that ends
// early) is tried again after the job's back-off, as long as the connection's ErrorLimit allows
// (-1: no limit) and the transfer is not cancelled; every attempt starts with an empty file. The
// job hands the block that arrived to post-processing and ends, so that its thread fetches the
// next block while this one is unpacked; the block keeps its place among the fetched blocks
// (LookAhead) until its verdict is in. The verdict goes to a job that follows this one with its
// values (Successor): a block unpacked sound is reported complete to the server then, and only
// then; a block that arrived damaged (an item whose data do not match its MD5, a head that cannot
// be read, data that do not inflate) is queued to be fetched again, up to kDamagedFetches fetches
// in all; a block that stays damaged fails, naming the item. A block whose file an earlier run
// left whole (KeptWhole) is not fetched: the file is judged as if it had just arrived, and fetched
// again when it is damaged.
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

    // The places of the fetched blocks that wait for their verdicts (not owned; none: no bound).
    ReadyBlockBound* LookAhead = nullptr;
    // Arrivals of the block so far that were damaged.
    int DamagedFetches = 0;
    // The block's file (TmpFile) is here whole from an earlier run: it goes to post-processing
    // without a fetch, and a fetch follows only when it turns out damaged.
    bool KeptWhole = false;

private:
    // Attempts until the block has arrived (true) or a failure that is final, the budget of
    // attempts is spent or the transfer was cancelled (false).
    bool FetchWithRetries(::CLog* log, int& attempts);
    // One GET of the block into the source file; true when it answered 200.
    bool FetchBlock(::CLog* log);
    // Sets Refusal when the failed GET was a redirect to a plain (not https) address.
    void RefuseCleartextRedirect(::CLog* log);
    // The ZTK-FileCount notice (on the block's first arrival), then the arrived block handed to
    // post-processing, its verdict to the successor.
    void HandOn(::CLog* log, int64_t start);
    // A job with this one's values, its place and connection, to act on the block's verdict or
    // fetch the block again.
    std::unique_ptr<CServerDownloadJob> Successor();
    // On the verdict: the CompleteBlock report (with the fetch's `milliseconds`), another fetch
    // queued, or the block failed.
    void Decide(BlockVerdict::Outcome outcome, const std::string& damage, int milliseconds);
    // Queues the successor on the "Transfer" queue to fetch the block again.
    void FetchAgain(::CLog* log);
    // Why the fetch failed, for the download's failure report.
    std::string DescribeFailure(int attempts) const;

    // Why the block's address was refused (it, or where the server sent it, is not https), for the
    // failure report; else empty.
    std::string Refusal;
    // Held from before the fetch until the verdict is in.
    ReadyBlockBound::Place m_place;
};
