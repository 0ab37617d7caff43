// The transfer set-up with the server, the registry overrides of its values and the choice of a
// RUFT access URL.
#include <cstdlib>

#include "DovrelBase/cpp/BaseSettings.h"
#include "DovrelBase/cpp/Log.h"
#include "DovrelBase/cpp/StringFormat.h"
#include "DovrelBase/cpp/XmlTagReader.h"
#include "platform/core/SystemPaths.h"
#include "transfer/http/CZantroAccessManager.h"
#include "transfer/http/CZantroConnect.h"
#include "transfer/http/SecretMask.h"
#include "transfer/manager/CZantroConnectMgr.h"
#include "transfer/manager/ManagerApiConnection.h"
#include "transfer/policy/CZantroTransferPolicy.h"
#include "transfer/policy/XferParameters.h"

namespace {

// A count from the server or the registry is taken when it is neither -1 nor above 10.
bool AcceptableCount(long value) {
    return value != -1 && value <= 10;
}

} // namespace

::XferParameters* CZantroConnectMgr::SetupTransfer(const std::string& moduleName) {
    static const char* const where = "CZantroConnectMgr::SetupTransfer";
    auto connection = MakeManagerApiConnection(*this);
    connection->CancelEventManagementBlock = CancelEventManagementBlock;
    connection->PauseEventManagementBlock = PauseEventManagementBlock;
    connection->StatusWindow2 = 0;
    // The set-up is tried until it is answered: the window shows each retry, its cause and wait.
    connection->RetryListener = [this](uint32_t code, int waitMs) {
        LoggedSendMessage(CLog, where, StatusWindow2, MSGB_TRANSFER_SETUP_RETRY, static_cast<WPARAM>(code),
                          static_cast<LPARAM>(waitMs));
    };

    std::string reply;
    if (TrackingId.empty()) {
        const std::string uri = "/Dovrel/API/Transfer/SetupTransfer";
        const std::string query = "prepxml=" + CZantroConnect::URLEncode(PrepXML);
        LogTo(CLog, kLogDebug,
              StringFormat("%s::APIPost: uri = <%s> queryString = <%s>", where, uri.c_str(),
                           MaskSecrets("prepxml=" + PrepXML, ApiKey).c_str()));
        reply = connection->APIPost(where, connection->StreamCZantroAccessManager.get(), uri, query, false);
    } else {
        const std::string uri = "/Dovrel/API/Transfer/CheckTransfer";
        const std::string query = "transfercode=" + TrackingId;
        LogTo(CLog, kLogDebug,
              StringFormat("%s::APIGet: uri = <%s> queryString = <%s>", where, uri.c_str(), query.c_str()));
        reply = connection->APIGet(where, connection->StreamCZantroAccessManager.get(), uri, query, false);
    }
    const int result = connection->HttpResult;
    SetupHttpResult = result;
    SetupLastError = connection->LastError;
    LogTo(CLog, kLogDebug, StringFormat("%s - Http Result <%d>", where, result));
    connection.reset();

    if (result == 401) {
        LogTo(CLog, kLogWarn,
              StringFormat("%s - Http Result <%d> Http Response:\n%s", where, result,
                           MaskSecrets(reply, ApiKey).c_str()));
        return nullptr;
    }
    if (result == 404) {
        LogTo(CLog, kLogWarn, StringFormat("%s - Http Result <%d> - not processing xml", where, result));
        return nullptr;
    }
    // Without the server's answer nothing was set up: no connection, an error status, or a reply
    // that names no transfer. Taking defaults instead would run the transfer without a code.
    if (result < 200 || result > 299) {
        LogTo(CLog, kLogError,
              StringFormat("%s - the set-up with the server failed: Http Result <%d> Http Response:\n%s",
                           where, result, MaskSecrets(reply, ApiKey).c_str()));
        return nullptr;
    }
    if (GetXmlTagValue(reply, "transferid").empty()) {
        LogTo(CLog, kLogError,
              StringFormat("%s - the server's set-up reply names no transfer: Http Result <%d> Http "
                           "Response:\n%s",
                           where, result, MaskSecrets(reply, ApiKey).c_str()));
        return nullptr;
    }

    Blocks = GetXmlTagValue(reply, "blocks");
    EnvironmentName = GetXmlTagValue(reply, "environment");
    SetTrackingId(GetXmlTagValue(reply, "transferid"));
    StreamAccessUrl = GetXmlTagValue(reply, "accessurl");

    const std::string timeout = GetXmlTagValue(reply, "blockingTimeout");
    BlockingTimeout = timeout.empty() ? 60 : static_cast<int>(std::atol(timeout.c_str()));

    const std::string blockSize = GetXmlTagValue(reply, "blocksize");
    if (!blockSize.empty()) {
        BlockSize = std::atoll(blockSize.c_str());
        if (BlockSize < 10000000)
            BlockSize = 10000000;
    }

    if (ConcurrentCompressions == 0) {
        const long value = std::atoi(GetXmlTagValue(reply, "concurrents").c_str());
        if (AcceptableCount(value))
            ConcurrentCompressions = static_cast<int>(value);
    }
    if (ConcurrentSends == 0) {
        const long value = std::atoi(GetXmlTagValue(reply, "concurrents").c_str());
        if (AcceptableCount(value))
            ConcurrentSends = static_cast<int>(value);
    }

    FileReadBufferSize = static_cast<int>(std::atol(GetXmlTagValue(reply, "filebuffersize").c_str()));
    if (FileReadBufferSize <= 0)
        FileReadBufferSize = 1024;
    if (InetReadBufferSize == 0) {
        InetReadBufferSize = static_cast<int>(std::atol(GetXmlTagValue(reply, "inetbuffersize").c_str()));
        if (InetReadBufferSize <= 0)
            InetReadBufferSize = 65535;
    }
    CompressionFlag = GetCompressionMode(GetXmlTagValue(reply, "compression"));

    LogTo(
        CLog, kLogInfo,
        StringFormat(
            "Thread [0x%08x] Env <%s> TID <%s> Block [%lld] Jobs [%d/%d] Comp [%d] URL <%s> URL <%s> BT [%d]",
            platform::CurrentThreadId(), EnvironmentName.c_str(), TrackingId.c_str(),
            static_cast<long long>(BlockSize), ConcurrentCompressions, ConcurrentSends, CompressionFlag,
            MaskSecrets(StreamAccessUrl, ApiKey).c_str(), MaskSecrets(TarvoAccessUrl, ApiKey).c_str(),
            BlockingTimeout));

    delete CZantroTransferPolicy;
    CZantroTransferPolicy = ::CZantroTransferPolicy::CreateFromXML(CLog, moduleName, reply);

    std::unique_ptr<::ApiConnectionInfo> info(
        ::ApiConnectionInfo::Create(UserName, ApiUrl, ApiKey, ProxyHost));
    if (!CZantroTransferPolicy->TarvoParameters)
        CZantroTransferPolicy->TarvoParameters = ::TarvoParameters::CreateDefault();
    ::XferParameters* parameters =
        ::XferParameters::Create(where, info.get(), CZantroTransferPolicy->TarvoParameters);
    if (parameters->TarvoParameters)
        TarvoAccessUrl = parameters->TarvoParameters->GetAccessUrl();
    return parameters;
}

