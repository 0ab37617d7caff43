// The connection object itself: construction, logger, small setters, attempt accounting, transfer
// rates, the cancel and pause tests, and the progress and failure reports to the windows.
#include "transfer/http/CZantroConnect.h"

#include <memory>

#include "DovrelBase/cpp/FileHandle.h"
#include "DovrelBase/cpp/Log.h"
#include "DovrelBase/cpp/RateWindow.h"
#include "DovrelBase/cpp/StopWatch.h"
#include "DovrelBase/cpp/StringFormat.h"
#include "DovrelBase/cpp/SysEvent.h"
#include "DovrelBase/cpp/SysUtil.h"
#include "DovrelBase/cpp/WindowMessages.h"
#include "platform/core/SystemPaths.h"
#include "ruft/RuftError.h"
#include "transfer/http/ConnectionSource.h"

#include <algorithm>
#include <cstdlib>

namespace {

const char* BoolText(bool value) {
    return value ? "true" : "false";
}

// The seconds a rate divides by: whole milliseconds, or, for a transfer quicker than one
// millisecond, the microseconds it took (a made-up half millisecond would report the same speed
// for every small file).
double RateSeconds(StopWatch& watch, int64_t& elapsedMs) {
    // One reading serves both results, so the milliseconds and the seconds agree. 2500
    // microseconds give 2 ms and 0.002 s; 400 give 0 ms and 0.0004 s.
    const int64_t microseconds = watch.GetElapsedMicroseconds();
    elapsedMs = microseconds / 1000;
    if (elapsedMs > 0)
        return static_cast<double>(elapsedMs) / 1000.0;
    // At least one microsecond is counted, so a reading of 0 cannot make the callers divide by
    // zero.
    return static_cast<double>(std::max<int64_t>(microseconds, 1)) / 1000000.0;
}

} // namespace

// Init(nullptr) makes this connection create a logger of its own, which CLogIsLocal marks for
// deletion in the destructor.
CZantroConnect::CZantroConnect() {
    Init(nullptr);
}

// A given logger is borrowed: it must outlive the connection, which uses it without deleting it.
// Null has the same effect as the default constructor.
CZantroConnect::CZantroConnect(CLog* logger) {
    Init(logger);
}

CZantroConnect::CZantroConnect(ConnectionSource* source) {
    // The defaults come first, since Init assigns nearly every setting and would wipe out what the
    // source configures. A null source leaves the defaults in place.
    Init(nullptr);
    if (source)
        source->ConfigureConnection(*this);
}

// Brings the connection to its starting values. Socket, OutputFileHandle and PrepareResult are
// overwritten without being closed, so a repeated call belongs after these have been released.
void CZantroConnect::Init(CLog* logger) {
    // Only a logger made here is deleted; a borrowed one is just let go. During construction both
    // fields still hold their in-class defaults, so nothing is deleted on the first call.
    if (CLogIsLocal && Logger)
        CLog::Delete(Logger);
    if (logger) {
        Logger = logger;
        CLogIsLocal = false;
    } else {
        Logger = CreateLogger();
        CLogIsLocal = true;
    }
    LogLevel.clear();
    ModerateLoggingEnabled = true;
    DetailedLoggingEnabled = true;
    XferParameters = nullptr;
    CompressionFlag = 1;
    CompVar_Blocks = 9;
    CompVar_WorkFactor = 0;
    SocketErrorSeen = false;
    AverageCompression = 0.0f;
    ApiUrl.clear();
    ApiKey.clear();
    LastError = 0;
    Socket = platform::kInvalidInetSocket;
    BlockingTimeout = 60;
    TransferRate = 0.0f;
    UserName.clear();
    EnvironmentName.clear();
    UserAgent.clear();
    OutputFileName.clear();
    OutputFileHandle = FileHandle::kInvalidHandle;
    ReplyLength = 0;
    UseProxy = false;
    ProxyHost.clear();
    Host.clear();
    Port = 0;
    ConnectOptions = 0;
    InetReadBufferSize = 0xFFFF;
    ConnectTimeout = 20;
    RetryCount = 0;
    MD5ExceptionCount = 0;
    HttpResult = 0;
    ReplyBody.clear();
    ReportByteInterval = 2000000;
    TransferState = ZANTRO_CONNECT_STATE_CONNECT;
    JobIndex = 0;
    FileReadBufferSize = 1024;
    RequestLine.clear();
    StatusWindow = 0;
    StatusWindow2 = 0;
    CancelEventManagementBlock = nullptr;
    PauseEventManagementBlock = nullptr;
    ZantroConnectStatusFcn = nullptr;
    MessageCode = 0;
    IsRunning = true;
    Paused = false;
    ScratchFile.clear();
    OriginalMD5.clear();
    CompressionMD5.clear();
    CompressionResult = 0;
    OriginalLength = 0;
    ContentLength = 0;
    // This differs from a failed or finished preparation: the upload prepares the file when it
    // finds this value. It is negative (-2), so the destructor does not take it for an open
    // handle.
    PrepareResult = kPreparedNone;
    CompressWithoutPreCheck = false;
    // Zero would be a valid length, for an empty body, so "unknown" needs a negative value.
    ExpectedBodyLength = -1;
    // Fresh managers replace the old ones, so the URL lists, back-off times and selected URL of
    // earlier use are gone after Init.
    StreamCZantroAccessManager = std::make_unique<CZantroAccessManager>();
    TarvoCZantroAccessManager = std::make_unique<CZantroAccessManager>();
    ResponseHeaderLines.clear();
    PersistentHeaders.clear();
    ScratchDir = SysUtil::GetTempPath();
    TrackingId.assign(1, '0');
    // With -1 in both fields there is no error limit, and DecrementRemainingErrorCount counts
    // nothing until a caller sets a real number.
    RemainingErrorCount = ErrorLimit = -1;
    ThreadId = platform::CurrentThreadId();
}

