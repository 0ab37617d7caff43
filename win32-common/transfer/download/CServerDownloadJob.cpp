#include <algorithm>
#include <cinttypes>
#include <cstdlib>

#include <strings.h>

#include <utility>

#include "DovrelBase/cpp/BaseSettings.h"
#include "DovrelBase/cpp/DumpLayout.h"
#include "DovrelBase/cpp/Log.h"
#include "DovrelBase/cpp/StopWatch.h"
#include "DovrelBase/cpp/StringFormat.h"
#include "DovrelBase/cpp/SysUtil.h"
#include "DovrelBase/cpp/WindowMessages.h"
#include "platform/core/Clock.h"
#include "platform/core/Win32Error.h"
#include "platform/net/InetKit.h"
#include "transfer/download/CServerDownloadJob.h"
#include "transfer/download/DownloadBlockFailures.h"
#include "transfer/http/CZantroAccessManager.h"
#include "transfer/jobs/CMThreadedJobQ.h"
#include "transfer/jobs/TransferJobOwner.h"

std::string CServerDownloadJob::Dump(const std::string& indent) {
    return DumpHeader(indent, "CServerDownloadJob:", this) + CDownloadJob::Dump(indent + "    ");
}

namespace {

const char* const kWhere = "CServerDownloadJob::Execute";

} // namespace

bool CServerDownloadJob::IsTransientFailure(int httpResult, uint32_t lastError) {
    if (httpResult != 0)
        return httpResult >= 500 && httpResult <= 599;
    if (lastError >= kChunkErrorDataEndLf && lastError <= kChunkErrorSize)
        return true; // the chunked reply broke off
    return lastError == platform::kInetErrorNetworkReset ||
           lastError == platform::kInetErrorConnectionReset ||
           lastError == platform::InetErrorFromWsa(platform::kWsaConnectionAborted) ||
           lastError == platform::kInetErrorTimedOut;
}

void CServerDownloadJob::Execute() {
    if (!IsNotCancelled()) {
        LogTo(CJob::GetLogger(), kLogInfo,
              StringFormat("%s - called for <%s><0x%08" PRIxPTR ">.  CANCELLED before START", kWhere,
                           GetJobType().c_str(), reinterpret_cast<uintptr_t>(this)));
        return;
    }
    // A block fetched again keeps the place its first fetch took.
    if (LookAhead && !m_place) {
        m_place = LookAhead->Take([this] { return IsCancelled(); });
        if (!m_place)
            return; // cancelled while the fetched blocks before it waited for their verdicts
    }
    const int64_t start = platform::GetClock().MonotonicMs();
    if (!BeginBlockFile())
        return;
    ::CLog* log = CZantroConnect->Logger;
    LogTo(log, kLogInfo,
          StringFormat("%s - called for <%s><0x%08" PRIxPTR ">", kWhere, GetJobType().c_str(),
                       reinterpret_cast<uintptr_t>(this)));

    if (KeptWhole) {
        // Judged as a fetched block is; its successor fetches it when it is damaged.
        LogTo(log, kLogInfo,
              StringFormat("%s - block <%s> is kept whole in <%s> from an earlier run: not fetched", kWhere,
                           BlockId.c_str(), SourceFile.c_str()));
        HandOn(log, start);
        return;
    }
    int attempts = 0;
    Refusal.clear();
    const bool arrived = FetchWithRetries(log, attempts);
    if (!arrived) {
        if (!Refusal.empty())
            DownloadBlockFailures::NoteAddressRefused(CZantroConnectMgr);
        FailBlock(log, DescribeFailure(attempts));
    }
    LogTo(log, kLogInfo, StringFormat("%s - Finished <%s>", kWhere, URI.c_str()));
    LogTimerMilliseconds(kWhere, SourceFile,
                         static_cast<uint32_t>(platform::GetClock().MonotonicMs() - start), 1);
    // The connection, and the logger it holds, go with the block: nothing of them is used after.
    if (arrived)
        HandOn(log, start);
}

