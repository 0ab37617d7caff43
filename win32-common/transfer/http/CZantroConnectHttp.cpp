// Connecting (directly, or through a proxy's CONNECT tunnel), the request loop with its wire
// format, the reply reader, and the error handling and waits between attempts.
#include "transfer/http/CZantroConnect.h"

#include "DovrelBase/cpp/ErrorCodeException.h"
#include "DovrelBase/cpp/FileHandle.h"
#include "DovrelBase/cpp/Log.h"
#include "DovrelBase/cpp/StopWatch.h"
#include "DovrelBase/cpp/StringFormat.h"
#include "DovrelBase/cpp/SysEvent.h"
#include "DovrelBase/cpp/SysUtil.h"
#include "DovrelBase/cpp/WindowMessages.h"
#include "platform/core/Clock.h"
#include "platform/core/LocalFault.h"
#include "platform/core/Win32Error.h"
#include "transfer/http/ClientDump.h"
#include "transfer/http/InetManager.h"
#include "transfer/http/PercentEncode.h"
#include "transfer/http/SecretMask.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <utility>

namespace {

// A body kept in memory (an API reply) is read in small pieces; one saved to a file in pieces at
// least as large as the connection's own receive buffer, so the bytes land in the file's write
// buffer straight from the decryption, without a copy through either buffer.
constexpr int kBodyPiece = 2048;
constexpr int kFileBodyPiece = 64 * 1024;
// Longest single sleep in WaitWhilePaused. The predicate given to the sleep looks for a cancel or
// the end of the pause, so the wait can finish sooner than this second.
constexpr int kPauseWaitMs = 1000;
// Limit on what ReadChunk skips between the size digits and the CR: 4096 characters pass, the
// 4097th ends the body with kChunkErrorExtension. It stops a size line without an end from holding
// the reader in its loop.
constexpr size_t kMaxChunkExtension = 4096;
// Must not be smaller than kFileBodyPiece, because OutputSpace makes room with a single flush and
// then hands out a plain pointer. At 1 MiB it takes 16 full pieces of 64 KiB, and the request for
// a 17th writes them out.
constexpr size_t kOutputBufferSize = 1 << 20;

// Strips spaces and tabs from both ends and nothing else. For " 42 " first is 1 and last is 2, so
// two characters from position 1 remain: "42". Empty or all-blank text gives an empty string.
std::string Trim(const std::string& text) {
    const char* blanks = " \t";
    size_t first = text.find_first_not_of(blanks);
    if (first == std::string::npos)
        return {};
    size_t last = text.find_last_not_of(blanks);
    return text.substr(first, last - first + 1);
}

// The sizes are compared first because this form of std::equal reads as many characters from b as
// a has, which would run past a shorter b. The casts to unsigned char are needed as well:
// std::tolower is undefined for negative values other than EOF.
bool EqualsNoCase(const std::string& a, const std::string& b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

bool StartsWithNoCase(const std::string& text, const std::string& prefix) {
    return text.size() >= prefix.size() && EqualsNoCase(text.substr(0, prefix.size()), prefix);
}

// Statuses that another attempt cannot change: the request ends at once.
bool IsFinalHttpStatus(int status) {
    // A redirect is never followed (its address may be plain, or another server's): asking again
    // gets the same answer.
    if (status >= 300 && status < 400)
        return true;
    // The three exceptions are refusals that may pass with time, so they go on to the wait and the
    // next attempt. 404 gives true and ends the request; 429 gives false.
    if (status >= 400 && status < 500)
        return status != 408 && status != 425 && status != 429;
    // Among the server errors 502, 503 and 504 stay open to another attempt. So does a status
    // outside the tested ranges, such as 206, which ReadHTTPResponse also throws as a failure.
    return status == 500 || status == 501 || status == 505;
}

// Socket-kit errors that another attempt cannot change.
bool IsFinalInetError(uint32_t code) {
    // Network reset is what ReadHTTPResponse throws when the peer closes before the head is
    // complete, so that case is final. A body cut short is thrown as kInetErrorConnectionReset
    // instead, which is not in this list and is tried again. A host that is not found is judged in
    // PlanNextAttempt, because the answer there depends on how many servers are known.
    return code == platform::kInetErrorNetworkReset || code == platform::kInetErrorConnectionRefused ||
           code == platform::kInetErrorInvalidPort || code == platform::kInetErrorCertificateNotTrusted ||
           code == platform::kInetErrorCertificateNameMismatch || code == platform::kInetErrorNotInitialised;
}

// Closes the connection of an attempt on every way out of it.
class AttemptGuard {
public:
    explicit AttemptGuard(CZantroConnect& connection) : m_connection(connection) {}
    ~AttemptGuard() { m_connection.HandleDisconnect(); }
    AttemptGuard(const AttemptGuard&) = delete;
    AttemptGuard& operator=(const AttemptGuard&) = delete;

private:
    CZantroConnect& m_connection;
};

} // namespace

// ---- Connecting -------------------------------------------------------------------------------------

int CZantroConnect::Connect(CZantroAccessManager* accessManager, HeaderMap& headers) {
    // Chooses the address, splits it into Host and Port, opens the connection and leaves it in
    // Socket. Failures leave by ErrorCodeException, so the one value returned is 1 and callers
    // have nothing to test. The caller must see to HandleDisconnect afterwards; RunRequestAttempt
    // does so with its AttemptGuard.
    const char* where = "CZantroConnect::Connect";
    platform::InetCredentials credentials;
    platform::InetCreateSecurityCredentialsA(platform::kInetSecurityProtocolDefault, &credentials);
    TransferState = ZANTRO_CONNECT_STATE_CONNECT;
    UpdateClientToConnected();

    std::string url;
    // API calls go to their own address when one is set; APIPost and APIGet mark themselves
    // through MessageCode. Without an ApiUrl they share the access list with the other transfers,
    // where RetryCount takes part in the choice and the lambda lets a cancel end a wait for an
    // address.
    if (MessageCode == MSG_API_ACTIVITY && !ApiUrl.empty()) {
        url = accessManager->SelectApiUrl(ApiUrl);
        LogTo(Logger, kLogDebug, StringFormat("%s - (MSG_API_ACTIVITY) - url = <%s>", where, url.c_str()));
    } else {
        url = accessManager->SetSelectedZantroAccessUrl(Logger, RetryCount,
                                                        [this] { return CheckForCancelEvent(); });
        LogTo(Logger, kLogDebug, StringFormat("%s - url = <%s>", where, url.c_str()));
    }
    if (url.empty()) {
        // No address to go to (a list that names none, or a cancel during the wait for one):
        // nothing is asked of a host without a name, and another attempt would find none either.
        Host.clear();
        Port = 0;
        // Both causes end in the same exception, but a cancel is not an error in the address list
        // and is not logged as one.
        if (!CheckForCancelEvent())
            LogTo(Logger, kLogError, StringFormat("%s - the address list names no server address", where));
        // Host was emptied above for PlanNextAttempt: with an empty Host it takes this code as
        // final even when the access manager lists several servers.
        throw ErrorCodeException(platform::kInetErrorHostNotFound);
    }

    std::string rest = url;
    int port = 80;
    bool secure = false;
    if (StartsWithNoCase(url, "https://")) {
        rest = url.substr(8);
        port = 443;
        secure = true;
    } else if (StartsWithNoCase(url, "http://")) {
        rest = url.substr(7);
    }
    // The path has to go before the colon is looked for; otherwise a colon inside the path would
    // be taken for the start of a port number.
    size_t slash = rest.find('/');
    if (slash != std::string::npos && slash > 0)
        rest = rest.substr(0, slash);
    size_t colon = rest.find(':');
    if (colon != std::string::npos && colon > 0) {
        port = static_cast<int>(std::atol(rest.c_str() + colon + 1));
        rest = rest.substr(0, colon);
    }
    // Kept as members because later steps read them: the CONNECT line, the Host header, the start
    // of the secure session and the error lines of ReportInetError.
    Host = rest;
    Port = port;

    // The tunnel needs both a proxy and an https address. The other combinations open the
    // connection to Host and Port in the branch below, where a secure one gets its session as part
    // of the connect call.
    if (UseProxy && secure) {
        // Used when ProxyHost names no port. "proxy.example:3128" is split at the colon into the
        // host name and port 3128; "proxy.example" alone is contacted on 8080.
        int proxyPort = 8080;
        std::string proxyHost = ProxyHost;
        size_t proxyColon = ProxyHost.find(':');
        if (proxyColon != std::string::npos && proxyColon > 0) {
            proxyPort = static_cast<int>(std::atol(ProxyHost.c_str() + proxyColon + 1));
            proxyHost = ProxyHost.substr(0, proxyColon);
        }
        LogTo(Logger, kLogInfo,
              StringFormat("%s - Connecting to Proxy Host <%s> on TCP Port <%d> Timeout <%d>", where,
                           proxyHost.c_str(), proxyPort, ConnectTimeout));
        Socket = platform::InetConnectExA(proxyHost, proxyPort, platform::kInetProtocolTcp, ConnectTimeout,
                                          ConnectOptions | platform::kInetOptionProxy, &credentials);
        if (Socket == platform::kInvalidInetSocket) {
            // Read before anything else is called, since logging or a further call into the socket
            // kit could replace the code that is thrown below.
            uint32_t code = platform::InetGetLastError();
            LogTo(Logger, kLogInfo,
                  StringFormat("%s - InetConnectEx failed with inet error %s", where,
                               SysUtil::GetSocketErrorText(code).c_str()));
            throw ErrorCodeException(code);
        }
        // The CONNECT exchange already writes to and reads from this socket, so its timeout has to
        // be set here; the same call at the end of Connect would come too late to bound the wait
        // for the proxy's answer.
        platform::InetSetTimeout(Socket, SaneBlockingTimeout(BlockingTimeout));
        LogTo(Logger, kLogInfo, StringFormat("%s - Using Proxy Server CONNECT", where));
        // The tunnel goes to the port the URL names (443 unless it names another).
        RequestLine = StringFormat("CONNECT %s:%d HTTP/1.1", Host.c_str(), Port);
        WriteStringToInet(RequestLine);
        WriteHeaderLine("Host", StringFormat("%s:%d", Host.c_str(), Port));
        WriteLineBreak();
        // Returns for a 200 or 204 and throws for anything else, so the secure session starts only
        // after the proxy has agreed to the tunnel. A refusal such as 407 leaves as an HTTP error,
        // which IsFinalHttpStatus counts as final.
        ReadHTTPResponse();
        // Must come after the proxy's reply head has been read to its blank line. ReadHTTPResponse
        // takes one byte at a time and stops exactly there, so no byte belonging to the secure
        // session has been consumed.
        StartInetSSLSession();
    } else {
        if (DetailedLoggingEnabled)
            LogTo(Logger, kLogInfo,
                  StringFormat("%s - Connecting to Remote Host <%s> on TCP Port <%d> Timeout <%d>", where,
                               Host.c_str(), Port, ConnectTimeout));
        Socket = platform::InetConnectExA(Host, Port, platform::kInetProtocolTcp, ConnectTimeout,
                                          ConnectOptions | (secure ? platform::kInetOptionSecure : 0u),
                                          &credentials);
        if (Socket == platform::kInvalidInetSocket) {
            uint32_t code = platform::InetGetLastError();
            LogTo(Logger, kLogInfo,
                  StringFormat("%s - InetConnectEx <%s:%d> failed with inet error %s", where, Host.c_str(),
                               Port, SysUtil::GetSocketErrorText(code).c_str()));
            throw ErrorCodeException(code);
        }
    }
    SocketErrorSeen = false;
    if (ModerateLoggingEnabled)
        LogTo(Logger, kLogInfo,
              StringFormat("%s - Connected to Remote Host (%s:%d): Socket <%d>", where, Host.c_str(), Port,
                           Socket));
    platform::InetSetTimeout(Socket, SaneBlockingTimeout(BlockingTimeout));
    // Puts the chosen address into the request's own header map, so it is sent to the server with
    // the other headers. The map lives for the whole call, and an attempt that selects another
    // server overwrites the entry here.
    AddToHeaderMap(headers, "ZTK-URL", url);
    return 1;
}

// Turns the already connected Socket into a secure one, after Connect has had its tunnel accepted.
// Host is the target server and not the proxy, because the session runs through the tunnel to the
// far end. If the session cannot be started the socket kit's code is thrown and the attempt fails;
// the details read afterwards serve the log.
void CZantroConnect::StartInetSSLSession() {
    const char* where = "CZantroConnect::StartInetSSLSession";
    platform::InetCredentials credentials;
    if (!platform::InetEnableSecurityA(Socket, Host, &credentials)) {
        uint32_t code = platform::InetGetLastError();
        LogTo(Logger, kLogWarn,
              StringFormat("%s - ERROR: secure session with <%s> failed %s", where, Host.c_str(),
                           SysUtil::GetSocketErrorText(code).c_str()));
        throw ErrorCodeException(code);
    }
    platform::InetSecurityInformation information;
    if (!platform::InetGetSecurityInformationA(Socket, &information))
        return;
    if (!information.secured) {
        LogTo(Logger, kLogWarn, StringFormat("%s - WARNING: Inet Connect has not been secured", where));
        return;
    }
    if (DetailedLoggingEnabled)
        LogTo(Logger, kLogDebug,
              StringFormat("%s - Secured <%s> Subject <%s> Issued By <%s> Expires on %d/%d/%d", where,
                           information.protocol.c_str(), information.subject.c_str(),
                           information.issuer.c_str(), information.expiryMonth, information.expiryDay,
                           information.expiryYear));
    platform::InetSetLastError(0);
}

// May be called at any time and more than once: Socket is reset at the end even when the
// disconnect reported an error, so a second call returns at once. AttemptGuard relies on this, as
// it also runs after a Connect that opened nothing. A failed disconnect is logged and not thrown,
// which matters because the call comes from a destructor.
void CZantroConnect::HandleDisconnect() {
    const char* where = "CZantroConnect::HandleDisconnect";
    if (Socket == platform::kInvalidInetSocket)
        return;
    // The socket is closed even when the peer has gone already, so nothing is left behind.
    bool connected = platform::InetIsConnected(Socket);
    if (platform::InetDisconnect(Socket) != 0) {
        LogTo(Logger, kLogDebug,
              StringFormat("%s - While disconnecting from socket <%d>, error %s", where, Socket,
                           SysUtil::GetSocketErrorText(platform::InetGetLastError()).c_str()));
    } else if (DetailedLoggingEnabled && connected) {
        LogTo(Logger, kLogDebug, StringFormat("%s - Disconnected from socket <%d>", where, Socket));
    }
    Socket = platform::kInvalidInetSocket;
}

// ---- Requests ---------------------------------------------------------------------------------------

// One call of SubmitHttpRequest: what it sends, kept for all its attempts.
struct CZantroConnect::HttpRequest {
    // The helpers of one call log under this name, so their lines read as one request in the log
    // whichever method wrote them.
    const std::string where = "CZantroConnect::SubmitHttpRequest";
    std::string caller;
    CZantroAccessManager* accessManager = nullptr;
    std::string method;
    std::string uri;
    // The query as the log lines show it (secrets masked).
    std::string maskedQuery;
    // The query as it is sent: the form body of a POST, else "?" and the query after the path.
    std::string queryText;
    // Set by an exact comparison with "POST". It decides where queryText travels: in the body with
    // its Content-Type and Content-Length, or on the request line.
    bool isPost = false;
    // Built once per call; later attempts overwrite its entries.
    HeaderMap requestMap;
};

// Runs attempts until one succeeds, a cancel comes or no errors remain. An attempt's
// ErrorCodeException is caught in RunRequestAttempt, so a failure shows in HttpResult and
// LastError and not as an exception. After an HTTP error HttpResult keeps the status; after a
// broken exchange it is 0. When OutputFileName is set the body goes to that file and the returned
// string is empty.
std::string CZantroConnect::SubmitHttpRequest(const std::string& caller, CZantroAccessManager* accessManager,
                                              const std::string& method, const std::string& uri,
                                              const std::string& query) {
    HttpRequest request;
    request.caller = caller;
    request.accessManager = accessManager;
    request.method = method;
    request.uri = uri;
    // The log lines use this copy. queryText below keeps the real values, because it is what goes
    // to the server, and so must not be logged without masking.
    request.maskedQuery = MaskSecrets(query, ApiKey);
    request.isPost = method == "POST";
    request.queryText = query;
    // "a=1" becomes "?a=1", while "?a=1" stays as it is. An empty query stays empty, so the
    // request line does not end in a lone question mark. A POST body is sent unchanged.
    if (!request.isPost && !query.empty() && query[0] != '?')
        request.queryText = "?" + query;
    LogRequestCall(request);

    StopWatch watch;
    watch.Start();
    // Has to come before the loop, whose condition reads the RemainingErrorCount that is reset
    // here. A count used up by the previous request would otherwise keep this one from starting.
    StartRequest(request);
    bool done = false;
    int attempts = 0;
    // The count is compared with 0 and not tested for being positive, because it may be -1, a
    // value PlanNextAttempt handles separately; such a count keeps the loop going. Without an
    // access manager no attempt is made, and LogRequestEnd notes that the loop did not run.
    while (!done && IsRunning && RemainingErrorCount != 0 && accessManager) {
        ++attempts;
        const AttemptEnd end = RunRequestAttempt(request);
        // Without the socket kit no attempt can succeed, so the call ends with an empty string
        // whatever the remaining error count, and without the closing status line.
        if (end == AttemptEnd::NoSocketKit) {
            SetRunning(request.where, true);
            return {};
        }
        done = end == AttemptEnd::Done;
    }
    LogRequestEnd(request, attempts, watch);
    // A cancel ends the loop through IsRunning. The running state is set again here, so that the
    // next request on the same object is not stopped by the cancel of this one.
    SetRunning(request.where, true);
    return ReplyBody;
}

void CZantroConnect::LogRequestCall(const HttpRequest& request) {
    const std::string& where = request.where;
    if (DetailedLoggingEnabled) {
        using namespace clientdump;
        std::string dump = where + " - called with:\n";
        dump += Field("", "Caller", Angle(request.caller));
        dump += Field("", "HttpMethod", Angle(request.method));
        dump += Field("", "uri", Angle(request.uri));
        dump += Field("", "Req", Angle(request.maskedQuery));
        if (request.accessManager)
            dump += request.accessManager->Dump("    ");
        // The query was masked before, but the uri and the access manager's dump were not, so the
        // whole text goes through the mask once more.
        LogTo(Logger, kLogDebug, MaskSecrets(dump, ApiKey));
    } else {
        LogTo(Logger, kLogDebug,
              StringFormat("%s - called from <%s> for <%s>", where.c_str(), request.caller.c_str(),
                           request.uri.c_str()));
    }
}

void CZantroConnect::StartRequest(const HttpRequest& request) {
    const std::string& where = request.where;
    ReplyBody.clear();
    // The status of an earlier request never passes for this one's: a request that is not made
    // (a cancel before it) ends with none.
    HttpResult = 0;
    if (!OutputFileName.empty())
        LogTo(Logger, kLogInfo,
              StringFormat("%s - Output File: <%s>", where.c_str(), OutputFileName.c_str()));
    if (DetailedLoggingEnabled)
        LogTo(Logger, kLogDebug,
              StringFormat("%s - Status: IsRunning <%s> Error Limit <%d> Remaining Error Count <%d>",
                           where.c_str(), IsRunning ? "true" : "false", ErrorLimit, RemainingErrorCount));
    // The waits of WaitAndRetry grow with RetryCount, so resetting it makes a new request begin
    // again with the shortest one. The error count starts from ErrorLimit; the line logged above
    // still shows what the previous request left over.
    RetryCount = 0;
    RemainingErrorCount = ErrorLimit;
}

CZantroConnect::AttemptEnd CZantroConnect::RunRequestAttempt(HttpRequest& request) {
    const std::string& where = request.where;
    // This check and the wait for a pause are made for their effect on IsRunning, which is tested
    // right after them. When it is false, Again is returned without an attempt and the loop in
    // SubmitHttpRequest ends on its own condition.
    CheckForCancelEvent();
    WaitWhilePaused();
    if (!IsRunning)
        return AttemptEnd::Again;

    // Locals are destroyed in reverse order, so the order of declaration counts: the AttemptGuard
    // below is destroyed first and closes the socket while the socket kit is still held by this
    // object.
    InetUse kitUse(Logger, where);
    const CancelWatch cancelWatch(CancelEventManagementBlock);
    if (!kitUse) {
        LogTo(Logger, kLogError, StringFormat("%s - Failed to initialize TCP subsystem", where.c_str()));
        return AttemptEnd::NoSocketKit;
    }
    // Stands outside the try block so that the failure handler still finds Socket set and
    // ReportInetError can name it. The connection is closed after HandleRequestFailure has
    // returned, its wait included.
    AttemptGuard guard(*this);
    // The flag stays set after a body was saved completely. Without this reset an attempt that
    // fails in Connect would make ForgetBrokenReply delete OutputFileName although this attempt
    // had not created it.
    m_outputCreated = false;
    try {
        return ExchangeRequest(request) ? AttemptEnd::Done : AttemptEnd::Again;
    } catch (const ErrorCodeException& e) {
        HandleRequestFailure(request, e.Code());
        return AttemptEnd::Again;
    }
}

// While paused nothing is sent: wait for the pause to end (or a cancel), looked at between short
// waits, so that the request goes as soon as the pause is lifted.
void CZantroConnect::WaitWhilePaused() {
    while (IsRunning && CheckForPause()) {
        platform::GetClock().SleepUnless(std::chrono::milliseconds(kPauseWaitMs),
                                         [this] { return CheckForCancelEvent() || !CheckForPause(); });
    }
}

bool CZantroConnect::ExchangeRequest(HttpRequest& request) {
    const std::string& where = request.where;
    // The order from here on is fixed: connect, head, body, flush, then the reply. Failures at
    // each step arrive as exceptions; false is returned when the request is found cancelled before
    // its reply is read.
    Connect(request.accessManager, request.requestMap);
    // An HTTP error leaves the server's error text in ReplyBody for the caller. When another
    // attempt follows, that text has to go before the new reply is added, since StoreBodyData
    // appends.
    ReplyBody.clear();
    const std::string selected = request.accessManager->GetSelectedZantroAccessUrl();
    if (DetailedLoggingEnabled)
        LogTo(Logger, kLogDebug, StringFormat("%s - Connected to <%s>", where.c_str(), selected.c_str()));
    InetSetSocketOptions();
    if (DetailedLoggingEnabled)
        LogTo(Logger, kLogDebug, StringFormat("%s - Writing Headers...", where.c_str()));

    WriteRequestHead(request, selected);
    const int64_t bodyBytes = request.isPost ? WriteRequestBody(request) : 0;
    // Pushes out whatever the socket kit may still hold. The server cannot answer a request of
    // which it has seen only a part, and the next step waits for that answer.
    platform::InetFlush(Socket);

    // Once the request went out its reply is read, paused or not, so that a request the server
    // has taken is never sent a second time; only a cancel abandons it.
    CheckForPause();
    CheckForCancelEvent();
    if (!IsRunning)
        return false;

    AnnounceAwaitingReply(request, bodyBytes);
    ReadReply(request);
    ReportRequestDone(request);
    return true;
}

// Reports the new state, then sends the request line, the request's own headers, the persistent
// ones and the blank line. The two maps are written one after the other and not merged, so a name
// present in both goes out twice.
void CZantroConnect::WriteRequestHead(HttpRequest& request, const std::string& selectedUrl) {
    const std::string& where = request.where;
    TransferState = ZANTRO_CONNECT_STATE_HEADERS;
    if (ZantroConnectStatusFcn)
        ZantroConnectStatusFcn(JobIndex, 0, 0, 0.0f, TransferState, "");
    LoggedSendMessage(Logger, where, StatusWindow, MessageCode, TransferUpdateWord(JobIndex, TransferState),
                      0);
    LogTo(Logger, kLogDebug,
          StringFormat("%s - %s uri = <%s> queryString = <%s>", where.c_str(), request.method.c_str(),
                       request.uri.c_str(), request.maskedQuery.c_str()));

    FormatRequestLine(request, selectedUrl);
    WriteStringToInet(RequestLine);
    // Must run before both maps are written: besides filling the request's map it puts the
    // Connection header into PersistentHeaders.
    FillRequestMap(request);
    WriteHeaderMap(request.requestMap);
    WriteHeaderMap(PersistentHeaders);
    // WriteStringToInet ends what it is given with CR LF, so an empty text sends the bare line
    // break that closes the head. Nothing that belongs to the headers may be written after it.
    WriteStringToInet("");
}

// Through a plain HTTP proxy the request line carries the whole URL.
void CZantroConnect::FormatRequestLine(const HttpRequest& request, const std::string& selectedUrl) {
    const bool viaHttpProxy = UseProxy && selectedUrl.compare(0, 8, "https://") != 0;
    const std::string target = (viaHttpProxy ? selectedUrl : std::string()) + request.uri +
                               (request.isPost ? "" : request.queryText);
    RequestLine = StringFormat("%s %s HTTP/1.1", request.method.c_str(), target.c_str());
}

void CZantroConnect::FillRequestMap(HttpRequest& request) {
    HeaderMap& map = request.requestMap;
    // Written anew for each attempt, since Connect may have chosen another server than the last
    // time and Host then differs.
    AddToHeaderMap(map, "Host", Host);
    if (request.isPost) {
        AddToHeaderMap(map, "Content-Type", "application/x-www-form-urlencoded");
        // The length in bytes of exactly the text WriteRequestBody sends; the two must stay in
        // step or the server waits for more or cuts the body off. An empty body is announced as
        // "0", which is not an empty value and so is not left out by WriteHeaderLine.
        AddToHeaderMap(map, "Content-Length", static_cast<int64_t>(request.queryText.size()));
    }
    if (!UserName.empty()) {
        AddToHeaderMap(map, "ZTK-User", UserName);
        AddToHeaderMap(map, "ztk-user", UserName);
    }
    if (!EnvironmentName.empty()) {
        AddToHeaderMap(map, "ZTK-Environment", EnvironmentName);
        AddToHeaderMap(map, "ztk-environment", EnvironmentName);
    } else if (request.uri.compare(0, 7, "/Dovrel") != 0 && request.uri.compare(0, 7, "/api/v1") != 0) {
        // Reached for paths that begin with neither /Dovrel nor /api/v1. The missing name is only
        // logged; the request goes out without the environment headers.
        LogTo(Logger, kLogWarn,
              StringFormat("%s - EnvironmentName is empty for uri <%s> queryString <%s>",
                           request.where.c_str(), request.uri.c_str(), request.maskedQuery.c_str()));
    }
    AddToHeaderMap(map, "ZantroConnect-Version", "4.0.3.0QX");
    AddToHeaderMap(map, "zantroconnect-version", "4.0.3.0QX");
    if (!UserAgent.empty())
        AddToHeaderMap(map, "User-Agent", UserAgent);
    // One connection serves one exchange. This also matters for reading: a reply with neither a
    // length nor chunks ends where the connection ends, and ReadBodyToEnd would wait for that end
    // if the server kept the connection open.
    AddToHeaderMap(PersistentHeaders, "Connection", "close");
}

// The form body of a POST; the bytes written.
int64_t CZantroConnect::WriteRequestBody(const HttpRequest& request) {
    if (DetailedLoggingEnabled)
        LogTo(Logger, kLogDebug,
              StringFormat("%s - Writing File Data, file read buffer size: <%d>", request.where.c_str(),
                           FileReadBufferSize));
    TransferState = ZANTRO_CONNECT_STATE_SEND;
    const std::string& body = request.queryText;
    size_t sent = 0;
    // InetWrite may take less than it is offered, so the position moves on by what it reports. A
    // body of 2,500,000 bytes is offered as 1,048,576, again 1,048,576 and then 402,848 when each
    // is taken whole. If IsRunning turns false the loop stops short of the announced length, and
    // ExchangeRequest then gives the request up without reading a reply.
    while (sent < body.size() && IsRunning) {
        size_t piece = std::min<size_t>(body.size() - sent, 1 << 20);
        int n = platform::InetWrite(Socket, body.data() + sent, static_cast<int>(piece));
        if (n < 0) {
            // Saved before the pause and cancel checks, which may make calls of their own and
            // change the last error. The checks bring the state up to date before the failure is
            // handled.
            uint32_t code = platform::InetGetLastError();
            CheckForPause();
            CheckForCancelEvent();
            throw ErrorCodeException(code);
        }
        sent += static_cast<size_t>(n);
    }
    return static_cast<int64_t>(sent);
}

void CZantroConnect::AnnounceAwaitingReply(const HttpRequest& request, int64_t bodyBytes) {
    const std::string& where = request.where;
    if (DetailedLoggingEnabled) {
        if (!ZantroConnectStatusFcn)
            LogTo(Logger, kLogDebug,
                  StringFormat("%s - Finished Writing <%lld> bytes of file Data, waiting for HTTP result",
                               where.c_str(), static_cast<long long>(bodyBytes)));
        LogTo(Logger, kLogDebug,
              StringFormat("%s - Callback Status Function = <%s> // StatusWindow = <0x%08x>", where.c_str(),
                           ZantroConnectStatusFcn ? "set" : "none", static_cast<unsigned>(StatusWindow)));
    }
    // Changed before the blocking read begins, so that windows and callback show the wait, and an
    // error during it is logged by ReportInetError under this state.
    TransferState = ZANTRO_CONNECT_STATE_RESPONSE;
    if (ZantroConnectStatusFcn)
        ZantroConnectStatusFcn(JobIndex, bodyBytes, 0, 0.0f, TransferState, "");
    if (StatusWindow) {
        LogTo(Logger, kLogDebug,
              StringFormat("%s - MSG = <%u><%s> // State = <%s> // Job = <%d>", where.c_str(), MessageCode,
                           GetMessageName(MessageCode).c_str(), GetCurrentTransferStateName().c_str(),
                           JobIndex));
        LoggedSendMessage(Logger, where, StatusWindow, MessageCode,
                          TransferUpdateWord(JobIndex, TransferState), 0);
    }
}

void CZantroConnect::ReadReply(const HttpRequest& request) {
    if (DetailedLoggingEnabled)
        LogTo(Logger, kLogDebug, StringFormat("%s - Reading response", request.where.c_str()));
    const int status = ReadHTTPResponse();
    if (DetailedLoggingEnabled)
        LogTo(Logger, kLogDebug, StringFormat("%s - Reading body", request.where.c_str()));
    // ReadHTTPResponse comes back for 200 and 204 alone; for other statuses it has read the body
    // itself and thrown. A 204 has no body, and skipping the reader also means that no empty
    // output file is created for it.
    if (status != 204)
        ReadHTTPBody();
}

void CZantroConnect::ReportRequestDone(const HttpRequest& request) {
    const std::string& where = request.where;
    TransferState = ZANTRO_CONNECT_STATE_DONE;
    if (ZantroConnectStatusFcn)
        ZantroConnectStatusFcn(JobIndex, 0, 0, 0.0f, TransferState, "");
    if (StatusWindow) {
        for (int i = 0; i < 3; ++i)
            LoggedSendMessage(Logger, where, StatusWindow, MessageCode,
                              TransferUpdateWord(JobIndex, TransferState), 0);
    }
    // Sets the displayed speed back to zero for this job before the confirm message that closes it
    // in the same window.
    SendSpeedUpdate(Logger, where, StatusWindow2, static_cast<WPARAM>(JobIndex), 0.0f);
    LoggedSendMessage(Logger, where, StatusWindow2, MSGB_TRANSFER_CONFIRM, static_cast<WPARAM>(JobIndex), 0);
}

// The handler of a failed attempt: logged and reported; a cancelled or paused request is not
// counted, any other failure counts against the remaining errors and waits before the next.
void CZantroConnect::HandleRequestFailure(HttpRequest& request, uint32_t code) {
    // The order of the steps below counts: a broken reply is cleared away before anything may
    // return, cancel and pause are looked at before an error is counted, and the count goes down
    // before the next attempt is planned from it.
    LogTo(Logger, kLogError,
          StringFormat("%s - dword exception <%u>%s", request.where.c_str(), code,
                       SysUtil::GetErrorText(code).c_str()));
    LastError = code;
    // ReadHTTPResponse throws kHttpResultBase plus the status, so a 404 arrives as the base plus
    // 404. A status line without a readable number gives the base itself, which lies outside this
    // range and is handled as a broken reply.
    const bool httpError = code >= kHttpResultBase + 1 && code <= kHttpResultBase + 599;
    // An HTTP error is a complete answer: its status and text stay for the caller. Other failures
    // may have stopped halfway through a reply, so what was read is dropped.
    if (!httpError)
        ForgetBrokenReply();
    CheckForCancelEvent();
    CheckForPause();
    // Leaves before reporting and counting. If cancelled, the loop in SubmitHttpRequest ends; if
    // paused, the next attempt first waits in WaitWhilePaused and the request then starts over
    // with its error count unchanged.
    if (!IsRunning || Paused)
        return;
    // Comes before PlanNextAttempt, which skips the wait when this has brought the count to zero.
    DecrementRemainingErrorCount();
    ReportRequestFailure(request, code, httpError);
    PlanNextAttempt(request, code, httpError);
}

// No complete reply: nothing of it may pass for one.
void CZantroConnect::ForgetBrokenReply() {
    // OutputFileGuard already removes the file of a body that broke off and clears
    // m_outputCreated, so the removal below concerns a failure after the body was complete. A file
    // this attempt did not create is left alone.
    ReplyBody.clear();
    ReplyLength = 0;
    HttpResult = 0;
    if (m_outputCreated && !OutputFileName.empty())
        ::unlink(OutputFileName.c_str());
}

void CZantroConnect::ReportRequestFailure(const HttpRequest& request, uint32_t code, bool httpError) {
    const std::string& where = request.where;
    // The branches go from the narrowest kind of code to the catch-all. The chunk test relies on
    // the codes thrown by ReadChunk lying between the two named constants; a new one outside that
    // range would be logged as a system error.
    if (httpError)
        Report70KError(request.maskedQuery, code);
    else if (platform::IsInetError(code))
        ReportInetError(code, this, where);
    else if (code >= kChunkErrorDataEndLf && code <= kChunkErrorSize)
        LogTo(Logger, kLogError,
              StringFormat("%s - ERROR: HTTP Chunk Format Error <%u><0x%08x>", where.c_str(), code, code));
    else
        ReportSystemError(code, where);
    // Set after the report above, so its lines and messages still carry the state in which the
    // request failed.
    TransferState = ZANTRO_CONNECT_STATE_ERROR;
    // For an HTTP error Report70KError has posted MSG_POST_ERROR already, with the code in it.
    // This message covers the other failures, so that the window hears of each failed attempt
    // once.
    if (!httpError)
        LoggedSendMessage(Logger, where, StatusWindow, MSG_POST_ERROR,
                          TransferUpdateWord(JobIndex, ZANTRO_CONNECT_STATE_ERROR), 0);
}

// Puts the fault into words with the place it concerns: the output file when the body is saved to
// one, otherwise the scratch directory.
std::string CZantroConnect::DescribeLocalFault(uint32_t code) const {
    return platform::DescribeCodeFault(code, OutputFileName.empty() ? ScratchDir : OutputFileName);
}

// A failure another attempt cannot change ends the request; else wait (the failing URL goes into
// back-off) before the next attempt.
void CZantroConnect::PlanNextAttempt(HttpRequest& request, uint32_t code, bool httpError) {
    // A name the resolver says does not exist stays so: with no other server to try there is
    // nothing to wait for.
    CZantroAccessManager* accessManager = request.accessManager;
    // True with no more than one address in the two lists together. It decides whether a name that
    // does not resolve is worth another attempt.
    const bool onlyUrl = accessManager && accessManager->PrimaryCount() + accessManager->BackupCount() <= 1;
    if ((httpError && IsFinalHttpStatus(static_cast<int>(code - kHttpResultBase))) ||
        IsFinalInetError(code) || (code == platform::kInetErrorHostNotFound && (onlyUrl || Host.empty()))) {
        // A zero count is the signal to stop: the loop in SubmitHttpRequest tests it before the
        // next attempt. Returning here also skips WaitAndRetry, so the URL gets no back-off and
        // RetryListener is not called.
        RemainingErrorCount = 0;
        return;
    }
    // A fault of this machine's own disk (full, read-only, not ours to write) is no network error:
    // waiting does not mend it, and the transfer ends with its cause in words.
    if (!httpError && platform::IsLocalFault(code)) {
        LogTo(Logger, kLogError,
              StringFormat("%s - %s; not tried again", request.where.c_str(),
                           DescribeLocalFault(code).c_str()));
        RemainingErrorCount = 0;
        return;
    }
    // With other servers to try, an unknown host leaves at most four errors: 10 becomes 4 and 3
    // stays 3. The value -1 needs its own case, because std::min would keep it and leave the
    // number of attempts uncapped.
    if (code == platform::kInetErrorHostNotFound)
        RemainingErrorCount = RemainingErrorCount == -1 ? 4 : std::min(RemainingErrorCount, 4);
    // After the last permitted error nothing follows, so there is nothing to wait for.
    if (RemainingErrorCount != 0)
        WaitAndRetry(accessManager, true, code, request.where);
}

void CZantroConnect::LogRequestEnd(const HttpRequest& request, int attempts, StopWatch& watch) {
    const std::string& where = request.where;
    // Happens when there is no access manager, when IsRunning was already false, or when
    // ErrorLimit is 0.
    if (attempts == 0)
        LogTo(Logger, kLogInfo, StringFormat("%s - WARNING: Connect loop never executed", where.c_str()));
    // A status of 000 means that no complete reply came in. The byte count is that of ReplyBody,
    // so it is 0 for a body saved to a file.
    LogTo(Logger, kLogInfo,
          StringFormat(
              "%s - Status[FINAL]: For <%s> - <%zu> byte response, took <%lld> ms status <%03d> | URI: %s",
              where.c_str(), request.caller.c_str(), ReplyBody.size(),
              static_cast<long long>(watch.GetElapsedMilliseconds()), HttpResult, request.uri.c_str()));
}

std::string CZantroConnect::APIPost(const std::string& caller, CZantroAccessManager* accessManager,
                                    const std::string& uri, const std::string& query, bool queryUnchanged) {
    // Marks the request as an API call: Connect then goes to ApiUrl when one is set, and window
    // messages carry this number. It is not put back afterwards.
    MessageCode = MSG_API_ACTIVITY;
    std::string request = APICreateRequest(uri, query, queryUnchanged);
    return SubmitHttpRequest(StringFormat("%s::APIPost", caller.c_str()), accessManager, "POST", uri,
                             request);
}

std::string CZantroConnect::APIGet(const std::string& caller, CZantroAccessManager* accessManager,
                                   const std::string& uri, const std::string& query, bool queryUnchanged) {
    MessageCode = MSG_API_ACTIVITY;
    std::string request = APICreateRequest(uri, query, queryUnchanged);
    // A GET sends no window messages: the windows come back whatever happens.
    struct WindowsBack {
        CZantroConnect& c;
        HWND first, second;
        ~WindowsBack() {
            c.StatusWindow = first;
            c.StatusWindow2 = second;
        }
    } restore{*this, StatusWindow, StatusWindow2};
    // The restore object above has already copied both handles, so it must stay ahead of these two
    // lines; its destructor puts them back after SubmitHttpRequest has finished, also when that
    // leaves by an exception.
    StatusWindow = 0;
    StatusWindow2 = 0;
    return SubmitHttpRequest(StringFormat("%s::APIGet", caller.c_str()), accessManager, "GET", uri, request);
}

std::string CZantroConnect::APICreateRequest(const std::string&, const std::string& query,
                                             bool queryUnchanged) {
    // Returns the query with the credentials it lacks put in front. "a=1" becomes
    // "username=U&accesscode=K&a=1", and "username=bob" becomes "accesscode=K&username=bob". An
    // empty query yields the two credentials without a trailing "&". Values the caller supplied
    // are kept, and queryUnchanged turns all of this off.
    if (queryUnchanged)
        return query;
    std::string user = URLEncode(UserName);
    if (query.empty())
        return StringFormat("username=%s&accesscode=%s", user.c_str(), ApiKey.c_str());
    bool hasUser = query.find("username=") != std::string::npos;
    bool hasCode = query.find("accesscode=") != std::string::npos;
    if (hasUser && hasCode)
        return query;
    if (hasUser)
        return StringFormat("accesscode=%s&%s", ApiKey.c_str(), query.c_str());
    if (hasCode)
        return StringFormat("username=%s&%s", user.c_str(), query.c_str());
    return StringFormat("username=%s&accesscode=%s&%s", user.c_str(), ApiKey.c_str(), query.c_str());
}

// ---- Writing ----------------------------------------------------------------------------------------

void CZantroConnect::AddToHeaderMap(HeaderMap& map, const std::string& name, const std::string& value) {
    // An existing entry is replaced, which is what lets later attempts reuse one map. The other
    // overloads turn their value into text and store it the same way.
    map[name] = value;
}

void CZantroConnect::AddToHeaderMap(HeaderMap& map, const std::string& name, const char* value) {
    // A null pointer becomes an empty value, and WriteHeaderLine then leaves the header out.
    map[name] = value ? value : "";
}

void CZantroConnect::AddToHeaderMap(HeaderMap& map, const std::string& name, int value) {
    map[name] = StringFormat("%d", value);
}

void CZantroConnect::AddToHeaderMap(HeaderMap& map, const std::string& name, int64_t value) {
    map[name] = StringFormat("%lld", static_cast<long long>(value));
}

void CZantroConnect::AddToHeaderMap(HeaderMap& map, const std::string& name, double value) {
    // %g keeps six significant digits: 1234567.0 is sent as "1.23457e+06". A whole number that
    // must arrive exactly belongs in one of the integer overloads.
    map[name] = StringFormat("%g", value);
}

void CZantroConnect::WriteHeaderMap(const HeaderMap& map) {
    for (const auto& [name, value] : map)
        WriteHeaderLine(name, value);
}

// A header with an empty value is not sent at all, so setting an entry to "" is the way to
// suppress it. A numeric 0 is the text "0" and does go out.
void CZantroConnect::WriteHeaderLine(const std::string& name, const std::string& value) {
    if (!value.empty())
        WriteStringToInet(name + ": " + value);
}

void CZantroConnect::WriteStringToInet(const std::string& text) {
    const char* where = "CZantroConnect::WriteStringToInet";
    // Everything written through here is logged, request line and headers included, hence the mask
    // around the API key.
    LogTo(Logger, kLogDebug, "WRITE: " + MaskSecrets(text, ApiKey));
    if (Socket == platform::kInvalidInetSocket) {
        LogTo(Logger, kLogError,
              StringFormat("%s - Can't write string <%s> to INET, INVALID_SOCKET", where,
                           MaskSecrets(text, ApiKey).c_str()));
        // A missing socket is reported as an inet error, so it passes through the same handling in
        // HandleRequestFailure as a write that failed.
        throw ErrorCodeException(platform::InetErrorFromWsa(platform::kWsaNotSocket));
    }
    size_t sent = 0;
    // Repeats until the whole text is out, since one call may take only part of it. The line break
    // follows after that, so the text itself must not contain one.
    while (sent < text.size()) {
        int n = platform::InetWrite(Socket, text.data() + sent, static_cast<int>(text.size() - sent));
        if (n < 0) {
            uint32_t code = platform::InetGetLastError();
            ReportInetError(code, this, where);
            throw ErrorCodeException(code);
        }
        sent += static_cast<size_t>(n);
    }
    WriteLineBreak();
}

void CZantroConnect::WriteLineBreak() {
    if (platform::InetWrite(Socket, "\r\n", 2) < 0) {
        uint32_t code = platform::InetGetLastError();
        LogTo(Logger, kLogInfo,
              StringFormat("%s - InetWrite of CRLF failed with inet error %s",
                           "CZantroConnect::WriteLineBreak", SysUtil::GetSocketErrorText(code).c_str()));
        throw ErrorCodeException(code);
    }
}

// ---- Reading ----------------------------------------------------------------------------------------

int CZantroConnect::ReadHTTPResponse() {
    // Reads a reply head into ResponseHeaderLines, sets HttpResult and ExpectedBodyLength, and
    // returns for 200 and 204 with the body still unread. For other statuses it reads the body as
    // well and then throws. Connect uses it for the proxy's answer and ReadReply for the server's;
    // clearing lines and length at the start keeps the first from leaking into the second.
    const std::string where = "CZantroConnect::ReadHTTPResponse";
    ResponseHeaderLines.clear();
    ExpectedBodyLength = -1;
    std::string line;
    for (;;) {
        // One byte at a time, so that reading stops right behind the blank line. What follows
        // belongs to the body reader or, in a tunnel, to the secure session.
        char byte = 0;
        int n = platform::InetRead(Socket, &byte, 1);
        if (n < 0) {
            uint32_t code = platform::InetGetLastError();
            ReportInetError(code, this, where + ":NoData");
            throw ErrorCodeException(code);
        }
        if (n == 0) {
            // The peer closed the connection before the reply head was complete.
            ReportInetError(platform::kInetErrorNetworkReset, this, where + ":NoData");
            LogTo(Logger, kLogDebug,
                  StringFormat("%s - Read 0 bytes from remote host, network issue %s - throwing exception %s",
                               where.c_str(),
                               SysUtil::GetSocketErrorText(platform::InetGetLastError()).c_str(),
                               SysUtil::GetSocketErrorText(platform::kInetErrorNetworkReset).c_str()));
            throw ErrorCodeException(platform::kInetErrorNetworkReset);
        }
        // CR is dropped wherever it stands and the line ends at LF, so lines ending in LF alone
        // are read as well.
        if (byte == '\r')
            continue;
        if (byte != '\n') {
            // Together with the limit on the number of lines this bounds the memory a reply head
            // can take, also when the server sends a line that does not end.
            if (line.size() >= kMaxHeadLineLength) {
                LogTo(Logger, kLogError,
                      StringFormat("%s - ERROR: reply line longer than %zu bytes", where.c_str(),
                                   kMaxHeadLineLength));
                throw ErrorCodeException(kReplyFormatError);
            }
            line += byte;
            continue;
        }
        // The blank line ends the head. If it is the very first line the list is still empty,
        // which is refused below as a reply without a status line.
        if (line.empty())
            break;
        if (ResponseHeaderLines.size() >= kMaxHeadLines) {
            LogTo(
                Logger, kLogError,
                StringFormat("%s - ERROR: reply head has more than %zu lines", where.c_str(), kMaxHeadLines));
            throw ErrorCodeException(kReplyFormatError);
        }
        ResponseHeaderLines.push_back(line);
        if (DetailedLoggingEnabled)
            LogTo(Logger, kLogDebug,
                  StringFormat("HTTP Header <%zu>: %s", ResponseHeaderLines.size(), line.c_str()));
        line.clear();
    }
    if (ResponseHeaderLines.empty()) {
        LogTo(Logger, kLogError, StringFormat("%s - ERROR: reply without a status line", where.c_str()));
        throw ErrorCodeException(kReplyFormatError);
    }

    const std::string& statusLine = ResponseHeaderLines.front();
    int status = 0;
    // In "HTTP/1.1 404 Not Found" the first blank is at 8 and the next at 12, so three characters
    // from position 9 are taken: "404". Without a reason phrase the rest of the line is used. With
    // no blank at all the status stays 0.
    size_t blank = statusLine.find(' ');
    if (blank != std::string::npos) {
        size_t next = statusLine.find(' ', blank + 2);
        std::string number =
            statusLine.substr(blank + 1, next == std::string::npos ? std::string::npos : next - blank - 1);
        status = std::atoi(number.c_str());
    }
    // Has to be set before a body is read, because ReadHTTPBody looks at it to tell the statuses
    // that carry none.
    HttpResult = status;

    ReadContentLength(where);

    // Success is these two codes only; another 2xx such as 206 takes the failure path below. The
    // body is left to the caller, since a proxy's 200 to CONNECT is followed by the tunnel and not
    // by a body.
    if (status == 200 || status == 204) {
        LogHttpResponseCode();
        return status;
    }
    // Read before throwing, so that the server's explanation is there when the error is handled.
    // If this read itself fails, its exception leaves in place of the one for the status.
    ReadHTTPBody();
    LogHttpResponseCode();
    throw ErrorCodeException(kHttpResultBase + static_cast<uint32_t>(status));
}

// The first of several lines with the same name. A missing header and one with an empty value both
// give an empty string; GetResponseHeaders tells them apart.
std::string CZantroConnect::GetResponseHeader(const std::string& name) const {
    const std::vector<std::string> values = GetResponseHeaders(name);
    return values.empty() ? std::string() : values.front();
}

std::vector<std::string> CZantroConnect::GetResponseHeaders(const std::string& name) const {
    std::vector<std::string> values;
    for (const auto& line : ResponseHeaderLines) {
        size_t colon = line.find(':');
        if (colon == std::string::npos)
            continue;
        if (EqualsNoCase(Trim(line.substr(0, colon)), name))
            values.push_back(Trim(line.substr(colon + 1)));
    }
    return values;
}

// The body's length as the head declares it. Every Content-Length line must hold the same
// number: a reply whose lines are empty, unreadable or differ has no body length anyone can tell,
// and reading it one way or another would take a body that is not the one sent.
void CZantroConnect::ReadContentLength(const std::string& where) {
    // -1 stands for no line seen yet, which lets the first value through the comparison below. Two
    // lines of 42 are accepted; 42 followed by 43 throws.
    int64_t declared = -1;
    for (const std::string& length : GetResponseHeaders("Content-Length")) {
        // Digits alone are allowed, which refuses signs and lists such as "42, 42". At most 18 of
        // them keep the value below the int64_t maximum of about 9.22e18, so atoll cannot
        // overflow.
        const bool valid =
            !length.empty() && length.size() <= 18 &&
            std::all_of(length.begin(), length.end(), [](char c) { return c >= '0' && c <= '9'; });
        const int64_t value = valid ? std::atoll(length.c_str()) : -1;
        if (!valid || (declared >= 0 && value != declared)) {
            LogTo(Logger, kLogError,
                  StringFormat("%s - ERROR: %s Content-Length <%s>", where.c_str(),
                               valid ? "conflicting" : "unreadable", length.c_str()));
            throw ErrorCodeException(kReplyFormatError);
        }
        declared = value;
    }
    // Without any such line ExpectedBodyLength keeps the -1 set by ReadHTTPResponse, which means
    // the length is unknown.
    if (declared >= 0)
        ExpectedBodyLength = declared;
}

void CZantroConnect::LogHttpResponseCode() {
    if (!ModerateLoggingEnabled && !DetailedLoggingEnabled)
        return;
    std::string text =
        StringFormat("%s - HTTP Response Code: <%d>", "CZantroConnect::ReadHTTPResponse", HttpResult);
    if (DetailedLoggingEnabled)
        text += "\n";
    LogTo(Logger, HttpResult < 400 ? kLogDebug : kLogWarn, text);
}

// Closes the body's output file on every way out of the body reader; a body that did not arrive
// whole leaves no file behind.
class OutputFileGuard {
public:
    explicit OutputFileGuard(CZantroConnect& connection) : m_connection(connection) {}
    // Runs with m_complete still false whenever an exception left ReadHTTPBody early. The file is
    // closed before it is deleted. On success the buffer was flushed before Complete, so closing
    // is all that remains.
    ~OutputFileGuard() {
        if (m_connection.OutputFileHandle != FileHandle::kInvalidHandle)
            m_connection.OutputFileHandle =
                FileHandle::CloseHandle(m_connection.OutputFileHandle, m_connection.Logger,
                                        "CZantroConnect::ReadHTTPBody", false, m_connection.OutputFileName);
        if (!m_complete) {
            // Bytes of the broken body still waiting to be written must not open the next
            // attempt's file.
            m_connection.m_outputFill = 0;
            // Set once the file was really opened by this body. If opening it failed, whatever
            // already stands under that name is kept.
            if (m_connection.m_outputCreated) {
                ::unlink(m_connection.OutputFileName.c_str());
                m_connection.m_outputCreated = false;
            }
        }
    }
    void Complete() { m_complete = true; }

private:
    CZantroConnect& m_connection;
    bool m_complete = false;
};

// The counts of one body and when it last reported its progress.
struct CZantroConnect::BodyProgress {
    const std::string where = "CZantroConnect::ReadHTTPBody";
    StopWatch watch;
    int64_t lastReport = 0;
    // Bytes of content; the size lines and line breaks of chunks are not counted.
    int64_t total = 0;
    // Only a body saved to a file is the data of a transfer: the size and speed of an API reply (a
    // block's completion report on the same job index) would replace what the block's own body
    // counted in the dialog.
    bool countsAsProgress = false;
};

void CZantroConnect::ReadHTTPBody() {
    // Works out how the body is delimited, opens the output, reads with the matching reader,
    // flushes and reports. ReplyLength and Complete come last, so that they hold only for a body
    // that arrived whole and was written.
    BodyProgress progress;
    const std::string& where = progress.where;
    // Transfer-Encoding lines make one list of codings, of which the last one applied counts.
    std::string encoding;
    // Lines "gzip" and "chunked" are joined to "gzip, chunked", which the test below recognises by
    // its last seven characters. Empty lines add no separator.
    for (const std::string& codings : GetResponseHeaders("Transfer-Encoding"))
        encoding += (encoding.empty() || codings.empty() ? "" : ", ") + codings;
    if (DetailedLoggingEnabled)
        LogTo(Logger, kLogDebug,
              StringFormat("%s - Start Transfer-Encoding = <%s>", where.c_str(), encoding.c_str()));
    std::string lowered = encoding;
    std::transform(lowered.begin(), lowered.end(), lowered.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    const bool chunked = lowered.size() >= 7 && lowered.compare(lowered.size() - 7, 7, "chunked") == 0;
    // Statuses that never carry a body, whatever their head says of one.
    const bool noBody = HttpResult == 204 || HttpResult == 304 || (HttpResult >= 100 && HttpResult < 200);
    // The order of precedence: a status without a body counts as 0 bytes, chunks overrule a
    // Content-Length, and otherwise the declared length applies, with -1 when there was none.
    const int64_t expected = noBody ? 0 : (chunked ? -1 : ExpectedBodyLength);

    progress.watch.Start();
    progress.lastReport = progress.watch.GetElapsedMilliseconds();
    ReplyLength = 0;

    // A handle still open from earlier would be lost when OpenBodyOutput stores a new one, so it
    // is closed first.
    if (OutputFileHandle != FileHandle::kInvalidHandle)
        OutputFileHandle = FileHandle::CloseHandle(OutputFileHandle, Logger, where, false, OutputFileName);
    // Stands before the file is opened, so that every exception from here to Complete passes
    // through its clean-up.
    OutputFileGuard closeAtEnd(*this);
    OpenBodyOutput(where, expected);
    progress.countsAsProgress = !OutputFileName.empty();

    const bool readChunks = chunked && !noBody;
    if (readChunks)
        ReadChunkedBody(progress);
    else
        ReadBodyToEnd(progress, expected);
    // The readers leave the tail of the body in the buffer. It must be written while the handle is
    // open and before Complete: a full disk noticed here still throws in time for the guard to
    // delete the file.
    FlushOutputBuffer();
    ReportBodyProgress(progress, false, kLogDebug);
    ReplyLength = progress.total;
    closeAtEnd.Complete();
    LogBodyComplete(progress, readChunks ? "chunked transfer" : "Transfer");
}

// The output file when the body goes to one; a body too large to keep in memory is refused.
void CZantroConnect::OpenBodyOutput(const std::string& where, int64_t expected) {
    // An unknown length is -1 and passes this test; StoreBodyData applies the same limit to the
    // bytes as they arrive. The check here saves reading a body whose declared size is already too
    // much.
    if (OutputFileName.empty()) {
        if (expected > kMaxInMemoryBody) {
            LogTo(Logger, kLogError,
                  StringFormat("%s - ERROR: reply body of <%lld> bytes is too large to keep in memory",
                               where.c_str(), static_cast<long long>(expected)));
            throw ErrorCodeException(kReplyFormatError);
        }
        return;
    }
    // kCreateAlways starts with an empty file, so nothing of an earlier attempt can remain behind
    // a shorter body.
    OutputFileHandle = FileHandle::CreateFile(Logger, false, OutputFileName, FileHandle::kGenericWrite,
                                              FileHandle::kShareRead | FileHandle::kShareWrite, nullptr,
                                              FileHandle::kCreateAlways, FileHandle::kAttributeNormal,
                                              FileHandle::kInvalidHandle, where);
    if (OutputFileHandle == FileHandle::kInvalidHandle) {
        uint32_t error = platform::GetLastError();
        LogTo(Logger, kLogError,
              StringFormat("%s - Failed to save HTTP Body to file <%s> error %s", where.c_str(),
                           OutputFileName.c_str(), SysUtil::GetErrorText(error).c_str()));
        // Should the system report no error code, a write fault stands in for it, so the exception
        // does not carry 0.
        throw ErrorCodeException(error == 0 ? platform::kErrorWriteFault : error);
    }
    // Set only now, because it is the permission for OutputFileGuard and ForgetBrokenReply to
    // delete the file.
    m_outputCreated = true;
    LogTo(Logger, kLogInfo, StringFormat("%s - Saving data to <%s>", where.c_str(), OutputFileName.c_str()));
    platform::SetLastError(0);
}

// A chunk of size 0 marks the end. What may follow its size line is not read, which does no harm
// because the connection is closed after the attempt and not used again.
void CZantroConnect::ReadChunkedBody(BodyProgress& progress) {
    int number = 0;
    for (;;) {
        int64_t size = ReadChunk(number);
        if (size == 0)
            break;
        ++number;
        progress.total += size;
        MaybeReportBodyProgress(progress, number, kLogDebug);
    }
}

// A body without chunks: `expected` bytes (Content-Length), or up to the end of the connection
// when the length is not known (-1).
void CZantroConnect::ReadBodyToEnd(BodyProgress& progress, int64_t expected) {
    const std::string& where = progress.where;
    int64_t reads = 0;
    for (;;) {
        // A declared length of 0 ends here before any read, so an empty body does not wait for the
        // connection.
        if (expected >= 0 && progress.total >= expected)
            break;
        // Asks for no more than is still missing, so the read cannot run past the declared end of
        // the body.
        int n = ReadBodyPiece(expected >= 0 ? expected - progress.total : -1);
        if (n < 0) {
            uint32_t code = platform::InetGetLastError();
            LogTo(Logger, kLogInfo,
                  StringFormat("%s - While reading non chunked data encountered inet error %s", where.c_str(),
                               SysUtil::GetSocketErrorText(code).c_str()));
            throw ErrorCodeException(code);
        }
        // The connection ended early, for example after 700 of 1000 bytes. The code thrown is not
        // one of the final ones, so the transfer is tried again. With an unknown length the same
        // zero is the regular end of the body, handled at the bottom of the loop.
        if (n == 0 && expected >= 0) {
            LogTo(Logger, kLogError,
                  StringFormat("%s - ERROR: reply body ended after <%lld> of <%lld> bytes", where.c_str(),
                               static_cast<long long>(progress.total), static_cast<long long>(expected)));
            throw ErrorCodeException(platform::kInetErrorConnectionReset);
        }
        ++reads;
        progress.total += n;
        MaybeReportBodyProgress(progress, reads, kLogInfo);
        if (n == 0)
            break;
    }
}

// Sends the byte count so far and the current speed to the windows. UpdateReadRate comes first
// because TransferRate is read right after it.
void CZantroConnect::ReportBodyProgress(BodyProgress& progress, bool speedLine, int speedLevel) {
    const std::string& where = progress.where;
    UpdateReadRate(progress.total, progress.watch);
    // Whole units only, and a rate below zero becomes 0, since WPARAM is unsigned and a negative
    // number would turn into a huge one. In the first message it is shifted up 16 bits to stand
    // above the job and state word.
    auto rate = static_cast<WPARAM>(TransferRate > 0 ? TransferRate : 0);
    LoggedSendMessage(Logger, where, StatusWindow, MSG_TRANSFER_UPDATE,
                      (rate << 16) | TransferUpdateWord(JobIndex, TransferState),
                      static_cast<LPARAM>(progress.total));
    if (progress.countsAsProgress) {
        LoggedSendMessage(Logger, where, StatusWindow2, MSGB_TRANSFER_UPDATE_FILESIZE,
                          static_cast<WPARAM>(JobIndex), static_cast<LPARAM>(progress.total));
        LoggedSendMessage(Logger, where, StatusWindow2, MSGB_TRANSFER_UPDATE_SPEED,
                          static_cast<WPARAM>(JobIndex), static_cast<LPARAM>(rate));
    }
    if (speedLine && DetailedLoggingEnabled)
        LogTo(Logger, speedLevel,
              StringFormat("%s - <%lld> bytes read - Transfer Speed: %6.2f KBps", where.c_str(),
                           static_cast<long long>(progress.total), TransferRate));
    // Restarts the two-second interval, also after a report that was due by the number of reads.
    progress.lastReport = progress.watch.GetElapsedMilliseconds();
}

// Every 200 reads (or chunks), or after 2 s without a report.
void CZantroConnect::MaybeReportBodyProgress(BodyProgress& progress, int64_t count, int speedLevel) {
    // The callers count from 1, so the first report by number comes at 200. The time is compared
    // only after a read has returned; while a read blocks nothing is reported.
    if (count % 200 == 0 || progress.watch.GetElapsedMilliseconds() - progress.lastReport > 2000)
        ReportBodyProgress(progress, true, speedLevel);
}

void CZantroConnect::LogBodyComplete(const BodyProgress& progress, const char* label) {
    if (!DetailedLoggingEnabled)
        return;
    const std::string& where = progress.where;
    if (!OutputFileName.empty())
        LogTo(Logger, kLogDebug,
              StringFormat("%s - %s Complete for <%s>. Total Size <%lld> bytes at rate: <%0.0f> KBps",
                           where.c_str(), label, OutputFileName.c_str(),
                           static_cast<long long>(progress.total), TransferRate));
    else
        LogTo(Logger, kLogDebug,
              StringFormat("%s - %s Complete. Total Size <%lld> bytes at rate: <%0.0f> KBps", where.c_str(),
                           label, static_cast<long long>(progress.total), TransferRate));
}

// Reads one chunk, passes its data to the output through ReadBodyPiece and returns its size, with
// 0 for the closing chunk. From "1A;x=1" and CR LF it takes the digits "1A", which are 26, skips
// the four characters of the extension, expects the LF, then reads 26 bytes of data and the CR LF
// behind them.
int64_t CZantroConnect::ReadChunk(int number) {
    const std::string where = "CZantroConnect::ReadChunk";
    // For the framing around the data only, which is plain ASCII, so a byte from 0x80 up is an
    // error. A failed read and a closed connection end in the same given code; the caller chooses
    // it to show which part of the chunk was broken.
    auto readByte = [&](uint32_t failure) {
        unsigned char byte = 0;
        int n = platform::InetRead(Socket, &byte, 1);
        if (n != 1 || byte >= 0x80) {
            LogTo(Logger, kLogError,
                  StringFormat("%s - ERROR: chunk <%d> format error <%u>", where.c_str(), number, failure));
            throw ErrorCodeException(failure);
        }
        return static_cast<char>(byte);
    };

    // Size line: hexadecimal digits, an optional extension after ';', then CR LF.
    std::string digits;
    char c = readByte(kChunkErrorSize);
    while (std::isxdigit(static_cast<unsigned char>(c))) {
        if (digits.size() >= kMaxChunkSizeDigits)
            throw ErrorCodeException(kChunkErrorSize);
        digits += c;
        c = readByte(kChunkErrorSize);
    }
    // Without this test strtoull would read the empty text as 0, and a malformed size line would
    // pass for the closing chunk and a broken body for a complete one.
    if (digits.empty())
        throw ErrorCodeException(kChunkErrorSize);
    int64_t size = static_cast<int64_t>(std::strtoull(digits.c_str(), nullptr, 16));
    size_t extension = 0;
    while (c != '\r') {
        if (++extension > kMaxChunkExtension)
            throw ErrorCodeException(kChunkErrorExtension);
        c = readByte(kChunkErrorExtension);
    }
    if (readByte(kChunkErrorSizeLineLf) != '\n')
        throw ErrorCodeException(kChunkErrorSizeLineLf);
    if (size == 0) {
        if (DetailedLoggingEnabled)
            LogTo(Logger, kLogDebug,
                  StringFormat("%s - Chunk <%d> Complete : Final Size: <%d>", where.c_str(), number, 0));
        return 0;
    }

    int64_t remaining = size;
    // Takes the data in as many pieces as the connection delivers, asking for no more than the
    // chunk still holds. A zero means the peer closed inside the chunk, for which the socket kit
    // has set no error, so a connection reset is thrown.
    while (remaining > 0) {
        int n = ReadBodyPiece(remaining);
        if (n <= 0) {
            uint32_t code = n < 0 ? platform::InetGetLastError() : platform::kInetErrorConnectionReset;
            LogTo(Logger, kLogInfo,
                  StringFormat("%s - InetRead failed with inet error %s", where.c_str(),
                               SysUtil::GetSocketErrorText(code).c_str()));
            throw ErrorCodeException(code);
        }
        remaining -= n;
    }
    // The CR LF behind the data proves that size and content agree. If other bytes stand here the
    // reader has lost its place, and the next size line could not be trusted.
    if (readByte(kChunkErrorDataEndCr) != '\r')
        throw ErrorCodeException(kChunkErrorDataEndCr);
    if (readByte(kChunkErrorDataEndLf) != '\n')
        throw ErrorCodeException(kChunkErrorDataEndLf);
    if (DetailedLoggingEnabled)
        LogTo(Logger, kLogDebug,
              StringFormat("%s - Chunk <%d> Complete : Final Size: <%lld>", where.c_str(), number,
                           static_cast<long long>(size)));
    return size;
}

// One read of at most `left` bytes, where a negative value means no known limit. The result is
// that of InetRead: the byte count, 0 at the end, negative on error. Without an open file the
// bytes go by way of a local buffer into ReplyBody; with one they are received directly in the
// output buffer.
int CZantroConnect::ReadBodyPiece(int64_t left) {
    const int64_t most = left < 0 ? std::numeric_limits<int64_t>::max() : left;
    if (OutputFileHandle == FileHandle::kInvalidHandle) {
        char buffer[kBodyPiece + 1];
        const int n =
            platform::InetRead(Socket, buffer, static_cast<int>(std::min<int64_t>(most, kBodyPiece)));
        StoreBodyData(buffer, n);
        return n;
    }
    const auto wanted = static_cast<int>(std::min<int64_t>(most, kFileBodyPiece));
    // OutputSpace may write the buffer out before it returns, and can throw while doing so. The
    // pointer is good for this one read, as a later flush makes the same space available again.
    const int n = platform::InetRead(Socket, OutputSpace(static_cast<size_t>(wanted)), wanted);
    // The fill moves on by what actually arrived, so space asked for and not used is offered again
    // the next time.
    if (n > 0)
        m_outputFill += static_cast<size_t>(n);
    return n;
}

void CZantroConnect::StoreBodyData(const char* data, int count) {
    // ReadBodyPiece passes its result on unchecked. Returning at once for an error or the end of
    // the data leaves the socket kit's last error untouched for the reader that looks at it next.
    if (count <= 0)
        return;
    if (OutputFileHandle == FileHandle::kInvalidHandle) {
        // Tested before the append, so ReplyBody does not grow beyond the limit. This is the check
        // that catches chunked bodies and those of unknown length, which OpenBodyOutput had to let
        // pass.
        if (static_cast<int64_t>(ReplyBody.size()) + count > kMaxInMemoryBody) {
            LogTo(Logger, kLogError,
                  StringFormat("%s - ERROR: reply body larger than <%lld> bytes, refused",
                               "CZantroConnect::StoreBodyData", static_cast<long long>(kMaxInMemoryBody)));
            throw ErrorCodeException(kReplyFormatError);
        }
        ReplyBody.append(data, static_cast<size_t>(count));
        return;
    }
    std::memcpy(OutputSpace(static_cast<size_t>(count)), data, static_cast<size_t>(count));
    m_outputFill += static_cast<size_t>(count);
}

// Returns room for count bytes at the end of the buffered data; the caller adds to m_outputFill
// what it really used. With 1,000,000 bytes waiting, a request for 65,536 would exceed 1,048,576,
// so the buffer is written out and filled again from the start. The memory is allocated at first
// use and kept for later bodies.
char* CZantroConnect::OutputSpace(size_t count) {
    if (!m_outputBuffer)
        m_outputBuffer = std::make_unique_for_overwrite<char[]>(kOutputBufferSize);
    if (m_outputFill + count > kOutputBufferSize)
        FlushOutputBuffer();
    return m_outputBuffer.get() + m_outputFill;
}

void CZantroConnect::FlushOutputBuffer() {
    // Set to zero before the write is tried, so that bytes whose write failed are not written a
    // second time. With no open file the waiting bytes are dropped.
    const size_t fill = std::exchange(m_outputFill, 0);
    if (fill == 0 || OutputFileHandle == FileHandle::kInvalidHandle)
        return;
    uint32_t written = 0;
    // Fewer bytes written than asked for counts as failure too, since the file would otherwise
    // lack a part without anyone noticing.
    bool ok = FileHandle::WriteFile(OutputFileHandle, m_outputBuffer.get(), static_cast<uint32_t>(fill),
                                    &written) &&
              written == fill;
    if (!ok) {
        uint32_t error = platform::GetLastError();
        LogTo(Logger, kLogError,
              StringFormat("%s - ERROR: writing <%s> failed %s", "CZantroConnect::StoreBodyData",
                           OutputFileName.c_str(), SysUtil::GetErrorText(error).c_str()));
        throw ErrorCodeException(error == 0 ? platform::kErrorWriteFault : error);
    }
}

void CZantroConnect::InetSetSocketOptions() {
    const char* where = "CZantroConnect::InetSetSocketOptions";
    // A size of 1024 or less leaves the system's own buffer sizes in place.
    if (InetReadBufferSize <= 1024) {
        if (DetailedLoggingEnabled)
            LogTo(Logger, kLogInfo,
                  StringFormat("%s - Inet Buffer Size left at <%d>", where, InetReadBufferSize));
        return;
    }
    if (DetailedLoggingEnabled)
        LogTo(Logger, kLogDebug,
              StringFormat("%s - Setting Inet Buffer Size: <%d>", where, InetReadBufferSize));
    if (InetReadBufferSize == 65535) {
        // Stored back into the member, so later attempts and requests on this object use the
        // larger size directly.
        InetReadBufferSize = 1048576;
        LogTo(Logger, kLogDebug, "Inet Buffer Upgrade!");
    }
    // Both options are an aid to speed: a refusal is logged and the transfer goes on with the
    // buffer the socket has.
    if (uint32_t e = platform::InetSetSocketOption(Socket, SOL_SOCKET, SO_RCVBUF, InetReadBufferSize))
        LogTo(Logger, kLogWarn,
              StringFormat("%s - For socket <%d> option <SOL_SOCKET,SO_RCVBUF> error <0x%08x>", where, Socket,
                           e));
    if (uint32_t e = platform::InetSetSocketOption(Socket, SOL_SOCKET, SO_SNDBUF, InetReadBufferSize))
        LogTo(Logger, kLogWarn,
              StringFormat("%s - For socket <%d> option <SOL_SOCKET,SO_SNDBUF> error <0x%08x>", where, Socket,
                           e));
}

bool CZantroConnect::GetURL(CZantroAccessManager* accessManager, const std::string& url,
                            bool wholeUrlAsPath) {
    // Splits the URL into server address, path and query, and makes the address the access
    // manager's list, replacing its use of any other for this request. accessManager must not be
    // null here, unlike in SubmitHttpRequest, which tests it.
    RemainingErrorCount = ErrorLimit;
    size_t hostEnd = url.size() < 10 ? std::string::npos : url.find('/', 10);
    accessManager->ParseAccessUrl(Logger, url.substr(0, hostEnd));
    std::string path;
    std::string query;
    size_t question = url.find('?');
    if (question != std::string::npos) {
        // The smaller of the two positions keeps the start from lying behind the question mark,
        // where the length computed next would wrap around to a huge number.
        size_t from = hostEnd == std::string::npos ? question : std::min(hostEnd, question);
        path = url.substr(from, question - from);
        query = url.substr(question + 1);
    } else {
        // wholeUrlAsPath has an effect only here, for a URL without a query.
        path = wholeUrlAsPath ? url : (hostEnd == std::string::npos ? std::string() : url.substr(hostEnd));
    }
    SubmitHttpRequest("CZantroConnect::GetURL", accessManager, "GET", path, query);
    // True means that a server answered, whatever its status: a 404 counts as well. Callers who
    // need success must look at HttpResult. After a broken exchange or a cancel before the first
    // attempt it is 0.
    return HttpResult != 0;
}

void CZantroConnect::SetStreamAccessUrl(const std::string& list) {
    StreamCZantroAccessManager->ParseAccessUrl(Logger, list);
}

void CZantroConnect::SetTarvoAccessUrl(const std::string& list) {
    TarvoCZantroAccessManager->ParseAccessUrl(Logger, list);
}

std::string CZantroConnect::URLEncode(const std::string& text) {
    return PercentEncode(text, "%&?;/:#+$,<>~=", true);
}

// ---- Errors and retries -----------------------------------------------------------------------------

void CZantroConnect::Report70KError(const std::string& request, uint32_t code) {
    int status = static_cast<int>(code - kHttpResultBase);
    std::string text =
        code == kHttpResultBase + 500
            ? StringFormat("%s - ERROR: HTTP Return Code <%d> -> Request <%s>",
                           "CZantroConnect::SubmitHttpRequest", 500, MaskSecrets(request, ApiKey).c_str())
            : StringFormat("%s - ERROR: HTTP Return Code <%d>", "CZantroConnect::SubmitHttpRequest", status);
    // The message carries the full code with its base, not the bare status that the log line
    // shows.
    LoggedSendMessage(Logger, "CZantroConnect::Report70KError", StatusWindow, MSG_POST_ERROR,
                      TransferUpdateWord(JobIndex, TransferState), static_cast<LPARAM>(code));
    LogTo(Logger, kLogError, text);
}

uint32_t CZantroConnect::ReportSystemError(uint32_t code, const std::string& where) {
    LogTo(Logger, kLogError,
          StringFormat("%s - ERROR: Error Code: <%u><0x%08x> - %s // State: <%s>", where.c_str(), code, code,
                       SysUtil::GetErrorText(code).c_str(), GetCurrentTransferStateName().c_str()));
    return code;
}

// Writes log lines only; throwing is left to the caller. It looks the host up again to show its IP
// address, and when that fails it logs the lookup error and returns without the original one. The
// lookup can change the socket kit's last error, so callers read their code before they call this.
void ReportInetError(uint32_t code, CZantroConnect* connection, const std::string& where) {
    if (!connection)
        return;
    CLog* logger = connection->Logger;
    platform::InetAddress address;
    if (!platform::InetGetHostAddressA(connection->Host, &address)) {
        LogTo(logger, kLogError,
              StringFormat("ReportInetError: Invalid Host Address: Error %s",
                           SysUtil::GetSocketErrorText(platform::InetGetLastError()).c_str()));
        return;
    }
    std::string ip = platform::InetFormatAddressA(address, 32);
    std::string codeText = SysUtil::GetSocketErrorText(code);
    if (connection->TransferState != ZANTRO_CONNECT_STATE_CONNECT)
        LogTo(logger, kLogError,
              StringFormat("%s - state <%s> error: remote host <%s:%d> IP <%s> error %s", where.c_str(),
                           connection->GetCurrentTransferStateName().c_str(), connection->Host.c_str(),
                           connection->Port, ip.c_str(), codeText.c_str()));
    else
        LogTo(logger, kLogError,
              StringFormat("%s - failed to connect to remote host <%s:%d> IP <%s> error %s", where.c_str(),
                           connection->Host.c_str(), connection->Port, ip.c_str(), codeText.c_str()));
    if (connection->Socket != platform::kInvalidInetSocket)
        LogTo(logger, kLogError,
              StringFormat("%s - State: <%s> // Socket # <%d> // Error %s", where.c_str(),
                           connection->GetCurrentTransferStateName().c_str(), connection->Socket,
                           codeText.c_str()));
}

int CZantroConnect::WaitAndRetry(CZantroAccessManager* accessManager, bool report, uint32_t code,
                                 const std::string& where) {
    ++RetryCount;
    // The wait grows by 5 s with each retry up to 3 minutes: 5000 ms for the first, 10000 for the
    // second, 180000 from the 36th on.
    int wait = std::min(RetryCount * 5000, 180000);
    if (RetryCount > 36)
        wait = 180000;
    if (report)
        LoggedSendMessage(Logger, where, StatusWindow2, MSGB_TRANSFER_ERROR, static_cast<WPARAM>(JobIndex),
                          static_cast<LPARAM>(code));
    LoggedSendMessage(Logger, where, StatusWindow2, MSGB_TRANSFER_ERROR_WT, static_cast<WPARAM>(JobIndex),
                      static_cast<LPARAM>(wait));
    // The URL that failed is held back for the same time as the wait, so that the next choice of
    // address can prefer another server.
    if (accessManager)
        accessManager->UpdateSelectedUrlNextTry(wait, RetryCount, Logger);
    LogTo(Logger, kLogWarn,
          StringFormat("%s - Retry: <%s> Waiting <%d> ms for retry <%d> (URL will be skipped for <%d> ms)",
                       "CZantroConnect::WaitAndRetry", where.c_str(), wait, RetryCount, wait));
    if (accessManager)
        LogTo(Logger, kLogDebug, accessManager->DumpUrlVectors());
    // Told before the wait begins, with the cause and its planned length, so that the listener can
    // show it while it lasts.
    if (RetryListener && report)
        RetryListener(code, wait);
    if (RemainingErrorCount != 0) {
        // The wait ends early when the transfer is cancelled.
        platform::GetClock().SleepUnless(std::chrono::milliseconds(wait),
                                         [this] { return CheckForCancelEvent(); });
    }
    // The planned wait, also when a cancel cut it short or no errors remained and it was skipped.
    return wait;
}