CZantroConnect::~CZantroConnect() {
    // Whatever an interrupted operation left open is released here.
    if (Socket != platform::kInvalidInetSocket) {
        platform::InetDisconnect(Socket);
        Socket = platform::kInvalidInetSocket;
    }
    if (OutputFileHandle != FileHandle::kInvalidHandle)
        OutputFileHandle = FileHandle::CloseHandle(OutputFileHandle, nullptr,
                                                   "CZantroConnect::~CZantroConnect", false, OutputFileName);
    // Valid handles are zero or greater here; the negative markers, kPreparedNone among them, mean
    // there is nothing to close.
    if (PrepareResult >= 0)
        PrepareResult = FileHandle::CloseHandle(PrepareResult, nullptr, "CZantroConnect::~CZantroConnect",
                                                false, ScratchFile);
    ResponseHeaderLines.clear();
    PersistentHeaders.clear();
    // The event blocks belong to others, so the pointers are dropped and not deleted.
    CancelEventManagementBlock = nullptr;
    PauseEventManagementBlock = nullptr;
    StreamCZantroAccessManager.reset();
    TarvoCZantroAccessManager.reset();
    // The logger goes last, after the members released above, and only when this connection made
    // it; a borrowed one stays with its owner.
    if (CLogIsLocal) {
        CLog::Delete(Logger);
        Logger = nullptr;
        CLogIsLocal = false;
    }
}

// ---- Logger and settings ----

CLog* CZantroConnect::CreateLogger() {
    // The leading :: picks the free function. Without it the name would find this static member,
    // which takes no arguments, and the call would not compile.
    return ::CreateLogger("ZantroConnect", GetLoggerName("ZantroConnect"), ParseLogLevel("INFO"));
}

void CZantroConnect::SetLogLevel(const std::string& level) {
    LogLevel = level;
    // A caller may have set the Logger field to null. The replacement is marked as local, so the
    // destructor deletes it.
    if (!Logger) {
        Logger = CreateLogger();
        CLogIsLocal = true;
    }
}

// "NOPROXY" (in exactly this case) and an empty text leave the settings untouched: they do not
// switch off a proxy that was set before.
void CZantroConnect::SetProxyHost(const std::string& proxy) {
    if (proxy != "NOPROXY" && !proxy.empty()) {
        UseProxy = true;
        ProxyHost = proxy;
    }
}

std::string CZantroConnect::GetCurrentTransferStateName() const {
    return GetTransferStateName(TransferState);
}

std::string CZantroConnect::GetTransferStateName(int state) {
    switch (state) {
    case ZANTRO_CONNECT_STATE_CONNECT:
        return "CONNECT";
    case ZANTRO_CONNECT_STATE_HEADERS:
        return "HEADERS";
    case ZANTRO_CONNECT_STATE_SEND:
        return "SEND";
    case ZANTRO_CONNECT_STATE_RESPONSE:
        return "RESPONSE";
    case ZANTRO_CONNECT_STATE_DONE:
        return "DONE";
    case ZANTRO_CONNECT_STATE_ERROR:
        return "ERROR";
    default:
        // A value outside the enum is shown as its number, so 9 gives "9" and a log line still
        // tells what was in the field.
        return StringFormat("%d", state);
    }
}

