// The transfer set-up with the server, the registry overrides of its values and the choice of a
// RUFT access URL.
#include <cctype>
#include <cstdlib>
#include <string>
#include <vector>

#include "DovrelBase/cpp/BaseSettings.h"
#include "DovrelBase/cpp/Log.h"
#include "DovrelBase/cpp/StringFormat.h"
#include "DovrelBase/cpp/SysUtil.h"
#include "DovrelBase/cpp/XmlTagReader.h"
#include "platform/core/SystemPaths.h"
#include "transfer/http/CZantroAccessManager.h"
#include "transfer/http/CZantroConnect.h"
#include "transfer/http/SecretMask.h"
#include "transfer/http/ServerReason.h"
#include "transfer/manager/CZantroConnectMgr.h"
#include "transfer/manager/ManagerApiConnection.h"
#include "transfer/manager/TransferReplyValues.h"
#include "transfer/policy/CZantroTransferPolicy.h"
#include "transfer/policy/XferParameters.h"

namespace {

// A count from the server or the registry is taken when it is neither -1 nor above 10.
bool AcceptableCount(long value) {
    return value != -1 && value <= 10;
}

} // namespace

::XferParameters* CZantroConnectMgr::SetupTransfer(const std::string& moduleName) {
    // Null means that nothing was set up; SetupHttpResult, SetupLastError, SetupRefusedCleartext
    // and SetupRefusalText then hold what is known of the cause. Until the reply has passed every
    // check below, the method writes no other result of the set-up, so a failed call keeps the
    // former blocks, tracking id and stream address.
    static const char* const where = "CZantroConnectMgr::SetupTransfer";
    auto connection = MakeManagerApiConnection(*this);
    connection->CancelEventManagementBlock = CancelEventManagementBlock;
    connection->PauseEventManagementBlock = PauseEventManagementBlock;
    // The connection gets no second window of its own; the retry messages reach the manager's
    // StatusWindow2 through the listener set next.
    connection->StatusWindow2 = 0;
    // The set-up is tried until it is answered: the window shows each retry, its cause and wait.
    connection->RetryListener = [this](uint32_t code, int waitMs) {
        LoggedSendMessage(CLog, where, StatusWindow2, MSGB_TRANSFER_SETUP_RETRY, static_cast<WPARAM>(code),
                          static_cast<LPARAM>(waitMs));
    };

    std::string reply;
    // Without a tracking id the transfer is new and PrepXML is posted to create it. With one, the
    // existing transfer is only looked up by its code. Both replies go through the same checks and
    // are read the same way below.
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
    // Result and error are copied to the manager because the connection is released a few lines
    // further down. With no answer at all (result 0) RefusalText gives an empty string, and
    // SetupLastError alone tells the cause.
    SetupHttpResult = result;
    SetupLastError = connection->LastError;
    SetupRefusedCleartext = false;
    SetupRefusalText = result < 200 || result > 299 ? RefusalText(result, reply) : std::string();
    LogTo(CLog, kLogDebug, StringFormat("%s - Http Result <%d>", where, result));
    connection.reset();

    // 401 and 404 end the set-up like any other status outside 2xx; they are taken first only to
    // be logged as warnings instead of errors.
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
    // This failure comes with a 2xx status, so SetupRefusalText is empty here and SetupHttpResult
    // looks like a success: a caller has to go by the null return.
    if (GetXmlTagValue(reply, "transferid").empty()) {
        LogTo(CLog, kLogError,
              StringFormat("%s - the server's set-up reply names no transfer: Http Result <%d> Http "
                           "Response:\n%s",
                           where, result, MaskSecrets(reply, ApiKey).c_str()));
        return nullptr;
    }

    // Study data travels only over TLS: a plain address in the list is never used (a plain backup
    // beside an https primary is dropped; https backups beside plain primaries alone serve as the
    // primaries), and a list of plain addresses alone is refused before anything goes there, as a
    // transfer file naming one is.
    const TransferReplyValues::SetupReply values = TransferReplyValues::SetupReply::Read(reply);
    // A copy, as the check edits the list in place. StreamAccessUrl receives it only after the
    // check has passed.
    std::string accessUrl = values.accessUrl;
    if (!KeepSecuredAccessUrls(where, accessUrl, result))
        return nullptr;
    Blocks = values.blocks;
    EnvironmentName = values.environment;
    SetTrackingId(values.transferId);
    StreamAccessUrl = accessUrl;

    // Taken from every reply, unlike the two counts and InetReadBufferSize, which keep a value
    // that is already set. A local override of the timeout therefore lasts only when
    // ApplyLocalOverrides runs after this line.
    BlockingTimeout = TakeBlockingTimeout(where, values.blockingTimeoutText);
    // A block size of 0 in the reply keeps the present one.
    if (values.blockSize != 0)
        BlockSize = values.blockSize;
    // The counts the registry set stay; a count the queues cannot take keeps them at none.
    if (ConcurrentCompressions == 0)
        ConcurrentCompressions = values.concurrents;
    // Zero stands for not set yet. If the sends are already 4 and the reply says 6, 4 stays; the
    // compressions are judged on their own above.
    if (ConcurrentSends == 0)
        ConcurrentSends = values.concurrents;
    FileReadBufferSize = values.fileBufferSize;
    if (InetReadBufferSize == 0)
        InetReadBufferSize = values.inetBufferSize;
    CompressionFlag = GetCompressionMode(values.compression);

    LogTo(
        CLog, kLogInfo,
        StringFormat(
            "Thread [0x%08x] Env <%s> TID <%s> Block [%lld] Jobs [%d/%d] Comp [%d] URL <%s> URL <%s> BT [%d]",
            platform::CurrentThreadId(), EnvironmentName.c_str(), TrackingId.c_str(),
            static_cast<long long>(BlockSize), ConcurrentCompressions, ConcurrentSends, CompressionFlag,
            MaskSecrets(StreamAccessUrl, ApiKey).c_str(), MaskSecrets(TarvoAccessUrl, ApiKey).c_str(),
            BlockingTimeout));

    // The manager owns its policy, and a repeated set-up replaces it. Pointers taken from the
    // former policy, its TarvoParameters included, must not be used after this.
    delete CZantroTransferPolicy;
    CZantroTransferPolicy = ::CZantroTransferPolicy::CreateFromXML(CLog, moduleName, reply);

    // Lives only until this method returns.
    std::unique_ptr<::ApiConnectionInfo> info(
        ::ApiConnectionInfo::Create(UserName, ApiUrl, ApiKey, ProxyHost));
    // Fills the gap when the reply's policy has no RUFT parameters, before they are handed to
    // XferParameters::Create below.
    if (!CZantroTransferPolicy->TarvoParameters)
        CZantroTransferPolicy->TarvoParameters = ::TarvoParameters::CreateDefault();
    ::XferParameters* parameters =
        ::XferParameters::Create(where, info.get(), CZantroTransferPolicy->TarvoParameters);
    // Has to come before KeepSecuredTarvoAccessUrls, which filters the TarvoAccessUrl member and
    // not the parameters. That call in turn needs the new policy in place, since it may switch it
    // to streaming.
    if (parameters->TarvoParameters)
        TarvoAccessUrl = parameters->TarvoParameters->GetAccessUrl();
    // The RUFT side's requests carry the transfer code: its plain entries are never used either.
    // Its list matters only where a RUFT method is chosen: without a secured entry the transfer
    // streams over https instead.
    KeepSecuredTarvoAccessUrls(where);
    return parameters;
}

