/*
 * Fetches one block through tvcp, or over HTTPS once tvcp has been lost too often, and passes it
 * to post-processing. Execute builds the connection and the status context, then loops:
 * FetchThroughTvcp retries until the file is in the scratch folder, TakeReceivedFile moves it to
 * SourceFile, and HandOnAndReportComplete unpacks it and returns the damage, if there is any,
 * which decides whether another round follows. FetchOverHttps stands in for the first two steps.
 * The transfer policy remembers lost tvcps beyond a single call. Failures either throw to
 * Execute's handlers or call FailBlock and end the loop.
 */
#include <fcntl.h>

#include <cinttypes>
#include <exception>
#include <filesystem>
#include <system_error>

#include "DovrelBase/cpp/DumpLayout.h"
#include "DovrelBase/cpp/ExceptionLog.h"
#include "DovrelBase/cpp/HWException.h"
#include "DovrelBase/cpp/Log.h"
#include "DovrelBase/cpp/StopWatch.h"
#include "DovrelBase/cpp/StringFormat.h"
#include "DovrelBase/cpp/SysUtil.h"
#include "platform/core/Clock.h"
#include "platform/core/FileDescriptor.h"
#include "platform/core/SystemPaths.h"
#include "ruft/RuftError.h"
#include "ruft/TarvoStatusContext.h"
#include "ruft/session/RuftTransfer.h"
#include "transfer/download/CTarvoDownloadSetupJob.h"
#include "transfer/download/CTarvoDownloadTransferJob.h"
#include "transfer/download/DownloadPaths.h"
#include "transfer/http/CZantroConnect.h"
#include "transfer/jobs/JobText.h"
#include "transfer/policy/CZantroTransferPolicy.h"

// Copies the set-up job's values one by one and keeps no pointer to it, so the set-up job may end
// first. A field that the transfer needs has to be added here as well, or it keeps its default.
// The connection is left out on purpose: Execute creates one for this job.
CTarvoDownloadTransferJob::CTarvoDownloadTransferJob(CTarvoDownloadSetupJob* setupJob) {
    // Without a set-up job the fields keep their defaults.
    if (!setupJob)
        return;
    CZantroConnectMgr = setupJob->CZantroConnectMgr;
    CZantroTransferPolicy = setupJob->CZantroTransferPolicy;
    XferParameters = setupJob->XferParameters;
    TmpFile = setupJob->TmpFile;
    LogLevel = setupJob->LogLevel;
    // Execute joins folder and file name with a slash of its own; a folder kept as "/tmp/x/" would
    // give "/tmp/x//name".
    ScratchDir = WithoutTrailingSeparators(setupJob->ScratchDir);
    SourceFile = setupJob->SourceFile;
    URI = setupJob->URI;
    DownloadUrl = setupJob->DownloadUrl;
    StreamAccessUrl = setupJob->StreamAccessUrl;
    TarvoAccessUrl = setupJob->TarvoAccessUrl;
    UserName = setupJob->UserName;
    ApiUrl = setupJob->ApiUrl;
    ApiKey = setupJob->ApiKey;
    TransferCode = setupJob->TransferCode;
    EnvironmentName = setupJob->EnvironmentName;
    ProxyHost = setupJob->ProxyHost;
    ItemName = setupJob->ItemName;
    TrackingId = setupJob->TrackingId;
    BlockId = setupJob->BlockId;
    FileSize = setupJob->FileSize;
    ErrorLimit = setupJob->ErrorLimit;
    FileReadBufferSize = setupJob->FileReadBufferSize;
    InetReadBufferSize = setupJob->InetReadBufferSize;
    BlockingTimeout = setupJob->BlockingTimeout;
    CompressionFlag = setupJob->CompressionFlag;
    DeleteOnFinish = setupJob->DeleteOnFinish;
    CancelEventManagementBlock = setupJob->CancelEventManagementBlock;
    PauseEventManagementBlock = setupJob->PauseEventManagementBlock;
    ZantroConnectStatusFcn = setupJob->ZantroConnectStatusFcn;
    StatusWindow = setupJob->StatusWindow;
    StatusWindow2 = setupJob->StatusWindow2;
    JobIndex = setupJob->JobIndex;
    BlockIndex = setupJob->BlockIndex;
    KeepFile = setupJob->KeepFile;
    ModerateLoggingEnabled = setupJob->ModerateLoggingEnabled;
    DetailedLoggingEnabled = setupJob->DetailedLoggingEnabled;
}

std::string CTarvoDownloadTransferJob::Dump(const std::string& indent) {
    return DumpHeader(indent, "CTarvoDownloadTransferJob:", this) + CDownloadJob::Dump(indent + "    ");
}