// ---- Attempts, rates, cancel and pause ----

int CZantroConnect::DecrementRemainingErrorCount() {
    // -1 stands for "no limit" and stays as it is. A real count is lowered and returned, 3 giving
    // 2 and 1 giving 0. Callers have to stop at 0, because one more step would give -1, which
    // reads as no limit from then on.
    if (RemainingErrorCount == -1)
        return -1;
    return --RemainingErrorCount;
}

// The parameter is wider than int so that a huge value is clamped before it is narrowed:
// 5000000000 becomes 600 and does not wrap. 0 and -5 give 60, while 90 stays 90.
int CZantroConnect::SaneBlockingTimeout(long long seconds) {
    if (seconds <= 0)
        return kDefaultBlockingTimeout;
    return static_cast<int>(std::min<long long>(seconds, kLongestBlockingTimeout));
}

int CZantroConnect::SaneBlockingTimeout(const std::string& text) {
    const char* begin = text.c_str();
    char* end = nullptr;
    const long long value = std::strtoll(begin, &end, 10);
    // No digits were read, as with "" or "abc". Text after the number is ignored, so "90s" counts
    // as 90.
    if (end == begin)
        return kDefaultBlockingTimeout;
    // Out of range: strtoll gives the nearest end, which the rule then takes in.
    return SaneBlockingTimeout(value);
}

void CZantroConnect::IncreaseBlockingTimeout() {
    int old = BlockingTimeout;
    // Adds a minute without passing the longest wait. The old value is made sane first, then held
    // to 540 so that the sum ends at 600 at most: 60 becomes 120, 580 becomes 600, 600 stays 600,
    // and an unset 0 becomes 120.
    BlockingTimeout = std::min(SaneBlockingTimeout(BlockingTimeout), kLongestBlockingTimeout - 60) + 60;
    LogTo(Logger, kLogInfo,
          StringFormat("%s - TIMEOUT error. Change BlockingTimeout from <%d> to <%d> seconds",
                       "CZantroConnect::CheckForTransferComplete", old, BlockingTimeout));
}

// Counts a kilobyte as 1024 bytes, whereas both send rates use 1000: 1048576 bytes read in 2
// seconds give 512. Keep this in mind when comparing TransferRate between the two directions.
void CZantroConnect::UpdateReadRate(int64_t bytes, StopWatch& watch) {
    int64_t elapsed = 0;
    double seconds = RateSeconds(watch, elapsed);
    TransferRate = static_cast<float>((static_cast<double>(bytes) / 1024.0) / seconds);
}

// Returns the elapsed whole milliseconds along with setting TransferRate, so the result is 0 for a
// send quicker than one millisecond although its rate is still computed from microseconds. 1000000
// bytes in 2 seconds give 500.
int64_t CZantroConnect::UpdateSendRate(int64_t bytes, StopWatch& watch) {
    int64_t elapsed = 0;
    double seconds = RateSeconds(watch, elapsed);
    TransferRate = static_cast<float>((static_cast<double>(bytes) / 1000.0) / seconds);
    return elapsed;
}

void CZantroConnect::UpdateSendRate(int64_t bytes, RateWindow& window) {
    // The new count has to be in the window before the rate is asked for, or the rate would lag
    // one report behind.
    window.Record(bytes);
    TransferRate = static_cast<float>(window.BytesPerSecond() / 1000.0);
}

// Tells whether the cancel event is set now, which is not the same as IsRunning: without an event
// block the result is false even when SetRunning has already stopped the connection. A set event
// turns IsRunning off, and nothing here turns it on again.
bool CZantroConnect::CheckForCancelEvent() {
    const char* where = "CZantroConnect::CheckForCancelEvent";
    if (!CancelEventManagementBlock)
        return false;
    bool set = SysEvent::CheckForEvent(CancelEventManagementBlock, where, Logger, false);
    if (set) {
        if (IsRunning) {
            LogTo(Logger, kLogInfo,
                  StringFormat("%s - %s set.  Change IsRunning from <%s> to <false>", where,
                               CancelEventManagementBlock->m_name.c_str(), BoolText(IsRunning)));
            SetRunning(where, false);
        } else {
            LogTo(Logger, kLogInfo,
                  StringFormat("%s - %s set.  IsRunning is already <%s>", where,
                               CancelEventManagementBlock->m_name.c_str(), BoolText(IsRunning)));
        }
    }
    return set;
}

