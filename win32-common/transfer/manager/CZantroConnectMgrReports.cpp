// How a transfer ended, told to the server: completion, cancellation and file errors, and for
// RUFT downloads the RUFT side's notices.
#include <memory>
#include <string>

#include "DovrelBase/cpp/Log.h"
#include "DovrelBase/cpp/StringFormat.h"
#include "DovrelBase/cpp/SysEvent.h"
#include "DovrelBase/cpp/SysUtil.h"
#include "DovrelBase/cpp/WindowMessages.h"
#include "platform/core/Clock.h"
#include "transfer/http/CZantroConnect.h"
#include "transfer/http/SecretMask.h"
#include "transfer/manager/CZantroConnectMgr.h"
#include "transfer/manager/ManagerApiConnection.h"
#include "transfer/policy/CZantroTransferPolicy.h"

namespace {

bool IsTarvoMethod(const std::string& method) {
    return method == kTransferMethodTarvoData || method == kTransferMethodTarvoEverything;
}

// The connection a completion or cancellation report is sent on. A report tells how the
// transfer ended, so it goes out whatever the dialog's events say: a connection that watched the
// cancel event would drop the very cancel it is to report, and a pause would hold it back.
std::unique_ptr<CZantroConnect> MakeReportConnection(CZantroConnectMgr* manager) {
    auto connection = std::make_unique<CZantroConnect>(manager);
    connection->SetStreamAccessUrl(manager->StreamAccessUrl);
    connection->SetTarvoAccessUrl(manager->TarvoAccessUrl);
    connection->StatusWindow2 = 0;
    connection->CancelEventManagementBlock = nullptr;
    connection->PauseEventManagementBlock = nullptr;
    return connection;
}

// Posts the end report `uri` ("transfercode=CODE") and logs the reply. True when the server took
// it (2xx).
bool PostEndReport(const CZantroConnectMgr& manager, CZantroConnect& connection, const char* where,
                   const char* uri) {
    const std::string reply = connection.APIPost(where, connection.StreamCZantroAccessManager.get(), uri,
                                                 "transfercode=" + manager.TrackingId, false);
    LogTo(manager.CLog, kLogDebug,
          StringFormat("%s - APIPost returned <%03d><%s>", where, connection.HttpResult,
                       MaskSecrets(reply, manager.ApiKey).c_str()));
    return connection.HttpResult >= 200 && connection.HttpResult <= 299;
}

// A reply another attempt may change: none at all, or a fault of the server (5xx). A 4xx (an
// unknown transfer, a refused user) stays so.
bool EndReportMayBeRetried(int httpResult) {
    return httpResult == 0 || httpResult >= 500;
}

// True for the RUFT methods, whose side hears of the end too; an unknown method is logged.
bool TellsTarvoSide(::CLog* log, const char* where, const std::string& transferMethod) {
    if (transferMethod == kTransferMethodStream)
        return false;
    if (IsTarvoMethod(transferMethod))
        return true;
    LogTo(log, kLogError,
          StringFormat("%s - ERROR: TransferMethod <%s> not supported", where, transferMethod.c_str()));
    return false;
}

// GET of "NOTICE/CODE" on the selected RUFT access URL: one try, no dialog.
void SendTarvoNotice(const CZantroConnectMgr& manager, CZantroConnect& connection, const char* where,
                     const char* notice) {
    connection.ApiUrl = connection.TarvoCZantroAccessManager->GetSelectedZantroAccessUrl();
    connection.ErrorLimit = 1;
    connection.StatusWindow = 0;
    connection.StatusWindow2 = 0;
    const std::string reply =
        connection.SubmitHttpRequest(where, connection.TarvoCZantroAccessManager.get(), "GET",
                                     StringFormat("%s/%s", notice, manager.TrackingId.c_str()), "");
    LogTo(manager.CLog, kLogInfo,
          StringFormat("%s - SubmitHttpRequest returned <%03d><%s>", where, connection.HttpResult,
                       MaskSecrets(reply, manager.ApiKey).c_str()));
}

} // namespace