// Returns the number of bytes copied, or -1 on failure. The data go to a ".part" file beside the
// destination, which is renamed only when complete, so a copy that breaks off never leaves a
// half-written file under the destination's name. An empty source gives 0, which is a success.
int64_t CTarvoDownloadTransferJob::CopyReceivedFile(const std::string& source,
                                                    const std::string& destination) {
    const std::string partial = destination + ".part";
    int64_t written = -1;
    {
        // The copy holds study data: its owner's alone, never written through a link.
        platform::FileDescriptor out(platform::OpenPrivateFile(partial, O_TRUNC));
        if (!out.Valid())
            return -1;
        written = platform::CopyFileInto(source, out.Get());
        // A write error may surface only at close, so a failed close voids the copy. The enclosing
        // braces make sure that the descriptor is gone before the rename.
        if (!out.Close())
            written = -1;
    }
    std::error_code error;
    if (written >= 0) {
        std::filesystem::rename(partial, destination, error);
        if (!error)
            return written;
    }
    // Reached after a failed copy or a failed rename. The error code is passed only to keep remove
    // from throwing; the result is -1 either way.
    std::filesystem::remove(partial, error);
    return -1;
}

// The status context of the block's RUFT transfer (progress to the windows, cancel event).
TarvoStatusContext* CTarvoDownloadTransferJob::NewStatusContext(::CLog* log) {
    auto* context = new TarvoStatusContext;
    TarvoStatusContext::Init(context, ZantroConnectStatusFcn, log, StatusWindow, StatusWindow2);
    context->ModerateLoggingEnabled = ModerateLoggingEnabled;
    context->DetailedLoggingEnabled = DetailedLoggingEnabled;
    context->JobIndex = CZantroConnect->JobIndex;
    context->TransferState = CZantroConnect->TransferState;
    context->OriginalLength = FileSize;
    context->CancelEventManagementBlock = CancelEventManagementBlock;
    return context;
}

// Fetches the block's file through tvcp into `local`, retrying what may be retried, until it
// arrives, fails for good, or the transfer stops. The last outcome (null when nothing was tried);
// `success` says whether the file arrived.
std::unique_ptr<RuftError> CTarvoDownloadTransferJob::FetchThroughTvcp(::CLog* log,
                                                                       TarvoStatusContext* context,
                                                                       const std::string& remote,
                                                                       const std::string& local,
                                                                       bool& success, bool& viaHttps) {
    static const char* const where = "CTarvoDownloadTransferJob::Execute";
    ::CLog* jobLog = CJob::GetLogger();
    std::unique_ptr<RuftError> error;
    RemainingErrorCount = -1;
    RetryCount = 0;
    success = false;
    // When the policy already has transfers stream, tvcp is not tried at all. The null returned
    // here is harmless because Execute tests viaHttps before it looks at the error.
    viaHttps = CZantroTransferPolicy && CZantroTransferPolicy->StreamsAfterLostTvcp();
    if (viaHttps)
        return nullptr;
    // A count of -1 means no limit: it passes this test and is not decremented. Any other count is
    // charged before the attempt, so with 2 left it drops to 1 and then to 0, and the loop stops
    // after that second attempt unless the count is set anew in between.
    while (IsRunning() && RemainingErrorCount != 0) {
        error.reset();
        if (RemainingErrorCount != -1)
            --RemainingErrorCount;
        if (!IsNotCancelled()) {
            LogTo(jobLog, kLogInfo,
                  StringFormat("%s - called for <%s><%s>.  CANCELLED in transfer loop\n", where,
                               GetJobType().c_str(), AddressText(this).c_str()));
            error = std::make_unique<RuftError>(where, "transfer was cancelled", -1);
            break;
        }
        // Looks once a second whether the pause is over. A cancel ends the wait too, so a paused
        // job cannot hang after the transfer was cancelled.
        while (CZantroConnect->Paused && IsNotCancelled()) {
            CZantroConnect->CheckForPause();
            platform::GetClock().Sleep(std::chrono::milliseconds(1000));
        }
        try {
            error = std::make_unique<RuftError>(
                RuftTransfer::DownloadFile(log, context, XferParameters, TrackingId, remote, local));
            if (error->Code == 0) {
                success = true;
                break;
            }
            // Leaves with the error set and success still false, which Execute turns into an
            // exception.
            if (!error->Retryable) {
                LogTo(log, kLogInfo,
                      StringFormat("%s - Tarvo transfer for <%s> using <%s> failed with unrecoverable "
                                   "status <%d><%s>",
                                   where, remote.c_str(), URI.c_str(), error->Code,
                                   error->GetName().c_str()));
                break;
            }
            LogTo(log, kLogInfo,
                  StringFormat("%s - Tarvo transfer for <%s> using <%s> failed with status <%d><%s>", where,
                               remote.c_str(), URI.c_str(), error->Code, error->GetName().c_str()));
            // A lost tvcp is replaced for the next try; after the transfer's second loss the block
            // comes over HTTPS instead.
            if (RuftTransfer::IsLostTvcp(*error) && CZantroTransferPolicy &&
                CZantroTransferPolicy->NoteLostTvcp()) {
                viaHttps = true;
                break;
            }
            WaitAndRetry(where, *error);
        } catch (const TarvoException& exception) {
            const std::string text = exception.GetText();
            LogTo(log, kLogInfo, StringFormat("%s - TarvoException <%s>", where, text.c_str()));
            error = std::make_unique<RuftError>(where, text, -1);
            WaitAndRetry(where, *error);
        } catch (const std::exception& exception) {
            LogTo(log, kLogInfo, StringFormat("%s - Exception thrown: %s", where, exception.what()));
            error = std::make_unique<RuftError>(where, exception.what(), -1);
            WaitAndRetry(where, *error);
        }
    }
    // A loop that never tried (the transfer had stopped already) counts as a cancel.
    if (!success && !error)
        error = std::make_unique<RuftError>(where, "transfer was cancelled", -1);
    // From here the error is never null: it holds code 0 after a success and the last failure
    // otherwise. Execute relies on that when it dereferences it.
    return error;
}