void CZantroConnectMgr::ApplyLocalOverrides(::CLog* logger, const std::string& caller) {
    BaseSettings settings(logger);
    const uint32_t inetBufferSize = settings.GetInetBufferSize();
    if (inetBufferSize != 0) {
        LogTo(logger, kLogInfo,
              StringFormat("%s - Local Override InetBufferSize => <%d> bytes.", caller.c_str(),
                           static_cast<int>(inetBufferSize)));
        InetReadBufferSize = static_cast<int>(inetBufferSize);
    }
    const uint32_t sends = settings.GetConcurrentSends();
    if (sends != 0) {
        LogTo(logger, kLogInfo,
              StringFormat("%s - Local Override ConcurrentSends => <%d>.", caller.c_str(),
                           static_cast<int>(sends)));
        const long second = static_cast<long>(static_cast<int32_t>(settings.GetConcurrentSends()));
        if (AcceptableCount(second))
            ConcurrentCompressions = static_cast<int>(second);
        const long first = static_cast<long>(static_cast<int32_t>(sends));
        if (AcceptableCount(first))
            ConcurrentSends = static_cast<int>(first);
    }
    const uint32_t timeout = settings.GetBlockingTimeout();
    if (timeout != 0) {
        LogTo(logger, kLogInfo,
              StringFormat("%s - Local Override BlockingTimeout => <%d>.", caller.c_str(),
                           static_cast<int>(timeout)));
        BlockingTimeout = static_cast<int>(timeout);
    }
}

std::string CZantroConnectMgr::SelectTarvoAccessUrl(::CLog* logger) {
    CZantroAccessManager accessManager;
    accessManager.ParseAccessUrl(logger, TarvoAccessUrl);
    accessManager.SetSelectedZantroAccessUrl(logger, 1, [] { return true; });
    return accessManager.GetSelectedZantroAccessUrl();
}

int CZantroConnectMgr::GetCompressionMode(const std::string& text) {
    if (text == "BZ2")
        return 1;
    if (text == "ZLIB")
        return 2;
    return 0;
}