bool CZantroConnectMgr::CompleteTransfer(bool isDownload, const std::string& transferMethod) {
    static const char* const where = "CZantroConnectMgr::CompleteTransfer";
    LogTo(CLog, kLogInfo, StringFormat("%s - Post Transfer Complete", where));
    auto connection = MakeReportConnection(this);
    // A stop (a signal, or the user's cancel) ends the completion at once, its request included:
    // the transfer then stays open, and a later run only completes it.
    connection->CancelEventManagementBlock = CancelEventManagementBlock;
    // One try per attempt: the waits between attempts are this loop's, and bounded.
    connection->ErrorLimit = 1;
    CompletionFailure.clear();
    CompletionStateUnknown = false;
    CompletionRefused = false;
    TransferCompleted = false;
    // The transfer is delivered only once the server says so: a reply that another attempt may
    // change is tried again a few times, each retry shown with its cause and wait. A cancel (or a
    // stop signal) ends the waits; the transfer then stays open, to be completed by a later run.
    //
    // A refusal (4xx) is never taken for a success, whatever its words: after an attempt whose
    // answer was lost it may mean that attempt was taken, or that the server refuses the
    // completion for a cause of its own, and neither the completion's reply nor the set-up reply
    // (its block list and settings) tells the transfer's state apart. The run then fails, saying
    // so; the server's record shows whether the transfer is complete.
    bool taken = false;
    bool answerLost = false;
    for (int attempt = 1;; ++attempt) {
        taken = PostEndReport(*this, *connection, where, "/Dovrel/API/Transfer/CompleteTransfer");
        const int status = connection->HttpResult;
        if (!taken && status == 0)
            answerLost = true;
        if (taken || !EndReportMayBeRetried(status) || attempt >= kEndReportAttempts || CancelRequested())
            break;
        const uint32_t code =
            status != 0 ? kHttpResultBase + static_cast<uint32_t>(status) : connection->LastError;
        const auto wait = kEndReportFirstWait * (1 << (attempt - 1));
        LogTo(CLog, kLogWarn,
              StringFormat("%s - the server did not take the completion (%s): attempt <%d> of <%d>, the next "
                           "in <%lld> ms",
                           where, SysUtil::DescribeResult(code).c_str(), attempt, kEndReportAttempts,
                           static_cast<long long>(wait.count())));
        LoggedSendMessage(CLog, where, StatusWindow2, MSGB_TRANSFER_SETUP_RETRY, static_cast<WPARAM>(code),
                          static_cast<LPARAM>(wait.count()));
        if (platform::GetClock().SleepUnless(wait, [this] { return CancelRequested(); }))
            break;
    }
    if (!taken) {
        const int status = connection->HttpResult;
        const uint32_t code =
            status != 0 ? kHttpResultBase + static_cast<uint32_t>(status) : connection->LastError;
        // A refusal is told in the server's own words; a fault of the server's (5xx) or no answer
        // at all is a completion not confirmed.
        const bool refused = status >= 400 && status <= 499;
        const std::string cause =
            status != 0 ? RefusalText(status, connection->ReplyBody) : SysUtil::DescribeResult(code);
        CompletionStateUnknown = answerLost && refused;
        CompletionRefused = !answerLost && refused;
        if (CompletionStateUnknown)
            CompletionFailure = StringFormat(
                "the server refused the completion of the transfer (%s) after an earlier completion got no "
                "answer: whether the server took that one cannot be learned from it, so the transfer is not "
                "known to be complete",
                cause.c_str());
        else if (CompletionRefused)
            CompletionFailure =
                StringFormat("the server refused the completion of the transfer (%s)", cause.c_str());
        else
            CompletionFailure =
                StringFormat("the server did not confirm the completion of the transfer (%s)", cause.c_str());
        LogTo(CLog, kLogError, StringFormat("%s - %s", where, CompletionFailure.c_str()));
        return false;
    }
    TransferCompleted = true;
    if (OnTransferCompleted)
        OnTransferCompleted();
    if (TellsTarvoSide(CLog, where, transferMethod) && isDownload) {
        // A notice only: a stop does not hold it back.
        connection->CancelEventManagementBlock = nullptr;
        SendTarvoNotice(*this, *connection, where, "/TarvoDownloadComplete");
    }
    return true;
}

uint32_t CZantroConnectMgr::CompletionFailureKind() const {
    if (CompletionStateUnknown)
        return kTransferFailureCompletionUnknown;
    return CompletionRefused ? kTransferFailureCompletionRefused : 0;
}

bool CZantroConnectMgr::CancelRequested() const {
    return CancelEventManagementBlock && CancelEventManagementBlock->m_event &&
           CancelEventManagementBlock->m_event->IsSignalled();
}

void CZantroConnectMgr::CancelTransfer(const std::string& transferMethod) {
    static const char* const where = "CZantroConnectMgr::CancelTransfer";
    LogTo(CLog, kLogInfo,
          StringFormat("%s - Application Cancel Event <0x%08lx>.  Update Server with isDownload = <%s> "
                       "transferMethod = <%s>",
                       where, reinterpret_cast<unsigned long>(CancelEventManagementBlock), "true",
                       transferMethod.c_str()));
    auto connection = MakeReportConnection(this);
    PostEndReport(*this, *connection, where, "/Dovrel/API/Transfer/CancelTransfer");
    if (TellsTarvoSide(CLog, where, transferMethod)) {
        connection->TarvoCZantroAccessManager->ParseAccessUrl(CLog, TarvoAccessUrl);
        connection->MessageCode = 0;
        SendTarvoNotice(*this, *connection, where, "/TarvoDownloadCancelled");
    }
}

void CZantroConnectMgr::NotifyServerOfTransferError(const std::string& errorText) {
    static const char* const where = "CZantroConnectMgr::NotifyServerOfTransferError";
    auto connection = MakeManagerApiConnection(*this);
    connection->StatusWindow = StatusWindow;
    connection->StatusWindow2 = StatusWindow2;
    // Like the end reports, an error report is sent also after a cancel.
    connection->CancelEventManagementBlock = nullptr;
    const std::string query =
        "transfercode=" + TrackingId + "&errmsg=" + CZantroConnect::URLEncode(errorText);
    const std::string reply = connection->APIPost(where, connection->StreamCZantroAccessManager.get(),
                                                  "/Dovrel/API/Transfer/TransferError", query, false);
    LogTo(CLog, kLogInfo,
          StringFormat("%s - APIPost returned ERROR <%03d><%s>", where, connection->HttpResult,
                       MaskSecrets(reply, ApiKey).c_str()));
}