bool CTarvoDownloadTransferJob::TakeReceivedFile(::CLog* log, const std::string& local) {
    static const char* const where = "CTarvoDownloadTransferJob::Execute";
    const int64_t written = CopyReceivedFile(local, SourceFile);
    // The scratch file goes whether or not the copy worked, so no block data stay behind there and
    // another fetch starts without it.
    SysUtil::DeleteFile(log, where, "Tarvo file copied to Output", local, false);
    if (written < 0) {
        LogTo(log, kLogError,
              StringFormat("%s - could not copy the received file <%s> to <%s>", where, local.c_str(),
                           SourceFile.c_str()));
        FailBlock(log, "received RUFT file could not be copied");
        return false;
    }
    return true;
}

// Makes a single request, with no loop of its own. TrackingId "abc" and block 3 give "/dl/abc/3".
// A status other than 200 fails the block here and returns false, so the caller only has to stop.
bool CTarvoDownloadTransferJob::FetchOverHttps(::CLog* log) {
    static const char* const where = "CTarvoDownloadTransferJob::Execute";
    const std::string uri = StringFormat("/dl/%s/%d", TrackingId.c_str(), BlockIndex);
    LogTo(log, kLogInfo,
          StringFormat("%s - tvcp was lost twice: fetching <%s> over HTTPS", where, uri.c_str()));
    EmptyBlockFile(log);
    // The limit is set on the connection because the request below is made through it.
    CZantroConnect->ErrorLimit = ErrorLimit;
    const std::string reply = CZantroConnect->SubmitHttpRequest(
        where, CZantroConnect->StreamCZantroAccessManager.get(), "GET", uri, std::string());
    if (CZantroConnect->HttpResult != 200) {
        LogTo(log, kLogError,
              StringFormat("%s - Non-200 HTTP Code -> <%d> for <%s> [Return Data: %s]", where,
                           CZantroConnect->HttpResult, uri.c_str(), reply.c_str()));
        FailBlock(log,
                  StringFormat("HTTP status %d over HTTPS after tvcp was lost", CZantroConnect->HttpResult));
        return false;
    }
    return true;
}

// Returns an empty string for a sound block, else the description of the damage, with which
// Execute asks for another fetch.
std::string CTarvoDownloadTransferJob::HandOnAndReportComplete(::CLog* log, ::StopWatch& watch) {
    static const char* const where = "CTarvoDownloadTransferJob::Execute";
    LogTo(log, kLogInfo, StringFormat("%s - Start of Post Processing", where));
    // Read before the unpacking, so post-processing is not counted. The watch was started once in
    // Execute, so in a second round the figure includes the earlier one.
    const int ms = static_cast<int>(watch.GetElapsedMilliseconds());
    LogTo(log, kLogInfo, StringFormat("%s - Download of <%s> took <%d> ms", where, URI.c_str(), ms));
    const std::string damage = UnpackAndReportComplete(where, ms);
    if (damage.empty()) {
        LogTo(log, kLogInfo, StringFormat("%s - Finished\n\n", where));
        LogTimer(watch, where, SourceFile, static_cast<int>(FileSize));
    }
    return damage;
}