bool CZantroConnect::CheckForPause() {
    const char* where = "CZantroConnect::CheckForPause";
    // Without a pause event the flag last given to SetPaused decides.
    if (!PauseEventManagementBlock)
        return Paused;
    if (SysEvent::CheckForEvent(PauseEventManagementBlock, where, Logger, true)) {
        if (!Paused)
            LogTo(Logger, kLogInfo,
                  StringFormat("%s - %s set.  Change Paused from <%s> to <true>", where,
                               PauseEventManagementBlock->m_name.c_str(), BoolText(Paused)));
        SetPaused(true);
    } else {
        // Unlike a cancel, a pause is undone here: once the event is no longer set, the next poll
        // clears Paused, also when SetPaused had raised it directly.
        SetPaused(false);
    }
    return Paused;
}

void CZantroConnect::SetPaused(bool paused) {
    // CheckForPause calls this on each poll, so only a real change is logged.
    if (paused != Paused) {
        LogTo(Logger, kLogInfo,
              StringFormat("%s - changing Paused from <%s> to <%s>", "CZantroConnect::CheckForPause",
                           BoolText(Paused), BoolText(paused)));
        Paused = paused;
    }
}

void CZantroConnect::SetRunning(const std::string& where, bool running) {
    if (running != IsRunning) {
        LogTo(Logger, kLogInfo,
              StringFormat("%s - <%s> changing IsRunning from <%s> to <%s>", "CZantroConnect::SetRunning",
                           where.c_str(), BoolText(IsRunning), BoolText(running)));
        IsRunning = running;
    }
}

// ---- Progress and failure reports ----

void CZantroConnect::UpdateClientToConnected() {
    std::string where = "CZantroConnect::UpdateClientToConnected";
    if (ZantroConnectStatusFcn)
        ZantroConnectStatusFcn(JobIndex, 0, 0, 0.0f, TransferState, "");
    // The two windows expect different words: the first gets job index and state packed together,
    // the second the plain job index. Both use MessageCode, which the caller chooses and Init sets
    // to 0.
    LoggedSendMessage(Logger, where, StatusWindow, MessageCode, TransferUpdateWord(JobIndex, TransferState),
                      0);
    LoggedSendMessage(Logger, where, StatusWindow2, MessageCode, static_cast<WPARAM>(JobIndex), 0);
}

void CZantroConnect::UpdateClientAtTransferStart() {
    std::string where = "CZantroConnect::UpdateClientAtTransferStart";
    if (ZantroConnectStatusFcn)
        ZantroConnectStatusFcn(JobIndex, 0, ContentLength, 0.0f, TransferState, "");
    LoggedSendMessage(Logger, where, StatusWindow, MSG_TRANSFER_UPDATE,
                      TransferUpdateWord(JobIndex, TransferState), 0);
    // While paused, the second window is not sent the zero size and speed.
    if (!Paused) {
        LoggedSendMessage(Logger, where, StatusWindow2, MSGB_TRANSFER_UPDATE_FILESIZE,
                          static_cast<WPARAM>(JobIndex), 0);
        LoggedSendMessage(Logger, where, StatusWindow2, MSGB_TRANSFER_UPDATE_SPEED,
                          static_cast<WPARAM>(JobIndex), 0);
    }
}

// The callback is told the bytes sent against ContentLength, whereas the windows get
// OriginalLength. The two can differ, so they should not be mixed when one of the reports is
// changed.
void CZantroConnect::UpdateClientAtTransferEnd(int64_t bytesSent) {
    std::string where = "CZantroConnect::UpdateClientAtTransferEnd";
    if (ZantroConnectStatusFcn)
        ZantroConnectStatusFcn(JobIndex, bytesSent, ContentLength, TransferRate, TransferState, "");
    LPARAM original = static_cast<LPARAM>(OriginalLength);
    LoggedSendMessage(Logger, where, StatusWindow, MSG_TRANSFER_UPDATE,
                      TransferUpdateWord(JobIndex, TransferState), original);
    LoggedSendMessage(Logger, where, StatusWindow2, MSGB_TRANSFER_UPDATE_FILESIZE,
                      static_cast<WPARAM>(JobIndex), original);
    // The speed goes back to 0, as nothing is being sent any more.
    LoggedSendMessage(Logger, where, StatusWindow2, MSGB_TRANSFER_UPDATE_SPEED, static_cast<WPARAM>(JobIndex),
                      0);
    LoggedSendMessage(Logger, where, StatusWindow2, MSGB_TRANSFER_CONFIRM, static_cast<WPARAM>(JobIndex),
                      original);
}