bool CServerDownloadJob::FetchWithRetries(::CLog* log, int& attempts) {
    RetryCount = 0;
    RemainingErrorCount = ErrorLimit;
    attempts = 0;
    for (;;) {
        EmptyBlockFile(log);
        // The connection's own attempts come out of the same budget.
        CZantroConnect->ErrorLimit = RemainingErrorCount;
        if (FetchBlock(log))
            return true;
        // Each wait of the connection stood between two of its attempts (none with no budget).
        const int made = RemainingErrorCount == 0 ? 0 : CZantroConnect->RetryCount + 1;
        attempts += made;
        if (RemainingErrorCount != -1)
            RemainingErrorCount = std::max(0, RemainingErrorCount - made);
        if (IsCancelled() || !IsTransientFailure(CZantroConnect->HttpResult, CZantroConnect->LastError) ||
            RemainingErrorCount == 0)
            return false;
        const std::string failure = DescribeFailure(attempts);
        LogTo(log, kLogWarn,
              StringFormat("%s - block <%s> not fetched: %s; trying again (%s attempt(s) left)", kWhere,
                           BlockId.c_str(), failure.c_str(),
                           RemainingErrorCount == -1 ? "unlimited"
                                                     : std::to_string(RemainingErrorCount).c_str()));
        const uint32_t code = CZantroConnect->HttpResult != 0
                                  ? kHttpResultBase + static_cast<uint32_t>(CZantroConnect->HttpResult)
                                  : CZantroConnect->LastError;
        WaitAndRetry(StringFormat("%s %s", kWhere, failure.c_str()), code);
        if (IsCancelled())
            return false;
    }
}

bool CServerDownloadJob::FetchBlock(::CLog* log) {
    // Study data come only over TLS, unless the server itself is asked in clear.
    if (IsCleartextUrl(DownloadUrl) && !IsCleartextUrl(ApiUrl) && !BaseSettings(log).GetAllowNonHTTPS()) {
        Refusal = "its address is not secured (not https): refused, nothing is sent there";
        LogTo(log, kLogError, StringFormat("%s - block <%s>: %s", kWhere, BlockId.c_str(), Refusal.c_str()));
        CZantroConnect->HttpResult = 0;
        CZantroConnect->LastError = 0;
        return false;
    }
    if (!DownloadUrl.empty()) {
        if (!CZantroConnect->GetURL(CZantroConnect->StreamCZantroAccessManager.get(), DownloadUrl, false)) {
            LogTo(log, kLogError,
                  StringFormat(
                      "%s - Connection error while getting URI -> <%d> - <%d> <%s> via URL <%s> // MURI = %s",
                      kWhere, static_cast<int>(CZantroConnect->LastError),
                      static_cast<int>(platform::GetLastError()), DownloadUrl.c_str(), ApiUrl.c_str(),
                      URI.c_str()));
            return false;
        }
    } else {
        const std::string reply = CZantroConnect->SubmitHttpRequest(
            kWhere, CZantroConnect->StreamCZantroAccessManager.get(), "GET", URI, std::string());
        LogTo(log, kLogInfo,
              StringFormat("%s - SubmitHttpRequest returned <%03d><%s> in response to <%s>", kWhere,
                           CZantroConnect->HttpResult, reply.c_str(), URI.c_str()));
        if (CZantroConnect->HttpResult != 200)
            LogTo(log, kLogWarn,
                  StringFormat("%s - Non-200 HTTP Code -> <%d> [Return Data: %s]", kWhere,
                               CZantroConnect->HttpResult, reply.c_str()));
    }
    if (CZantroConnect->HttpResult != 200) {
        LogTo(log, kLogError,
              StringFormat("%s - Non-200 HTTP Code -> <%d>", kWhere, CZantroConnect->HttpResult));
        RefuseCleartextRedirect(log);
        return false;
    }
    return true;
}

void CServerDownloadJob::RefuseCleartextRedirect(::CLog* log) {
    const int status = CZantroConnect->HttpResult;
    if (status < 300 || status > 399)
        return;
    // A redirect is never followed; one to a plain address means the block cannot be fetched
    // from where the server sends it, whatever asking again does.
    const std::string location = CZantroConnect->GetResponseHeader("Location");
    if (::strncasecmp(location.c_str(), "http://", 7) != 0 || IsCleartextUrl(ApiUrl) ||
        BaseSettings(log).GetAllowNonHTTPS())
        return;
    Refusal = StringFormat("the server sent it (HTTP status %d) to an address that is not secured (not "
                           "https): not followed, the block cannot be fetched from that address",
                           status);
    LogTo(log, kLogError, StringFormat("%s - block <%s>: %s", kWhere, BlockId.c_str(), Refusal.c_str()));
}