// A setting of 0 means no override and leaves the member as it is. The ConcurrentSends setting
// feeds both counts, the compressions and the sends.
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
        // The unsigned setting is made signed first, so that 0xFFFFFFFF turns into -1 and
        // AcceptableCount turns it down. A setting of 8 is taken; 12 is logged above but changes
        // neither count.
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
              StringFormat("%s - Local Override BlockingTimeout => <%u>.", caller.c_str(), timeout));
        // Passes through the same range check as the server's value, hence the way back through
        // text.
        BlockingTimeout = TakeBlockingTimeout(caller.c_str(), std::to_string(timeout));
    }
}

// Both codes are masked before ServerReason works on the text; the access key is left to
// ServerReason itself.
std::string CZantroConnectMgr::ServerWords(const std::string& text) const {
    // The transfer's codes are secrets as the access code is: a server that echoes one shows none.
    return ServerReason(MaskSecrets(MaskSecrets(text, TrackingId), DownloadCode), ApiKey);
}

// Gives the description of the status, followed by the server's own words in quotes if there are
// any. A 403 whose reply holds no usable words yields the description alone. Status 0 yields an
// empty string, as there was no reply to describe. CompleteTransfer words its failures with this
// too.
std::string CZantroConnectMgr::RefusalText(int httpResult, const std::string& reply) const {
    if (httpResult == 0)
        return {};
    const std::string words = ServerWords(reply);
    return SysUtil::DescribeResult(kHttpResultBase + static_cast<uint32_t>(httpResult)) +
           (words.empty() ? "" : ": \"" + words + "\"");
}

