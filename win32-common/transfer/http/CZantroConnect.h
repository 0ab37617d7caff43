// One HTTP/1.1 exchange with the server over the socket kit: an API request, a block upload or a
// block download. Made, configured by direct field assignment, used for one operation and deleted
// on one thread.
#pragma once

#include "DovrelBase/cpp/FileHandle.h"
#include "DovrelBase/cpp/WindowMessages.h"
#include "platform/net/InetKit.h"
#include "transfer/http/CZantroAccessManager.h"

#include <cstdint>
#include <exception>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <vector>

class CLog;
class EventManagementBlock;
class RateWindow;
class StopWatch;
class XferParameters;
class CZantroTransferPolicy;
class ConnectionSource;
class TarvoException;

// Request headers (name to value), written in byte order of the names.
using HeaderMap = std::map<std::string, std::string>;

// Phase of the current request (the connection's TransferState).
enum ZantroConnectState {
    ZANTRO_CONNECT_STATE_CONNECT = 0,
    ZANTRO_CONNECT_STATE_HEADERS = 1,
    ZANTRO_CONNECT_STATE_SEND = 2,
    ZANTRO_CONNECT_STATE_RESPONSE = 3,
    ZANTRO_CONNECT_STATE_DONE = 4,
    ZANTRO_CONNECT_STATE_ERROR = 5,
};

// Status callback: (job index, bytes done, total bytes, rate in KB/s, TransferState, text).
using ZantroConnectStatusFcnType = void (*)(int jobIndex, int64_t bytesDone, int64_t totalBytes, float rate,
                                            int state, const char* text);

// Result codes thrown inside an attempt (besides the socket kit's 0x80040000 + n and Win32 codes).
inline constexpr uint32_t kHttpResultBase = 70000; // + HTTP status
inline constexpr uint32_t kChunkErrorDataEndLf = 80000;
inline constexpr uint32_t kChunkErrorDataEndCr = 80001;
inline constexpr uint32_t kChunkErrorSizeLineLf = 80002;
inline constexpr uint32_t kChunkErrorExtension = 80003;
inline constexpr uint32_t kChunkErrorSize = 80004;
// A reply head or body that breaks the client's limits or contradicts itself (over-long line, too
// many header lines, body larger than allowed in memory, Content-Length not met).
inline constexpr uint32_t kReplyFormatError = 80010;

// Limits on what a reply may make the client hold.
inline constexpr size_t kMaxHeadLineLength = 16383;
inline constexpr size_t kMaxHeadLines = 200;
inline constexpr size_t kMaxChunkSizeDigits = 15;
inline constexpr int64_t kMaxInMemoryBody = 64LL * 1024 * 1024;

// PrepareResult before the file was prepared (the upload then prepares it).
inline constexpr FileHandle::Handle kPreparedNone = -2;
// CompressionResult of a compression that the cancel event stopped (0 compressed, 1 weak data sent
// as it stands, 3 failed).
inline constexpr int kCompressionCancelled = 4;

class CZantroConnect {
public:
    CZantroConnect();
    explicit CZantroConnect(CLog* logger);
    // With the settings of the transfer manager or of a job of a transfer (none without one).
    explicit CZantroConnect(ConnectionSource* source);
    ~CZantroConnect();
    CZantroConnect(const CZantroConnect&) = delete;
    CZantroConnect& operator=(const CZantroConnect&) = delete;

    void Init(CLog* logger);

    // ---- Logger and settings ----
    static CLog* CreateLogger();
    void SetLogLevel(const std::string& level);
    void SetProxyHost(const std::string& proxy);
    std::string GetProxyHost() const { return ProxyHost; }
    std::string GetUserName() const { return UserName; }
    std::string GetApiKey() const { return ApiKey; }
    std::string GetTrackingId() const { return TrackingId; }
    void SetApiUrl(const std::string& url) { ApiUrl = url; }
    void SetOutputFileName(const std::string& name) { OutputFileName = name; }
    std::string GetCurrentTransferStateName() const;
    static std::string GetTransferStateName(int state);

    // ---- Attempts, rates, cancel and pause ----
    int DecrementRemainingErrorCount();
    // The wait for the peer, in seconds, that a socket gets: a value of nothing (0), a negative one
    // or a missing one is the default; a larger one than the longest wait is that wait. A socket
    // never waits without a limit, so a stalled server cannot hold a transfer for good.
    static constexpr int kDefaultBlockingTimeout = 60;
    static constexpr int kLongestBlockingTimeout = 600;
    static int SaneBlockingTimeout(long long seconds);
    // The same for a text (a server's or the registry's value): the default when it is no number.
    static int SaneBlockingTimeout(const std::string& text);
    void IncreaseBlockingTimeout();
    void UpdateReadRate(int64_t bytes, StopWatch& watch);
    int64_t UpdateSendRate(int64_t bytes, StopWatch& watch);
    // The rate of a send from its acknowledged byte count, over the window's time.
    void UpdateSendRate(int64_t bytes, RateWindow& window);
    bool CheckForCancelEvent();
    bool CheckForPause();
    void SetPaused(bool paused);
    void SetRunning(const std::string& where, bool running);