void CServerDownloadJob::HandOn(::CLog* log, int64_t start) {
    const std::string count = CZantroConnect->GetResponseHeader("ZTK-FileCount");
    LogTo(log, kLogInfo,
          StringFormat("%s - Post Processing on %s Files from <%s>", kWhere, count.c_str(), URI.c_str()));
    // The window counts the block's files once, however often it arrives.
    if (!count.empty() && DamagedFetches == 0)
        LoggedSendMessage(log, kWhere, StatusWindow2, MSGB_FILE_COUNT, kFileCountOfFetchedBlock,
                          std::atol(count.c_str()));
    const int ms = static_cast<int>(platform::GetClock().MonotonicMs() - start);
    LogTo(log, kLogInfo, StringFormat("%s - Download of <%s> took <%d> ms", kWhere, URI.c_str(), ms));
    // The verdict may come before this job has ended, on the thread that unpacked the block: what
    // acts on it is the successor, which has all it needs of this job.
    std::shared_ptr<CServerDownloadJob> successor = Successor();
    auto verdict = std::make_shared<BlockVerdict>(
        [successor, ms](BlockVerdict::Outcome outcome, const std::string& damage) {
            successor->Decide(outcome, damage, ms);
        });
    // Without an action to unpack it (or after a cancel) the block is decided at once, as handled.
    if (!DoPostProcessing(kWhere, verdict))
        verdict->TellHandled();
}

std::unique_ptr<CServerDownloadJob> CServerDownloadJob::Successor() {
    auto next = std::make_unique<CServerDownloadJob>();
    next->TakeValuesOf(*this);
    next->LookAhead = LookAhead;
    next->DamagedFetches = DamagedFetches;
    next->m_place = std::move(m_place);
    next->CZantroConnect = std::exchange(CZantroConnect, nullptr);
    return next;
}

void CServerDownloadJob::Decide(BlockVerdict::Outcome outcome, const std::string& damage, int milliseconds) {
    ::CLog* log = CZantroConnect ? CZantroConnect->Logger : CJob::GetLogger();
    switch (outcome) {
    case BlockVerdict::Outcome::Handled:
        // The block was unpacked: its place goes to the next fetch before its completion is sent.
        m_place.Release();
        SendCompleteBlock(milliseconds);
        break;
    case BlockVerdict::Outcome::Damaged:
        if (FetchAgainAfter(log, kWhere, damage, DamagedFetches))
            FetchAgain(log);
        break;
    case BlockVerdict::Outcome::Failed: // not delivered whole: the server does not hear it complete
        if (!IsCancelled())
            DownloadBlockFailures::RecordUnlessRecorded(CZantroConnectMgr, BlockId,
                                                        "its output ended without delivering it");
        break;
    case BlockVerdict::Outcome::Pending: // dropped after a cancel
        break;
    }
}

void CServerDownloadJob::FetchAgain(::CLog* log) {
    CMThreadedJobQ* queue = CZantroConnectMgr ? CZantroConnectMgr->TransferCMThreadedJobQ : nullptr;
    if (!queue) {
        FailBlock(log, "no queue to fetch the damaged block again");
        return;
    }
    // The next fetch names its own file; what arrived damaged goes (a kept block's file is the
    // same name, emptied by the next fetch).
    if (TmpFile.empty() && !SourceFile.empty())
        SysUtil::DeleteFile(log, kWhere, "arrived damaged", SourceFile, false);
    std::unique_ptr<CServerDownloadJob> next = Successor();
    next->SourceFile.clear();
    // A block fetched again goes before the blocks not yet fetched: its place is held meanwhile.
    next->Priority = Priority + 1;
    queue->AddJobAndLog(next.release(), kWhere);
}

std::string CServerDownloadJob::DescribeFailure(int attempts) const {
    if (!Refusal.empty())
        return Refusal;
    std::string what;
    const uint32_t code = CZantroConnect ? CZantroConnect->LastError : 0;
    const int status = CZantroConnect ? CZantroConnect->HttpResult : 0;
    const std::string localFault = CZantroConnect ? CZantroConnect->DescribeLocalFault(code) : std::string();
    if (status != 0)
        what = StringFormat("HTTP status %d", status);
    else if (!localFault.empty())
        what = localFault;
    else if (platform::IsInetError(code))
        what = "connection error " + SysUtil::GetSocketErrorText(code);
    else if (code != 0)
        what = "error " + SysUtil::GetErrorText(code);
    else
        what = "no reply";
    return StringFormat("%s after %d attempt(s)", what.c_str(), attempts);
}
