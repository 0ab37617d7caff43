// The job that fetches one block through the RUFT layer.
#pragma once

#include <cstdint>
#include <string>

#include "transfer/download/CDownloadJob.h"

class CLog;
class CTarvoDownloadSetupJob;
class RuftError;
class StopWatch;
struct TarvoStatusContext;

// Fetches one block through the RUFT layer, with retries, then continues like the server job.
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
    RuftError* FetchThroughTvcp(::CLog* log, TarvoStatusContext* context, const std::string& remote,
                                const std::string& local, bool& success, bool& viaHttps);
    void FetchOverHttps(::CLog* log, ::StopWatch& watch);
    void HandOnReceivedFile(::CLog* log, const std::string& local, ::StopWatch& watch);
};
