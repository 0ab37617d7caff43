/*
 * Asks the server over HTTP to prepare the RUFT download of one block and, once the answer is 200,
 * queues a second job that moves the data. Control runs straight through Execute: cancel check,
 * block file, connection settings, one GET, a second cancel check, then the hand-over to the
 * Transfer queue. The connection object holds both the request's settings and its resulting
 * status, so it is configured before the GET and read after it. A refused request, a missing queue
 * or an exception reports the block as failed; a cancel ends the job without such a report.
 */
#include <cinttypes>
#include <exception>
#include <stdexcept>

#include "DovrelBase/cpp/DumpLayout.h"
#include "DovrelBase/cpp/ExceptionLog.h"
#include "DovrelBase/cpp/Log.h"
#include "DovrelBase/cpp/StopWatch.h"
#include "DovrelBase/cpp/StringFormat.h"
#include "platform/core/Clock.h"
#include "ruft/RuftError.h"
#include "transfer/download/CTarvoDownloadSetupJob.h"
#include "transfer/download/CTarvoDownloadTransferJob.h"
#include "transfer/http/SecretMask.h"
#include "transfer/jobs/CMThreadedJobQ.h"
#include "transfer/jobs/JobText.h"
#include "transfer/jobs/TransferJobOwner.h"

std::string CTarvoDownloadSetupJob::Dump(const std::string& indent) {
    return DumpHeader(indent, "CTarvoDownloadSetupJob:", this) + CDownloadJob::Dump(indent + "    ");
}

// A cancel, a status other than 200 and a missing queue end in a normal return; exceptions are
// rethrown after the block was reported failed.
void CTarvoDownloadSetupJob::Execute() {
    static const char* const where = "CTarvoDownloadSetupJob::Execute";
    ::CLog* jobLog = CJob::GetLogger();
    try {
        if (!IsNotCancelled()) {
            LogTo(jobLog, kLogInfo,
                  StringFormat("%s - called for <%s><%s>.  CANCELLED before START\n", where,
                               GetJobType().c_str(), AddressText(this).c_str()));
            return;
        }
        // Monotonic time, so that a change of the system clock cannot distort the duration logged
        // at the end.
        const int64_t start = platform::GetClock().MonotonicMs();
        // The connection is first used after this call, so the settings below rely on its success.
        if (!BeginBlockFile())
            return;
        CZantroConnect->SetStreamAccessUrl(StreamAccessUrl);
        CZantroConnect->SetTarvoAccessUrl(TarvoAccessUrl);
        CZantroConnect->ModerateLoggingEnabled = ModerateLoggingEnabled;
        CZantroConnect->DetailedLoggingEnabled = DetailedLoggingEnabled;
        ::CLog* log = CZantroConnect->Logger;
        LogTo(
            log, kLogInfo,
            StringFormat("%s - called for <%s><%s>", where, GetJobType().c_str(), AddressText(this).c_str()) +
                CallDetail());

        // The request below goes to URI alone, so a block that brings its own URL is turned away
        // before anything is sent. The throw lands in the std::exception handler below, which
        // reports the block failed with this text.
        if (!DownloadUrl.empty())
            throw std::runtime_error(
                StringFormat("%s - this job does not support downloading resources", where));

        const std::string reply = CZantroConnect->SubmitHttpRequest(
            where, CZantroConnect->TarvoCZantroAccessManager.get(), "GET", URI, std::string());
        LogTo(log, kLogInfo,
              StringFormat("%s - SubmitHttpRequest returned <%s> in response to <%s>", where,
                           MaskSecrets(reply, ApiKey).c_str(), MaskSecrets(URI, ApiKey).c_str()));
        // The outcome is read from the connection; the reply text is only logged. Exactly 200
        // counts as success, so a 204 would fail the block too.
        if (CZantroConnect->HttpResult != 200) {
            LogTo(log, kLogError,
                  StringFormat("%s - Non-200 HTTP Code -> <%d>", where, CZantroConnect->HttpResult));
            ReportBlockFailed(
                StringFormat("RUFT set-up failed with HTTP result %d", CZantroConnect->HttpResult));
            return;
        }
        // A cancel may have come in while the request was under way; checking again keeps a
        // cancelled transfer from queuing more work.
        if (!IsNotCancelled()) {
            LogTo(jobLog, kLogInfo,
                  StringFormat("%s - called for <%s><%s>.  CANCELLED after SETUP but before DOWNLOAD\n",
                               where, GetJobType().c_str(), AddressText(this).c_str()));
            return;
        }

        // This method owns the job until the queue takes it, hence the delete when there is no
        // queue.
        auto* transferJob = new CTarvoDownloadTransferJob(this);
        std::string chain = StringFormat("%s - Daisy chain from <%s><%s> to <%s><%s>", where,
                                         GetJobType().c_str(), AddressText(this).c_str(),
                                         transferJob->GetJobType().c_str(), AddressText(transferJob).c_str());
        if (DetailedLoggingEnabled)
            chain += StringFormat(" for\n%s\n\n%s", DumpText().c_str(), transferJob->DumpText().c_str());
        LogTo(log, kLogInfo, chain);

        // Taken before the hand-over: once the job is queued, another thread may run it, so the
        // log lines after AddJobAndLog use these strings and not the pointer.
        const std::string description = transferJob->GetDescription();
        const std::string transferDump = DetailedLoggingEnabled ? transferJob->Dump("") : std::string();
        CMThreadedJobQ* queue = CZantroConnectMgr ? CZantroConnectMgr->TransferCMThreadedJobQ : nullptr;
        if (!queue) {
            LogTo(log, kLogError, StringFormat("%s - no Transfer queue for the RUFT transfer job", where));
            delete transferJob;
            ReportBlockFailed("no Transfer queue");
            return;
        }
        queue->AddJobAndLog(transferJob, where);
        queue->resume();
        LogPassStatistics(StringFormat("%s::%s", where, "CTarvoDownloadTransferJob"));
        std::string queued =
            StringFormat("%s - Job: Queued Block <%d> Job %s", where, BlockIndex, description.c_str());
        if (DetailedLoggingEnabled)
            queued += "\n" + transferDump;
        LogTo(log, kLogInfo, queued);
        LogTimerMilliseconds(where, SourceFile,
                             static_cast<uint32_t>(platform::GetClock().MonotonicMs() - start), 1);
    } catch (const TarvoException& exception) {
        LogTo(jobLog, kLogInfo,
              StringFormat("%s - TarvoException* thrown: %s", where, exception.GetText().c_str()));
        // The report gets a fixed text and the exception's own text goes to the log, whereas the
        // std::exception handler passes what() on to the report.
        ReportBlockFailed("RUFT set-up failed");
        throw;
    } catch (const std::exception& exception) {
        LogTo(jobLog, kLogInfo, StringFormat("%s - exception <%s>", where, exception.what()));
        ReportBlockFailed(exception.what());
        throw;
    } catch (...) {
        LogTo(jobLog, kLogInfo, StringFormat("%s - exception: (...)", where));
        ReportBlockFailed("RUFT set-up failed");
        throw;
    }
}
