// How a transfer ended, told to the server: completion, cancellation and file errors, and for
// RUFT downloads the RUFT side's notices.
#include <memory>

#include "DovrelBase/cpp/Log.h"
#include "DovrelBase/cpp/StringFormat.h"
#include "transfer/CZantroConnect.h"
#include "transfer/CZantroConnectMgr.h"
#include "transfer/CZantroTransferPolicy.h"
#include "transfer/SecretMask.h"

namespace {

// Both Tarvo methods take the same branch in the end reports. The stream method has a branch of
// its own, and another value is logged as unsupported after the stream side has been told.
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
    // StatusWindow keeps what the constructor gave it here; the reports clear it themselves before
    // their Tarvo request.
    connection->StatusWindow2 = 0;
    connection->CancelEventManagementBlock = nullptr;
    connection->PauseEventManagementBlock = nullptr;
    return connection;
}

} // namespace

// The stream side is told of a completion first, whatever the method was. A Tarvo download then
// sends a second notice over the same connection. Nothing is returned: the replies and HTTP
// results only reach the log, so a caller cannot tell that a report failed.
void CZantroConnectMgr::CompleteTransfer(bool isDownload, const std::string& transferMethod) {
    static const char* const where = "CZantroConnectMgr::CompleteTransfer";
    LogTo(CLog, kLogInfo, StringFormat("%s - Post Transfer Complete", where));
    auto connection = MakeReportConnection(this);
    std::string reply =
        connection->APIPost(where, connection->StreamCZantroAccessManager.get(),
                            "/Dovrel/API/Transfer/CompleteTransfer", "transfercode=" + TrackingId, false);
    // A reply is passed through MaskSecrets with ApiKey before it is logged, here and in the other
    // reports; a new log line that prints a reply needs the same.
    LogTo(CLog, kLogDebug,
          StringFormat("%s - APIPost returned <%03d><%s>", where, connection->HttpResult,
                       MaskSecrets(reply, ApiKey).c_str()));
    if (transferMethod == kTransferMethodStream) {
        // Nothing more.
    } else if (IsTarvoMethod(transferMethod)) {
        // A Tarvo upload needs no second notice. It is tested inside this branch so that it does
        // not fall through to the unsupported-method error below.
        if (isDownload) {
            // The connection is turned to the Tarvo address only now, after the stream report has
            // gone out on it. The error limit and the cleared windows likewise apply to the Tarvo
            // request alone.
            connection->ApiUrl = connection->TarvoCZantroAccessManager->GetSelectedZantroAccessUrl();
            connection->ErrorLimit = 1;
            connection->StatusWindow = 0;
            connection->StatusWindow2 = 0;
            // The code is part of the path here, not a query: a TrackingId of 42 asks for
            // /TarvoDownloadComplete/42.
            reply = connection->SubmitHttpRequest(
                where, connection->TarvoCZantroAccessManager.get(), "GET",
                StringFormat("%s/%s", "/TarvoDownloadComplete", TrackingId.c_str()), "");
            LogTo(CLog, kLogInfo,
                  StringFormat("%s - SubmitHttpRequest returned <%03d><%s>", where, connection->HttpResult,
                               MaskSecrets(reply, ApiKey).c_str()));
        }
    } else {
        LogTo(CLog, kLogError,
              StringFormat("%s - ERROR: TransferMethod <%s> not supported", where, transferMethod.c_str()));
    }
}