void CZantroConnect::UpdateClientOnTransferSuccess() {
    std::string where = "CZantroConnect::UpdateClientOnTransferSuccess";
    // ContentLength is passed as both done and total, so the callback sees a complete transfer
    // whatever was counted on the way.
    if (ZantroConnectStatusFcn)
        ZantroConnectStatusFcn(JobIndex, ContentLength, ContentLength, TransferRate, TransferState, "");
    LoggedSendMessage(Logger, where, StatusWindow, MSG_TRANSFER_UPDATE,
                      TransferUpdateWord(JobIndex, TransferState), 0);
    LoggedSendMessage(Logger, where, StatusWindow2, MSGB_INT_TRANSFER_DONE, static_cast<WPARAM>(JobIndex), 0);
}

// Only records and reports the error; the socket and files are left to the caller or the
// destructor.
void CZantroConnect::SetTransferStateToError() {
    std::string where = "CZantroConnect::SetTransferStateToError";
    TransferState = ZANTRO_CONNECT_STATE_ERROR;
    // The byte counts look like those of a finished transfer, so a callback can tell the failure
    // only by the state.
    if (ZantroConnectStatusFcn)
        ZantroConnectStatusFcn(JobIndex, ContentLength, ContentLength, TransferRate,
                               ZANTRO_CONNECT_STATE_ERROR, "");
    LoggedSendMessage(Logger, where, StatusWindow, MSG_TRANSFER_UPDATE,
                      TransferUpdateWord(JobIndex, ZANTRO_CONNECT_STATE_ERROR), -1);
    LoggedSendMessage(Logger, where, StatusWindow, MSG_TRANSFER_PREP, static_cast<WPARAM>(JobIndex), 2);
}

void CZantroConnect::SendTarvoFailureMessage(const TarvoException& exception) {
    const std::string where = "CZantroConnect::SendTarvoFailureMessage";
    // The message carries a copy of its own to each window, which takes it into a
    // std::unique_ptr (CUploadDlg::OnTarvoFailure, CDownloadDlg); no copy is made for no window.
    auto sendCopy = [&](HWND window) {
        if (window == 0)
            return;
        auto copy = std::make_unique<TarvoException>(exception);
        LoggedSendMessage(Logger, where, window, MSGB_TARVO_FAILURE, 0,
                          reinterpret_cast<LPARAM>(copy.release()));
    };
    sendCopy(StatusWindow);
    // When both fields name the same window, a second copy would report one failure twice.
    if (StatusWindow2 != StatusWindow)
        sendCopy(StatusWindow2);
}

void CZantroConnect::SendThreadFailureMessage(const std::exception& exception) {
    std::string where = "CZantroConnect::SendThreadFailureMessage";
    // The window gets the exception's own text and not a copy, so the pointer is good only as long
    // as the exception lives and the receiver must not keep or free it.
    LPARAM text = reinterpret_cast<LPARAM>(exception.what());
    LoggedSendMessage(Logger, where, StatusWindow, MSGB_THREAD_FAILURE, 0, text);
    if (StatusWindow2 != StatusWindow)
        LoggedSendMessage(Logger, where, StatusWindow2, MSGB_THREAD_FAILURE, 0, text);
}

// WPARAM 1 marks LPARAM as a plain value. The exception overload sends 0 with a text pointer, so a
// receiver has to check WPARAM before it reads LPARAM as text.
void CZantroConnect::SendThreadFailureMessage(LPARAM value) {
    std::string where = "CZantroConnect::SendThreadFailureMessage";
    LoggedSendMessage(Logger, where, StatusWindow, MSGB_THREAD_FAILURE, 1, value);
    if (StatusWindow2 != StatusWindow)
        LoggedSendMessage(Logger, where, StatusWindow2, MSGB_THREAD_FAILURE, 1, value);
}

// WPARAM 0 with a null LPARAM: a failure without text, which a receiver must tell apart from the
// text form before it reads the pointer.
void CZantroConnect::SendThreadFailureMessage() {
    std::string where = "CZantroConnect::SendThreadFailureMessage";
    LoggedSendMessage(Logger, where, StatusWindow, MSGB_THREAD_FAILURE, 0, 0);
    if (StatusWindow2 != StatusWindow)
        LoggedSendMessage(Logger, where, StatusWindow2, MSGB_THREAD_FAILURE, 0, 0);
}