    // ---- Connecting ----
    // Opens the connection for one attempt; 1 on success, throws a result code (uint32_t) on failure.
    int Connect(CZantroAccessManager* accessManager, HeaderMap& headers);
    // Starts TLS on a tunnelled socket; throws the kit's error when TLS or the certificate check fails.
    void StartInetSSLSession();
    void HandleDisconnect();

    // ---- Requests and replies ----
    std::string SubmitHttpRequest(const std::string& caller, CZantroAccessManager* accessManager,
                                  const std::string& method, const std::string& uri,
                                  const std::string& query);
    std::string APIPost(const std::string& caller, CZantroAccessManager* accessManager,
                        const std::string& uri, const std::string& query, bool queryUnchanged = false);
    std::string APIGet(const std::string& caller, CZantroAccessManager* accessManager, const std::string& uri,
                       const std::string& query, bool queryUnchanged = false);
    std::string APICreateRequest(const std::string& uri, const std::string& query, bool queryUnchanged);

    static void AddToHeaderMap(HeaderMap& map, const std::string& name, const std::string& value);
    static void AddToHeaderMap(HeaderMap& map, const std::string& name, const char* value);
    static void AddToHeaderMap(HeaderMap& map, const std::string& name, int value);
    static void AddToHeaderMap(HeaderMap& map, const std::string& name, int64_t value);
    static void AddToHeaderMap(HeaderMap& map, const std::string& name, double value);
    void WriteHeaderMap(const HeaderMap& map);
    void WriteHeaderLine(const std::string& name, const std::string& value);
    void WriteStringToInet(const std::string& text);
    void WriteLineBreak();

    int ReadHTTPResponse();
    std::string GetResponseHeader(const std::string& name) const;
    std::vector<std::string> GetResponseHeaders(const std::string& name) const;
    void ReadContentLength(const std::string& where);
    void ReadHTTPBody();
    int64_t ReadChunk(int number);
    void LogHttpResponseCode();

    bool GetURL(CZantroAccessManager* accessManager, const std::string& url, bool wholeUrlAsPath);
    void StoreBodyData(const char* data, int count);
    void InetSetSocketOptions();
    void SetStreamAccessUrl(const std::string& list);
    void SetTarvoAccessUrl(const std::string& list);
    static std::string URLEncode(const std::string& text);

    // ---- Errors and retries ----
    void Report70KError(const std::string& request, uint32_t code);
    uint32_t ReportSystemError(uint32_t code, const std::string& where);
    int WaitAndRetry(CZantroAccessManager* accessManager, bool report, uint32_t code,
                     const std::string& where = "CZantroConnect::SubmitHttpRequest");

    // ---- Progress and failure reports ----
    void UpdateClientToConnected();
    void UpdateClientAtTransferStart();
    void UpdateClientAtTransferEnd(int64_t bytesSent);
    void UpdateClientOnTransferSuccess();
    void SetTransferStateToError();
    void SendTarvoFailureMessage(const TarvoException& exception);
    void SendThreadFailureMessage(const std::exception& exception);
    void SendThreadFailureMessage(LPARAM value);
    void SendThreadFailureMessage();

    // ---- Upload file preparation ----
    bool CompressFile(const std::string& source);
    FileHandle::Handle PrepareSourceFile(const std::string& source);
    // WrittenMD5 once (waiting for it), then forgotten; empty when there is none.
    std::string TakeWrittenMD5();
    int CompressFileZLIB(FileHandle::Handle handle, const std::string& source,
                         const std::string& destination);
    int CompressFileBZIP2(FileHandle::Handle handle, const std::string& source,
                          const std::string& destination);
    // Compresses a whole file (no weak-data sampling when CompressWithoutPreCheck is set).
    int CompressFileBZIP2(const std::string& source, const std::string& destination);
    float TestCompressionZLIB(FileHandle::Handle handle);
    float TestCompressionBZIP2(FileHandle::Handle handle);

    // ---- File upload ----
    bool TransferFile(CZantroTransferPolicy* policy, const std::string& source, const std::string& uri);
    void AddCommonHeadersToHeaderMap(HeaderMap& map, const std::string& uri);
    void AddContentLengthToHeaderMap(HeaderMap& map);
    void AddTarvoHeadersToHeaderMap(HeaderMap& map, FileHandle::Handle handle);
    int64_t SendDataToServerUsingStream(const std::string& uri, FileHandle::Handle handle);
    // Of the `sent` bytes of this connection, those the peer has acknowledged.
    int64_t AcknowledgedBytes(int64_t sent) const;
    void CheckForTransferComplete(const std::string& uri, bool& done);