// Works like CompleteTransfer but takes no direction: the log text is fixed to isDownload =
// <true>, and both Tarvo methods send the download notice. The manager's own cancel event is only
// logged; the connection that reports has none.
void CZantroConnectMgr::CancelTransfer(const std::string& transferMethod) {
    static const char* const where = "CZantroConnectMgr::CancelTransfer";
    LogTo(CLog, kLogInfo,
          StringFormat("%s - Application Cancel Event <0x%08lx>.  Update Server with isDownload = <%s> "
                       "transferMethod = <%s>",
                       where, reinterpret_cast<unsigned long>(CancelEventManagementBlock), "true",
                       transferMethod.c_str()));
    auto connection = MakeReportConnection(this);
    std::string reply =
        connection->APIPost(where, connection->StreamCZantroAccessManager.get(),
                            "/Dovrel/API/Transfer/CancelTransfer", "transfercode=" + TrackingId, false);
    LogTo(CLog, kLogDebug,
          StringFormat("%s - APIPost returned <%03d><%s>", where, connection->HttpResult,
                       MaskSecrets(reply, ApiKey).c_str()));
    if (transferMethod == kTransferMethodStream) {
        // Nothing more.
    } else if (IsTarvoMethod(transferMethod)) {
        // The manager's TarvoAccessUrl is parsed before the selected address is asked for, so the
        // order of these two lines matters. CompleteTransfer relies on SetTarvoAccessUrl alone.
        connection->TarvoCZantroAccessManager->ParseAccessUrl(CLog, TarvoAccessUrl);
        connection->ApiUrl = connection->TarvoCZantroAccessManager->GetSelectedZantroAccessUrl();
        connection->ErrorLimit = 1;
        connection->StatusWindow = 0;
        connection->StatusWindow2 = 0;
        connection->MessageCode = 0;
        reply = connection->SubmitHttpRequest(
            where, connection->TarvoCZantroAccessManager.get(), "GET",
            StringFormat("%s/%s", "/TarvoDownloadCancelled", TrackingId.c_str()), "");
        LogTo(CLog, kLogInfo,
              StringFormat("%s - SubmitHttpRequest returned <%03d><%s>", where, connection->HttpResult,
                           MaskSecrets(reply, ApiKey).c_str()));
    } else {
        LogTo(CLog, kLogError,
              StringFormat("%s - ERROR: TransferMethod <%s> not supported", where, transferMethod.c_str()));
    }
}

// Builds its connection from the log rather than from the manager, so each setting the report
// needs is copied by hand; one added later must be copied here too. Only the stream side's access
// manager is used, with no Tarvo notice.
void CZantroConnectMgr::NotifyServerOfTransferError(const std::string& errorText) {
    static const char* const where = "CZantroConnectMgr::NotifyServerOfTransferError";
    auto connection = std::make_unique<CZantroConnect>(CLog);
    connection->ModerateLoggingEnabled = ModerateLoggingEnabled;
    connection->DetailedLoggingEnabled = DetailedLoggingEnabled;
    connection->StatusWindow = StatusWindow;
    connection->StatusWindow2 = StatusWindow2;
    // Like the end reports, an error report is sent also after a cancel.
    connection->CancelEventManagementBlock = nullptr;
    connection->SetLogLevel(LogLevel);
    // Both sides get ApiUrl here, not the separate StreamAccessUrl and TarvoAccessUrl that the end
    // reports use.
    connection->SetStreamAccessUrl(ApiUrl);
    connection->SetTarvoAccessUrl(ApiUrl);
    connection->SetProxyHost(ProxyHost);
    connection->ApiUrl = ApiUrl;
    connection->UserName = UserName;
    connection->ApiKey = ApiKey;
    // The error text is free text and must be encoded: an & in it, as in a file named a&b, would
    // otherwise end errmsg after the a.
    const std::string query =
        "transfercode=" + TrackingId + "&errmsg=" + CZantroConnect::URLEncode(errorText);
    const std::string reply = connection->APIPost(where, connection->StreamCZantroAccessManager.get(),
                                                  "/Dovrel/API/Transfer/TransferError", query, false);
    // The line says ERROR whatever HttpResult holds, so the word does not mean that the post
    // failed.
    LogTo(CLog, kLogInfo,
          StringFormat("%s - APIPost returned ERROR <%03d><%s>", where, connection->HttpResult,
                       MaskSecrets(reply, ApiKey).c_str()));
}