int CZantroConnectMgr::TakeBlockingTimeout(const char* where, const std::string& text) {
    const int seconds = CZantroConnect::SaneBlockingTimeout(text);
    // Comparing the text with the number written out again shows whether the value was changed:
    // "30" taken as 30 is silent, while a text that is out of range or no plain number is logged.
    // An empty text is silent too, since nothing was asked for.
    if (!text.empty() && text != std::to_string(seconds))
        LogTo(CLog, kLogWarn,
              StringFormat("%s - blockingTimeout <%s> is out of range (1 to %d seconds): <%d> is taken",
                           where, text.c_str(), CZantroConnect::kLongestBlockingTimeout, seconds));
    return seconds;
}

// Collects the bare addresses, for counting, for logging the first one and as a test whether there
// are any; the list itself is not changed.
std::vector<std::string> CZantroConnectMgr::CleartextAccessUrls(const std::string& list) {
    std::vector<std::string> plain;
    for (const AccessUrlListItem& item : SplitAccessUrlList(list)) {
        if (IsCleartextUrl(item.url))
            plain.push_back(item.url);
    }
    return plain;
}

// Leaves out plain entries and those whose address has no host, but keeps entries with an empty
// address. The rest are joined by their full text, not the bare address, so whatever else an entry
// states survives. One plain and two secured entries give the two secured ones with a single comma
// between them, in their old order.
std::string CZantroConnectMgr::SecuredAccessUrls(const std::string& list) {
    std::string secured;
    for (const AccessUrlListItem& item : SplitAccessUrlList(list)) {
        if (IsCleartextUrl(item.url) || (!item.url.empty() && !UrlNamesAHost(item.url)))
            continue;
        secured += (secured.empty() ? "" : ",") + item.text;
    }
    return secured;
}

// An entry counts unless it is marked as a backup; false for a list of backups alone, which the
// callers use to word their log line.
bool CZantroConnectMgr::NamesAPrimary(const std::string& list) {
    for (const AccessUrlListItem& item : SplitAccessUrlList(list)) {
        if (UrlNamesAHost(item.url) && item.kind != AccessUrlListItem::Kind::Backup)
            return true;
    }
    return false;
}

// Wider than NamesAPrimary: a backup is enough. This is the test whether a list leaves anything to
// connect to.
bool CZantroConnectMgr::NamesAnAddress(const std::string& list) {
    for (const AccessUrlListItem& item : SplitAccessUrlList(list)) {
        if (!item.url.empty() && UrlNamesAHost(item.url))
            return true;
    }
    return false;
}

// A server that was itself asked in clear (allowed only by AllowNonHTTPS, or a test's plain server)
// may name plain addresses too: the study is in clear already.
bool CZantroConnectMgr::CleartextAllowed() {
    // The setting is read anew at each call. An ApiUrl that is plain itself is enough without it.
    return BaseSettings(CLog).GetAllowNonHTTPS() || !CleartextAccessUrls(ApiUrl).empty();
}

