// The job that fetches one block through the RUFT layer.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "transfer/download/CDownloadJob.h"

class CLog;
class CTarvoDownloadSetupJob;
class RuftError;
class StopWatch;
struct TarvoStatusContext;

// Fetches one block through the RUFT layer, with retries, then continues like the server job: it
// waits while the block is unpacked, and a block that arrived damaged is fetched again, up to
// kDamagedFetches fetches in all, before it fails naming the item. After tvcp was lost twice in the
// transfer, the block comes over HTTPS instead, under the same rule.
class CTarvoDownloadTransferJob : public CDownloadJob {
public:
    // Every value of the set-up job (owner, pointers, texts, numbers, events, windows).
    explicit CTarvoDownloadTransferJob(CTarvoDownloadSetupJob* setupJob);
    void Execute() override;
    std::string GetJobType() override { return "CTarvoDownloadTransferJob"; }
    std::string GetLogCategory() override { return "CTarvoDownloadTransferJob"; }
    std::string Dump(const std::string& indent) override;

    // Copies the received RUFT file into `destination`; the bytes written, or -1 on failure.
    static int64_t CopyReceivedFile(const std::string& source, const std::string& destination);

private:
    // The steps of Execute.
    TarvoStatusContext* NewStatusContext(::CLog* log);
    // `viaHttps`: tvcp was lost twice in this transfer; the block is to come over HTTPS.
    std::unique_ptr<RuftError> FetchThroughTvcp(::CLog* log, TarvoStatusContext* context,
                                                const std::string& remote, const std::string& local,
                                                bool& success, bool& viaHttps);
    // The block fetched over HTTPS ("/dl/<code>/<n>") into its file; false when the fetch failed
    // (the block is then reported failed).
    bool FetchOverHttps(::CLog* log);
    // The received file copied to the block's file; false when that failed (reported failed).
    bool TakeReceivedFile(::CLog* log, const std::string& local);
    // The arrived block unpacked and, when sound, reported complete; the damage found, or empty.
    std::string HandOnAndReportComplete(::CLog* log, ::StopWatch& watch);
};