void CTarvoDownloadTransferJob::Execute() {
    static const char* const where = "CTarvoDownloadTransferJob::Execute";
    ::CLog* jobLog = CJob::GetLogger();
    if (!IsNotCancelled()) {
        LogTo(jobLog, kLogInfo,
              StringFormat("%s - called for <%s><%s>.  CANCELLED before START\n", where, GetJobType().c_str(),
                           AddressText(this).c_str()));
        return;
    }
    // The job works on a fresh connection tied to SourceFile; one that it already holds is
    // released first. Deleting null is allowed.
    delete CZantroConnect;
    CZantroConnect = CreateConnection(SourceFile);
    ::StopWatch watch;
    watch.Start();
    CZantroConnect->SetStreamAccessUrl(StreamAccessUrl);
    CZantroConnect->SetTarvoAccessUrl(TarvoAccessUrl);
    CZantroConnect->ModerateLoggingEnabled = ModerateLoggingEnabled;
    CZantroConnect->DetailedLoggingEnabled = DetailedLoggingEnabled;
    ::CLog* log = CZantroConnect->Logger;
    // Declared outside the try block so that each handler can release it.
    TarvoStatusContext* context = nullptr;
    try {
        LogTo(log, kLogInfo,
              StringFormat("%s - called for <%s><%s> uri = <%s>", where, GetJobType().c_str(),
                           AddressText(this).c_str(), URI.c_str()) +
                  CallDetail());
        // The id becomes part of the remote file name and of the HTTPS path, so it has to be a
        // plain name component. This throw comes before the context exists, so the handler calls
        // Delete with null.
        if (!platform::IsSafeNameComponent(TrackingId))
            throw TarvoException(where, StringFormat("unsafe tracking id <%s>", TrackingId.c_str()));

        context = NewStatusContext(log);
        const std::string remote = StringFormat("%s.%d.dat", TrackingId.c_str(), BlockIndex);
        // Here the code stands as a digest: the scratch folder's names never show it.
        const std::string local = StringFormat("%s/%s.%d.dat", ScratchDir.c_str(),
                                               DownloadPaths::NameToken(TrackingId).c_str(), BlockIndex);
        // Has no condition: a round ends the loop when the fetch fails or FetchAgainAfter declines
        // another one. The counter lives outside the loop body so that damaged arrivals add up,
        // while success and viaHttps start afresh in each round.
        for (int damagedFetches = 0;;) {
            bool success = false;
            bool viaHttps = false;
            const std::unique_ptr<RuftError> error =
                FetchThroughTvcp(log, context, remote, local, success, viaHttps);
            if (!viaHttps && !success) {
                const TarvoException exception(where, *error);
                TarvoStatusContext::Delete(context);
                // The throw lands in the TarvoException handler of this same try block, which
                // deletes the context again; the null keeps that from being a double delete.
                context = nullptr;
                throw exception;
            }
            // Whichever of the two ran has already failed the block when it returns false, so
            // leaving the loop is enough and nothing is thrown.
            if (!(viaHttps ? FetchOverHttps(log) : TakeReceivedFile(log, local)))
                break;
            if (!FetchAgainAfter(log, where, HandOnAndReportComplete(log, watch), damagedFetches))
                break;
        }
        TarvoStatusContext::Delete(context);
    } catch (const TarvoException& exception) {
        TarvoStatusContext::Delete(context);
        ReportBlockFailed(exception.GetText());
        CZantroConnect->SendTarvoFailureMessage(exception);
        // Of the four handlers only this one declares the cancel event; the others report the
        // block and the thread's failure and leave the event alone.
        DeclareCancelEvent();
        LogTarvoException(jobLog, where, exception);
        throw;
    } catch (const std::exception& exception) {
        TarvoStatusContext::Delete(context);
        ReportBlockFailed(exception.what());
        CZantroConnect->SendThreadFailureMessage(exception);
        LogStdException(jobLog, where, exception);
        // Each handler rethrows after its report, so whoever runs the job sees the failure too.
        throw;
    } catch (const HWException& exception) {
        TarvoStatusContext::Delete(context);
        ReportBlockFailed("fault");
        CZantroConnect->SendThreadFailureMessage();
        LogHWException(jobLog, where, exception);
        throw;
    } catch (...) {
        TarvoStatusContext::Delete(context);
        ReportBlockFailed("unknown failure");
        CZantroConnect->SendThreadFailureMessage();
        LogUnknownException(jobLog, where);
        throw;
    }
}