// True means that the list, possibly shortened in place, may be used. False means that the set-up
// is refused and the Setup fields hold the cause; httpResult is passed in only to be stored there.
// An empty or blank list passes.
bool CZantroConnectMgr::KeepSecuredAccessUrls(const char* where, std::string& list, int httpResult) {
    // A list that is given but names no address would leave nothing to connect to: refused, as no
    // request may go to an empty host (a reply without a list keeps the server's own address).
    if (list.find_first_not_of(" \t\r\n") != std::string::npos && !NamesAnAddress(list)) {
        LogTo(CLog, kLogError,
              StringFormat("%s - the server's address list <%s> names no address for the study data: refused",
                           where, MaskSecrets(list, ApiKey).c_str()));
        SetupHttpResult = httpResult;
        SetupLastError = 0;
        SetupRefusedCleartext = false;
        // The status was a success, so this text is what tells the user why the set-up failed. The
        // cleartext flag stays false to keep this cause apart from the refusal of plain addresses.
        SetupRefusalText = "the server's reply names no address for the study data";
        return false;
    }
    // Done before the search for plain addresses, so that entries without a host are neither
    // counted nor logged as plain ones.
    DropAddressesWithoutHost(where, "the server's address list", list);
    const std::vector<std::string> plain = CleartextAccessUrls(list);
    if (plain.empty())
        return true;
    const std::string secured = SecuredAccessUrls(list);
    // RefuseCleartextAddresses settles both cases: if plain addresses are allowed it returns true
    // and the list keeps them, otherwise no secured address is left and it records the refusal. A
    // plain primary with one secured backup, not allowed, gets past this test: the list shrinks to
    // the backup, and the log says that it serves as the primary.
    if (CleartextAllowed() || !NamesAnAddress(secured))
        return RefuseCleartextAddresses(where, plain, httpResult);
    LogTo(CLog, kLogWarn,
          StringFormat("%s - the server's address list names %d plain (not https) address(es), the first "
                       "<%s>: never used; the secured ones are%s",
                       where, static_cast<int>(plain.size()), MaskSecrets(plain.front(), ApiKey).c_str(),
                       NamesAPrimary(secured) ? "" : ", its backups as the primaries"));
    list = secured;
    return true;
}

// Entries with an empty address are kept; only a non-empty one that names no host goes.
void CZantroConnectMgr::DropAddressesWithoutHost(const char* where, const char* listName, std::string& list) {
    std::string kept;
    std::vector<std::string> hostless;
    for (const AccessUrlListItem& item : SplitAccessUrlList(list)) {
        if (!item.url.empty() && !UrlNamesAHost(item.url))
            hostless.push_back(item.text);
        else
            kept += (kept.empty() ? "" : ",") + item.text;
    }
    // With nothing to drop the list is not rebuilt, so its original text stays exactly as it came.
    if (hostless.empty())
        return;
    LogTo(CLog, kLogWarn,
          StringFormat("%s - %s names %d address(es) without a host, the first <%s>: never used", where,
                       listName, static_cast<int>(hostless.size()),
                       MaskSecrets(hostless.front(), ApiKey).c_str()));
    list = kept;
}