    // ---- RUFT upload and Tarvo files ----
    // Sends the file open on `handle` through the RUFT layer (the URI as the session cookie), adds
    // "Transfer-Time-MS" and "Transfer-KBPS" to `map` and, when asked, sends the map as a header
    // file after it. The file's size; failures are thrown as TarvoException.
    int64_t SendDataToServerUsingTarvo(FileHandle::Handle handle, class XferParameters* parameters,
                                       const std::string& uri, HeaderMap& map, bool sendHeaderFile);
    // Copies a file a RUFT download delivered to OutputFileName (left open in OutputFileHandle);
    // its size, 0 when nothing was saved. Throws the Win32 code when the output cannot be created.
    int64_t WriteTarvoFileToOutputFile(const std::string& received);

    // ---- Fields (callers read and set them directly) ----
    CLog* Logger = nullptr;
    std::string LogLevel;
    bool CLogIsLocal = false;
    bool ModerateLoggingEnabled = true;
    bool DetailedLoggingEnabled = true;
    class XferParameters* XferParameters = nullptr; // not owned
    int CompressionFlag = 1;
    int CompVar_Blocks = 9;
    int CompVar_WorkFactor = 0;
    std::string ScratchDir;
    bool SocketErrorSeen = false;
    float AverageCompression = 0.0f;
    std::string ApiUrl;
    std::string ApiKey; // access code: never logged in clear
    uint32_t LastError = 0;
    // A fault of the local disk (see platform::LocalFault) in words, with the file the reply went
    // to (else the scratch folder); empty for any other code.
    std::string DescribeLocalFault(uint32_t code) const;
    platform::InetSocket Socket = platform::kInvalidInetSocket;
    int BlockingTimeout = 60;
    float TransferRate = 0.0f;
    std::string UserName;
    std::string EnvironmentName;
    std::string UserAgent;
    int ErrorLimit = -1;
    int RemainingErrorCount = -1;
    std::string OutputFileName;
    FileHandle::Handle OutputFileHandle = FileHandle::kInvalidHandle;
    int64_t ReplyLength = 0;
    bool UseProxy = false;
    std::string ProxyHost;
    std::string Host;
    int Port = 0;
    uint32_t ConnectOptions = 0;
    int InetReadBufferSize = 0xFFFF;
    int ConnectTimeout = 20;
    int RetryCount = 0;
    int MD5ExceptionCount = 0;
    int HttpResult = 0;
    std::vector<std::string> ResponseHeaderLines;
    HeaderMap PersistentHeaders;
    std::string ReplyBody;
    int ReportByteInterval = 2000000;
    // TransferFile deletes the file it delivered (and its compressed copy) before it returns; with
    // this set it hands them to DeliveredFileRemoval instead (an upload's blocks: the run drains it
    // before it ends).
    bool RemoveDeliveredAside = false;
    int TransferState = ZANTRO_CONNECT_STATE_CONNECT;
    int JobIndex = 0;
    // What the connection's compressed copies in the scratch folder are named after (an upload's
    // name token, not its transfer code).
    std::string TrackingId = "0";
    uint32_t ThreadId = 0;
    int FileReadBufferSize = 1024;
    std::string RequestLine;
    HWND StatusWindow = 0;
    HWND StatusWindow2 = 0;
    EventManagementBlock* CancelEventManagementBlock = nullptr; // not owned
    EventManagementBlock* PauseEventManagementBlock = nullptr;  // not owned
    ZantroConnectStatusFcnType ZantroConnectStatusFcn = nullptr;
    // Told of each retry of a failed request just before its wait: the failure's code and the wait
    // in milliseconds. Unset: only the log and the windows' messages tell of it.
    std::function<void(uint32_t code, int waitMs)> RetryListener;
    uint32_t MessageCode = 0;
    bool IsRunning = true;
    bool Paused = false;
    std::string ScratchFile;
    std::string OriginalMD5;
    // The MD5 of the file to send as its writer took it on the way in (none: the file is read for
    // it); used by the first preparation only.
    std::shared_future<std::string> WrittenMD5;
    std::string CompressionMD5;
    int CompressionResult = 0;
    int64_t OriginalLength = 0;
    int64_t ContentLength = 0;
    FileHandle::Handle PrepareResult = kPreparedNone;
    std::unique_ptr<CZantroAccessManager> StreamCZantroAccessManager;
    std::unique_ptr<CZantroAccessManager> TarvoCZantroAccessManager;
    // Compress whole files with bzip2 without sampling them first.
    bool CompressWithoutPreCheck = false;
    // A body is expected to hold exactly this many bytes (from Content-Length); -1 when unknown.
    int64_t ExpectedBodyLength = -1;

private:
    // Writes what StoreBodyData gathered for the output file; throws the Win32 error on failure.
    void FlushOutputBuffer();

