#include <algorithm>
#include <cinttypes>
#include <cstdlib>

#include <strings.h>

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
    const int64_t start = platform::GetClock().MonotonicMs();
    if (!BeginBlockFile())
        return;
    ::CLog* log = CZantroConnect->Logger;
    LogTo(log, kLogInfo,
          StringFormat("%s - called for <%s><0x%08" PRIxPTR ">", kWhere, GetJobType().c_str(),
                       reinterpret_cast<uintptr_t>(this)));

    int attempts = 0;
    Refusal.clear();
    // The block is unpacked while this job waits; one that arrived damaged is fetched again.
    for (int damagedFetches = 0;;) {
        if (!FetchWithRetries(log, attempts)) {
            if (!Refusal.empty())
                DownloadBlockFailures::NoteAddressRefused(CZantroConnectMgr);
            FailBlock(log, DescribeFailure(attempts));
            break;
        }
        if (!FetchAgainAfter(log, kWhere, HandOnAndReportComplete(log, start, damagedFetches == 0),
                             damagedFetches))
            break;
    }
    LogTo(log, kLogInfo, StringFormat("%s - Finished <%s>", kWhere, URI.c_str()));
    LogTimerMilliseconds(kWhere, SourceFile,
                         static_cast<uint32_t>(platform::GetClock().MonotonicMs() - start), 1);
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

std::string CServerDownloadJob::HandOnAndReportComplete(::CLog* log, int64_t start, bool firstArrival) {
    const std::string count = CZantroConnect->GetResponseHeader("ZTK-FileCount");
    LogTo(log, kLogInfo,
          StringFormat("%s - Post Processing on %s Files from <%s>", kWhere, count.c_str(), URI.c_str()));
    // The window counts the block's files once, however often it arrives.
    if (!count.empty() && firstArrival)
        LoggedSendMessage(log, kWhere, StatusWindow2, MSGB_FILE_COUNT, kFileCountOfFetchedBlock,
                          std::atol(count.c_str()));
    const int ms = static_cast<int>(platform::GetClock().MonotonicMs() - start);
    LogTo(log, kLogInfo, StringFormat("%s - Download of <%s> took <%d> ms", kWhere, URI.c_str(), ms));
    return UnpackAndReportComplete(kWhere, ms);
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