// Works on the TarvoAccessUrl member and reports no failure: where no usable address is left, the
// policy falls back to streaming instead of the set-up being refused.
void CZantroConnectMgr::KeepSecuredTarvoAccessUrls(const char* where) {
    DropAddressesWithoutHost(where, "the RUFT address list", TarvoAccessUrl);
    const std::vector<std::string> plain = CleartextAccessUrls(TarvoAccessUrl);
    // No plain entry can also mean an empty list or one whose entries were all dropped just above,
    // so whether an address is left still has to be checked.
    if (plain.empty()) {
        StreamWithoutTarvoAddress(where);
        return;
    }
    if (CleartextAllowed()) {
        LogTo(CLog, kLogWarn,
              StringFormat("%s - the RUFT address list names a plain (not https) address <%s>; allowed, "
                           "the server itself is asked in clear",
                           where, MaskSecrets(plain.front(), ApiKey).c_str()));
        return;
    }
    TarvoAccessUrl = SecuredAccessUrls(TarvoAccessUrl);
    // Judged on the list after filtering. Two plain entries leave nothing and lead to streaming; a
    // plain primary with a secured backup leaves the backup, and RUFT stays in use.
    const bool securedUrl = NamesAnAddress(TarvoAccessUrl);
    LogTo(CLog, kLogWarn,
          StringFormat("%s - the RUFT address list names %d plain (not https) address(es), the first <%s>: "
                       "never used%s",
                       where, static_cast<int>(plain.size()), MaskSecrets(plain.front(), ApiKey).c_str(),
                       !securedUrl ? "; no secured one is left, so the transfer streams over https"
                       : NamesAPrimary(TarvoAccessUrl) ? ""
                                                       : "; its secured backups serve as the primaries"));
    // Only a policy that chose a RUFT method is changed; one that streams already needs nothing.
    if (!securedUrl && CZantroTransferPolicy && CZantroTransferPolicy->IsTarvo())
        CZantroTransferPolicy->SetStream();
}

void CZantroConnectMgr::StreamWithoutTarvoAddress(const char* where) {
    // The switch needs all of these: no address in the list, a policy with a RUFT method, and RUFT
    // parameters that are enabled. If one is lacking, the policy stays as it is and nothing is
    // logged.
    if (NamesAnAddress(TarvoAccessUrl) || !CZantroTransferPolicy || !CZantroTransferPolicy->IsTarvo() ||
        !CZantroTransferPolicy->TarvoParameters || !CZantroTransferPolicy->TarvoParameters->TarvoEnabled)
        return;
    LogTo(CLog, kLogWarn,
          StringFormat("%s - the RUFT address list <%s> names no address to reach: RUFT is not used, the "
                       "transfer streams over https",
                       where, MaskSecrets(TarvoAccessUrl, ApiKey).c_str()));
    CZantroTransferPolicy->SetStream();
}

// True lets the caller go on with its list unchanged, false refuses the set-up. The early return
// for an empty vector also guards the calls of front() below.
bool CZantroConnectMgr::RefuseCleartextAddresses(const char* where, const std::vector<std::string>& plain,
                                                 int httpResult) {
    if (plain.empty())
        return true;
    if (CleartextAllowed()) {
        LogTo(CLog, kLogWarn,
              StringFormat("%s - the server names a plain (not https) address for the study data <%s>; "
                           "allowed, the server itself is asked in clear",
                           where, MaskSecrets(plain.front(), ApiKey).c_str()));
        return true;
    }
    LogTo(CLog, kLogError,
          StringFormat("%s - the server's set-up reply names an address that is not secured (not https) "
                       "for the study data <%s>: refused, nothing is sent there",
                       where, MaskSecrets(plain.front(), ApiKey).c_str()));
    SetupHttpResult = httpResult;
    SetupLastError = 0;
    // The flag alone tells this cause, so the text is cleared and the error set to 0; a leftover
    // from before would point to another reason.
    SetupRefusedCleartext = true;
    SetupRefusalText.clear();
    return false;
}

// Parses and selects on an access manager of its own, so no connection's selection is touched.
// Parsing has to come first, as the selection is made among the parsed entries.
std::string CZantroConnectMgr::SelectTarvoAccessUrl(::CLog* logger) {
    CZantroAccessManager accessManager;
    accessManager.ParseAccessUrl(logger, TarvoAccessUrl);
    accessManager.SetSelectedZantroAccessUrl(logger, 1, [] { return true; });
    return accessManager.GetSelectedZantroAccessUrl();
}

// The comparison is exact, case included: "bz2", an empty text or an unknown name all give 0.
int CZantroConnectMgr::GetCompressionMode(const std::string& text) {
    if (text == "BZ2")
        return 1;
    if (text == "ZLIB")
        return 2;
    return 0;
}