    // Steps of TransferFile.
    bool ChooseUploadMethod(const std::string& policyMethod, std::string& method);
    void CloseUploadSource(FileHandle::Handle& handle, const std::string& source);
    // Method and path may turn to streaming before any pass (see FollowLostTvcpFallBack). The
    // policy is the transfer's, shared by its jobs: it counts the tvcps lost.
    bool SendInPasses(CZantroTransferPolicy& policy, std::string& method, const std::string& source,
                      std::string& uri, FileHandle::Handle& handle, bool& done);
    // Once the transfer has lost tvcp twice, the file goes over HTTPS under its streaming path:
    // from its first pass when the fall-back came before it, from the next when it came meanwhile.
    void FollowLostTvcpFallBack(const CZantroTransferPolicy& policy, std::string& method, std::string& uri);
    // Counts a tvcp lost in the middle of the file with the transfer's policy.
    void NoteLostTvcp(CZantroTransferPolicy& policy, const std::string& source);
    // The streaming path of a block ("/upl/...") for its RUFT path ("/trv/..."); others unchanged.
    static std::string StreamUri(const std::string& uri);
    // Closes the source and logs how the passes ended; false.
    bool EndPassesOnException(FileHandle::Handle& handle, const std::string& source, const std::string& text);
    void RemoveDelivered(const std::string& source);
    bool SendPass(CZantroTransferPolicy& policy, const std::string& method, const std::string& source,
                  const std::string& uri, FileHandle::Handle& handle);
    void SendViaTarvoHeaderFile(const std::string& uri, FileHandle::Handle handle);
    void SendByPut(const std::string& method, const std::string& uri, FileHandle::Handle handle);
    void RecoverFromPassFailure(uint32_t code, const std::string& source, const std::string& uri,
                                FileHandle::Handle& handle, bool& passDone);

    // Steps of SubmitHttpRequest: the call's request, the attempts, the final line.
    struct HttpRequest;
    enum class AttemptEnd { Done, Again, NoSocketKit };
    void LogRequestCall(const HttpRequest& request);
    void StartRequest(const HttpRequest& request);
    AttemptEnd RunRequestAttempt(HttpRequest& request);
    void WaitWhilePaused();
    // One exchange on a connected socket: true when the reply was read, false when a cancel
    // abandoned it after the request went out. Throws a result code on failure.
    bool ExchangeRequest(HttpRequest& request);
    void WriteRequestHead(HttpRequest& request, const std::string& selectedUrl);
    void FormatRequestLine(const HttpRequest& request, const std::string& selectedUrl);
    void FillRequestMap(HttpRequest& request);
    int64_t WriteRequestBody(const HttpRequest& request);
    void AnnounceAwaitingReply(const HttpRequest& request, int64_t bodyBytes);
    void ReadReply(const HttpRequest& request);
    void ReportRequestDone(const HttpRequest& request);
    void HandleRequestFailure(HttpRequest& request, uint32_t code);
    void ForgetBrokenReply();
    void ReportRequestFailure(const HttpRequest& request, uint32_t code, bool httpError);
    void PlanNextAttempt(HttpRequest& request, uint32_t code, bool httpError);
    void LogRequestEnd(const HttpRequest& request, int attempts, StopWatch& watch);

    // Steps of ReadHTTPBody: where the body goes, how it is read, the progress it reports.
    struct BodyProgress;
    void OpenBodyOutput(const std::string& where, int64_t expected);
    void ReadChunkedBody(BodyProgress& progress);
    void ReadBodyToEnd(BodyProgress& progress, int64_t expected);
    // Reads at most `left` bytes of the body (any number when -1), up to a piece, and stores them:
    // the bytes read, 0 at the end of the connection, -1 on an error (InetGetLastError).
    int ReadBodyPiece(int64_t left);
    // Room for `count` more bytes in the output file's buffer, which is written out first when full.
    char* OutputSpace(size_t count);
    void ReportBodyProgress(BodyProgress& progress, bool speedLine, int speedLevel);
    void MaybeReportBodyProgress(BodyProgress& progress, int64_t count, int speedLevel);
    void LogBodyComplete(const BodyProgress& progress, const char* label);

    // The current attempt created the output file (removed again when the attempt fails).
    bool m_outputCreated = false;
    // Body bytes gathered for the output file, written in large pieces: the first m_outputFill
    // bytes of the buffer (made at the first body saved to a file).
    std::unique_ptr<char[]> m_outputBuffer;
    size_t m_outputFill = 0;
    friend class OutputFileGuard;
};

// Logs a socket-kit failure of `connection` (host, address, state, socket).
void ReportInetError(uint32_t code, CZantroConnect* connection, const std::string& where);
