// Sending one prepared block file to the server: by PUT over the connection ("Stream"), by RUFT
// followed by a PUT of the headers ("Tarvo-Data"), or by RUFT with a header file
// ("Tarvo-Everything"); in passes with failures classified, counted, reported and waited out.
#include <algorithm>
#include <chrono>
#include <memory>
#include <vector>

#include "DovrelBase/cpp/ErrorCodeException.h"
#include "DovrelBase/cpp/FileHandle.h"
#include "DovrelBase/cpp/Log.h"
#include "DovrelBase/cpp/RateWindow.h"
#include "DovrelBase/cpp/StopWatch.h"
#include "DovrelBase/cpp/StringFormat.h"
#include "DovrelBase/cpp/SysEvent.h"
#include "DovrelBase/cpp/SysUtil.h"
#include "DovrelBase/cpp/WindowMessages.h"
#include "platform/core/Clock.h"
#include "platform/core/Win32Error.h"
#include "platform/net/InetKit.h"
#include "ruft/RuftError.h"
#include "ruft/session/RuftTransfer.h"
#include "transfer/http/CZantroConnect.h"
#include "transfer/http/DeliveredFileRemoval.h"
#include "transfer/http/InetManager.h"
#include "transfer/http/SecretMask.h"
#include "transfer/policy/CZantroTransferPolicy.h"
#include "transfer/policy/XferParameters.h"

namespace {

const char* const kWhere = "CZantroConnect::TransferFile";
// The socket kit's time-out error.
constexpr uint32_t kInetTimeout = 0x8004274C;
constexpr uint32_t kInetFirst = 0x80040000 + 10000;
constexpr uint32_t kInetLast = 0x80040000 + 12351;
// Bounds of the piece in which the stream sender reads the file and writes it to the socket.
constexpr int kMinStreamPiece = 1 << 20;
constexpr int kMaxStreamPiece = 8 << 20;
// Complaints about the MD5 after which the file is sent uncompressed.
constexpr int kMD5ComplaintsBeforePlain = 3;

// Disconnects and releases the socket kit's use at the end of every pass, however it ends.
class PassGuard {
public:
    explicit PassGuard(CZantroConnect& connection) : m_connection(connection) {}
    ~PassGuard() {
        m_connection.HandleDisconnect();
        if (m_connection.DetailedLoggingEnabled)
            LogTo(m_connection.Logger, kLogInfo, StringFormat("%s - Uninitializing inet driver...", kWhere));
    }
    PassGuard(const PassGuard&) = delete;
    PassGuard& operator=(const PassGuard&) = delete;

private:
    CZantroConnect& m_connection;
};

// The piece buffer of the sending thread, kept from one block to the next: the pages of a fresh
// megabyte cost more to come by than the block takes to send (every page the system hands out is
// a fault, many times dearer on a virtual machine), so each thread asks for them once.
std::vector<char>& StreamPieceBuffer(size_t size) {
    thread_local std::vector<char> buffer;
    if (buffer.size() < size)
        buffer.resize(size);
    return buffer;
}

std::string FileNameOf(const std::string& path) {
    const size_t slash = path.find_last_of("/\\");
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

} // namespace

void CZantroConnect::AddCommonHeadersToHeaderMap(HeaderMap& map, const std::string& uri) {
    map["Host"] = Host;
    AddToHeaderMap(map, "Content-Type", "application/octet-stream");
    AddToHeaderMap(map, "ZantroConnect-Version", "4.0.3.0QX");
    AddToHeaderMap(map, "zantroconnect-version", "4.0.3.0QX");
    AddToHeaderMap(map, "Original-Length", static_cast<int64_t>(OriginalLength));
    AddToHeaderMap(map, "original-length", static_cast<int64_t>(OriginalLength));
    map["Original-MD5"] = OriginalMD5;
    map["original-md5"] = OriginalMD5;
    AddToHeaderMap(map, "Count-RemainingTries", RemainingErrorCount);
    AddToHeaderMap(map, "Count-Retry", RetryCount);
    AddToHeaderMap(map, "Count-MD5Exception", MD5ExceptionCount);
    std::string state;
    if (CompressionResult == 0)
        state = CompressionFlag == 1 ? "BZ2" : CompressionFlag == 2 ? "ZLIB" : "NONE";
    else if (CompressionResult == 1)
        state = "WEAK";
    else
        state = StringFormat("OTH%d", CompressionResult);
    AddToHeaderMap(map, "Compression-State", state);
    AddToHeaderMap(map, "compression-state", state);
    if (CompressionResult == 0) {
        map["Compression-MD5"] = CompressionMD5;
        map["compression-md5"] = CompressionMD5;
    }
    // The user header goes out even when empty.
    map["ZTK-User"] = UserName;
    map["ztk-user"] = UserName;
    if (!EnvironmentName.empty()) {
        AddToHeaderMap(map, "ZTK-Environment", EnvironmentName);
        AddToHeaderMap(map, "ztk-environment", EnvironmentName);
    } else if (uri.compare(0, 7, "/Dovrel") != 0 && uri.compare(0, 7, "/api/v1") != 0) {
        LogTo(Logger, kLogWarn,
              StringFormat("%s - EnvironmentName is empty for uri <%s>", "AddCommonHeadersToHeaderMap",
                           uri.c_str()));
    }
    AddToHeaderMap(map, "ZTK-URI", uri);
}

void CZantroConnect::AddContentLengthToHeaderMap(HeaderMap& map) {
    AddToHeaderMap(map, "Content-Length", static_cast<int64_t>(ContentLength));
}

void CZantroConnect::AddTarvoHeadersToHeaderMap(HeaderMap& map, FileHandle::Handle handle) {
    map["Content-Length"] = "0";
    AddToHeaderMap(map, "tarvo-content-length", static_cast<int64_t>(ContentLength));
    AddToHeaderMap(map, "tarvo-file-name", FileNameOf(SysUtil::GetFileNameFromHandle(handle)));
}

bool CZantroConnect::TransferFile(CZantroTransferPolicy* policy, const std::string& source,
                                  const std::string& uri) {
    if (!policy) {
        LogTo(Logger, kLogError,
              StringFormat("%s - Error. Cannot transfer files with a NULL transfer policy", kWhere));
        return false;
    }
    if (ModerateLoggingEnabled)
        LogTo(Logger, kLogInfo,
              StringFormat("%s - Transferring file <%s> using <%s>", kWhere, source.c_str(), uri.c_str()));
    std::string method;
    if (!ChooseUploadMethod(policy->TransferMethod, method))
        return false;
    // A block queued for RUFT that is streamed goes under its streaming path.
    std::string sendUri = method == kTransferMethodStream ? StreamUri(uri) : uri;

    RemainingErrorCount = ErrorLimit;
    CheckForPause();
    CheckForCancelEvent();
    if (!IsRunning) {
        LogTo(Logger, kLogWarn,
              StringFormat("%s - Transfer paused/canceled - Skipping File: %s", kWhere, source.c_str()));
        return false;
    }
    MessageCode = MSG_TRANSFER_UPDATE;
    StopWatch watch;
    watch.Start();
    CheckForPause();
    CheckForCancelEvent();

    FileHandle::Handle handle = PrepareResult;
    if (handle == kPreparedNone)
        handle = PrepareSourceFile(source);
    PrepareResult = kPreparedNone;
    MD5ExceptionCount = 0;
    RetryCount = 0;
    bool done = false;
    if (!SendInPasses(*policy, method, source, sendUri, handle, done))
        return false;

    CloseUploadSource(handle, source);
    // A compressed copy left by a failed transfer is of no further use (the next attempt
    // compresses again).
    if (!done && !ScratchFile.empty())
        SysUtil::DeleteFile(Logger, kWhere, "ScratchFile", ScratchFile, false);
    long long elapsed = static_cast<long long>(watch.GetElapsedMilliseconds());
    // The final rate is the whole transfer's: every byte confirmed by the reply, over all of its
    // time, not the last interim report's.
    if (done)
        elapsed = static_cast<long long>(UpdateSendRate(OriginalLength, watch));
    if (done)
        LogTo(Logger, kLogInfo,
              StringFormat("%s - Status[FINAL]: <%lld> bytes sent at <%0.0f> KBps (<%lld> ms)\n", kWhere,
                           static_cast<long long>(OriginalLength), TransferRate, elapsed));
    else
        LogTo(Logger, kLogInfo, StringFormat("%s - Status[FINAL]: FAILED (<%lld> ms)\n", kWhere, elapsed));
    return done;
}

// The policy's method, or streaming when RUFT cannot carry the file. False for a method the
// upload does not know.
bool CZantroConnect::ChooseUploadMethod(const std::string& policyMethod, std::string& method) {
    method = policyMethod;
    if (method == kTransferMethodTarvoData || method == kTransferMethodTarvoEverything) {
        const char* fallback = nullptr;
        if (!XferParameters)
            fallback = "%s - XferParameters are NULL, fallback to STREAMING";
        else if (!XferParameters->TarvoParameters)
            fallback = "%s - XferParameters.TarvoParameters are NULL, fallback to STREAMING";
        else if (!XferParameters->TarvoParameters->TarvoEnabled)
            fallback = "%s - XferParameters.TarvoParameters.TarvoEnabled is false, fallback to STREAMING";
        if (fallback) {
            LogTo(Logger, kLogInfo, StringFormat(fallback, kWhere));
            method = kTransferMethodStream;
        }
    } else if (method != kTransferMethodStream) {
        LogTo(Logger, kLogError,
              StringFormat("%s - TransferMethod <%s> not supported", kWhere, method.c_str()));
        return false;
    }
    return true;
}

void CZantroConnect::CloseUploadSource(FileHandle::Handle& handle, const std::string& source) {
    if (handle >= 0)
        FileHandle::CloseHandle(handle, Logger, kWhere, false, source);
    handle = FileHandle::kInvalidHandle;
}

std::string CZantroConnect::StreamUri(const std::string& uri) {
    return uri.compare(0, 5, "/trv/") == 0 ? "/upl/" + uri.substr(5) : uri;
}

void CZantroConnect::NoteLostTvcp(CZantroTransferPolicy& policy, const std::string& source) {
    const bool stream = policy.NoteLostTvcp();
    LogTo(Logger, kLogWarn,
          StringFormat("%s - tvcp was lost while sending <%s>: %s", kWhere, source.c_str(),
                       stream ? "the transfer goes on over HTTPS" : "a fresh tvcp sends it again"));
}

void CZantroConnect::FollowLostTvcpFallBack(const CZantroTransferPolicy& policy, std::string& method,
                                            std::string& uri) {
    if (method == kTransferMethodStream || !policy.StreamsAfterLostTvcp())
        return;
    method = kTransferMethodStream;
    uri = StreamUri(uri);
    LogTo(Logger, kLogInfo,
          StringFormat("%s - tvcp lost twice: streaming <%s> over HTTPS", kWhere, uri.c_str()));
}

// Passes until the file is sent, the transfer is cancelled or stopped, or no tries are left. False
// when the transfer ends at once (the socket kit does not start, an exception ends it); a RUFT
// exception that cannot be retried goes to the caller.
bool CZantroConnect::SendInPasses(CZantroTransferPolicy& policy, std::string& method,
                                  const std::string& source, std::string& uri, FileHandle::Handle& handle,
                                  bool& done) {
    int pass = 1;
    try {
        while (!done && !CheckForCancelEvent() && IsRunning && RemainingErrorCount != 0) {
            if (DetailedLoggingEnabled)
                LogTo(Logger, kLogInfo, StringFormat("%s - Top of loop Pass <%d>", kWhere, pass++));
            while (CheckForPause() && IsRunning)
                platform::GetClock().SleepUnless(std::chrono::milliseconds(1000), [this] {
                    return CheckForCancelEvent() || !CheckForPause();
                });
            if (!IsRunning)
                break;
            FollowLostTvcpFallBack(policy, method, uri);
            if (handle < 0) {
                LogTo(Logger, kLogWarn,
                      StringFormat("%s - sourceFile HANDLE is INVALID - Retrying file open: <%s>", kWhere,
                                   source.c_str()));
                handle = PrepareSourceFile(source);
            }
            if (DetailedLoggingEnabled)
                LogTo(Logger, kLogInfo, StringFormat("%s - Initialize INET", kWhere));
            InetUse kitUse(Logger, kWhere);
            const CancelWatch cancelWatch(CancelEventManagementBlock);
            if (!kitUse) {
                LogTo(Logger, kLogError, StringFormat("%s - Failed to initialize TCP subsystem", kWhere));
                CloseUploadSource(handle, source);
                return false;
            }
            if (SendPass(policy, method, source, uri, handle)) {
                done = true;
                CloseUploadSource(handle, source);
                RemoveDelivered(source);
            }
        }
    } catch (const TarvoException& e) {
        EndPassesOnException(handle, source, StringFormat("TarvoException <%s>", e.what()));
        throw;
    } catch (const std::exception& e) {
        return EndPassesOnException(handle, source, StringFormat("exception <%s>", e.what()));
    } catch (const ErrorCodeException& e) {
        return EndPassesOnException(handle, source,
                                    StringFormat("exception <%d><%s>", static_cast<int>(e.Code()),
                                                 SysUtil::GetErrorText(e.Code()).c_str()));
    } catch (...) {
        return EndPassesOnException(handle, source, "exception: Transfer ended with an unknown exception");
    }
    return true;
}

// The delivered file and its compressed copy go; an upload's blocks off this thread, so that the
// next block's request does not wait for the deletion.
void CZantroConnect::RemoveDelivered(const std::string& source) {
    if (!RemoveDeliveredAside) {
        SysUtil::DeleteFile(Logger, kWhere, "SourceFile", source, true);
        if (!ScratchFile.empty())
            SysUtil::DeleteFile(Logger, kWhere, "ScratchFile", ScratchFile, false);
        return;
    }
    DeliveredFileRemoval& removal = DeliveredFileRemoval::Get();
    removal.Remove(kWhere, "SourceFile", source, true);
    if (!ScratchFile.empty())
        removal.Remove(kWhere, "ScratchFile", ScratchFile, false);
}

bool CZantroConnect::EndPassesOnException(FileHandle::Handle& handle, const std::string& source,
                                          const std::string& text) {
    CloseUploadSource(handle, source);
    LogTo(Logger, kLogInfo, StringFormat("%s - %s", kWhere, text.c_str()));
    return false;
}

// One pass: the file sent, and the reply read. True when the server has the file; a failure is
// counted, reported and waited out for the next pass.
bool CZantroConnect::SendPass(CZantroTransferPolicy& policy, const std::string& method,
                              const std::string& source, const std::string& uri, FileHandle::Handle& handle) {
    bool passDone = false;
    PassGuard guard(*this);
    try {
        if (handle < 0)
            throw ErrorCodeException(LastError ? LastError : platform::kErrorInvalidHandle);
        if (OriginalMD5.size() != 32) {
            // The file could not be read through for its checksum: nothing unverifiable is sent;
            // the next pass prepares it again.
            LogTo(Logger, kLogError,
                  StringFormat("%s - ERROR: no MD5 checksum for <%s>; not sent", kWhere, source.c_str()));
            throw ErrorCodeException(platform::kErrorInvalidHandle);
        }
        if (method == kTransferMethodTarvoEverything)
            SendViaTarvoHeaderFile(uri, handle);
        else
            SendByPut(method, uri, handle);
        CheckForCancelEvent();
        if (IsRunning && !Paused) {
            TransferState = ZANTRO_CONNECT_STATE_DONE;
            UpdateClientOnTransferSuccess();
            passDone = true;
        } else if (!IsRunning) {
            LoggedSendMessage(Logger, kWhere, StatusWindow, MSG_TRANSFER_UPDATE,
                              TransferUpdateWord(JobIndex, TransferState), 0);
            LoggedSendMessage(Logger, kWhere, StatusWindow2, MSGB_TRANSFER_CANCEL,
                              static_cast<WPARAM>(JobIndex), 0);
        }
    } catch (const ErrorCodeException& e) {
        LastError = e.Code();
        CheckForPause();
        CheckForCancelEvent();
        if (IsRunning && !Paused)
            RecoverFromPassFailure(e.Code(), source, uri, handle, passDone);
    } catch (const TarvoException& e) {
        if (!e.IsRetryable())
            throw;
        LastError = static_cast<uint32_t>(e.GetCode());
        // A lost tvcp is not the file's failure: it is bounded by the fall-back, not by the
        // file's error budget.
        const bool lost = RuftTransfer::IsLostTvcp(e.GetError());
        if (lost)
            NoteLostTvcp(policy, source);
        CheckForPause();
        CheckForCancelEvent();
        if (IsRunning && !Paused) {
            if (!lost)
                DecrementRemainingErrorCount();
            if (TransferState == ZANTRO_CONNECT_STATE_RESPONSE)
                CheckForTransferComplete(uri, passDone);
            SetTransferStateToError();
            const int waited = WaitAndRetry(StreamCZantroAccessManager.get(), false, 0, kWhere);
            LogTo(Logger, kLogDebug, StringFormat("<%s> - Back from <%d> wait...", kWhere, waited));
            LoggedSendMessage(Logger, kWhere, StatusWindow, MSG_TRANSFER_PREP, static_cast<WPARAM>(JobIndex),
                              0);
        }
    } catch (const std::exception& e) {
        LogTo(Logger, kLogInfo, StringFormat("%s - std::exception& <%s>", kWhere, e.what()));
        throw;
    }
    return passDone;
}

// "Tarvo-Everything": the file and a header file go over RUFT, and the server takes both from there.
void CZantroConnect::SendViaTarvoHeaderFile(const std::string& uri, FileHandle::Handle handle) {
    HeaderMap map;
    LogTo(Logger, kLogInfo,
          StringFormat("%s - Pass uri <%s> via tarvo header file for direct execution on the server", kWhere,
                       uri.c_str()));
    AddCommonHeadersToHeaderMap(map, uri);
    AddTarvoHeadersToHeaderMap(map, handle);
    UpdateClientAtTransferStart();
    if (ModerateLoggingEnabled)
        LogTo(Logger, kLogInfo,
              StringFormat("%s::SendDataToServerUsingTarvo - OriginalFileSize <%lld>", kWhere,
                           static_cast<long long>(OriginalLength)));
    const int64_t bytes = SendDataToServerUsingTarvo(handle, XferParameters, uri, map, true);
    LogTo(Logger, kLogDebug,
          StringFormat("%s - Tarvo wrote <%lld> bytes of file data, waiting for HTTP result", kWhere,
                       static_cast<long long>(bytes)));
    TransferState = ZANTRO_CONNECT_STATE_RESPONSE;
    UpdateClientAtTransferEnd(bytes);
}

// "Stream" and "Tarvo-Data": a PUT whose body is the file ("Stream") or, after the file went over
// RUFT, only its headers; then the reply.
void CZantroConnect::SendByPut(const std::string& method, const std::string& uri, FileHandle::Handle handle) {
    HeaderMap map;
    Connect(StreamCZantroAccessManager.get(), map);
    const std::string selected = StreamCZantroAccessManager->GetSelectedZantroAccessUrl();
    if (DetailedLoggingEnabled)
        LogTo(Logger, kLogInfo, StringFormat("%s - Connected to <%s>", kWhere, selected.c_str()));
    InetSetSocketOptions();
    LogTo(Logger, kLogDebug,
          StringFormat("%s - Setting TransferState to ZANTRO_CONNECT_STATE_HEADERS", kWhere));
    TransferState = ZANTRO_CONNECT_STATE_HEADERS;
    UpdateClientAtTransferStart();
    LogTo(Logger, kLogDebug, StringFormat("%s - %s uri = <%s>", kWhere, "PUT", uri.c_str()));
    const bool viaHttpProxy = UseProxy && selected.compare(0, 8, "https://") != 0;
    RequestLine = viaHttpProxy ? StringFormat("PUT %s%s HTTP/1.1", selected.c_str(), uri.c_str())
                               : StringFormat("PUT %s HTTP/1.1", uri.c_str());
    WriteStringToInet(RequestLine);
    int64_t bytes = 0;
    if (method == kTransferMethodStream) {
        AddCommonHeadersToHeaderMap(map, uri);
        AddContentLengthToHeaderMap(map);
        WriteHeaderMap(map); // an empty value is left out, as on every request
        WriteStringToInet("");
        bytes = SendDataToServerUsingStream(uri, handle);
    } else {
        AddCommonHeadersToHeaderMap(map, uri);
        AddTarvoHeadersToHeaderMap(map, handle);
        bytes = SendDataToServerUsingTarvo(handle, XferParameters, uri, map, false);
        WriteHeaderMap(map); // an empty value is left out, as on every request
        WriteStringToInet("");
    }
    platform::InetFlush(Socket);
    if (IsRunning && !Paused) {
        LogTo(Logger, kLogDebug,
              StringFormat("%s - %s wrote <%lld> bytes of file data, waiting for HTTP result", kWhere,
                           method == kTransferMethodStream ? "Streamer" : "Tarvo",
                           static_cast<long long>(bytes)));
        TransferState = ZANTRO_CONNECT_STATE_RESPONSE;
        UpdateClientAtTransferEnd(bytes);
        ReadHTTPResponse();
    }
}

// A failed pass (a Win32, socket-kit or HTTP result): counted, classified and reported; a reply
// that timed out may still have been a success; the MD5 complaints of the server make the file
// prepared again (uncompressed after too many); then the wait before the next pass.
void CZantroConnect::RecoverFromPassFailure(uint32_t code, const std::string& source, const std::string& uri,
                                            FileHandle::Handle& handle, bool& passDone) {
    DecrementRemainingErrorCount();
    if (code == kInetTimeout && TransferState == ZANTRO_CONNECT_STATE_RESPONSE) {
        CheckForTransferComplete(uri, passDone);
    } else {
        if (code > kHttpResultBase && code < kHttpResultBase + 600) {
            LogTo(Logger, kLogError,
                  StringFormat("%s - ERROR: HTTP Return Code <%d>", kWhere,
                               static_cast<int>(code - kHttpResultBase)));
            if (ReplyBody.find("MD5 Exception") != std::string::npos) {
                if (MD5ExceptionCount > kMD5ComplaintsBeforePlain) {
                    LogTo(Logger, kLogWarn,
                          StringFormat("%s - Too many MD5 errors, trying to skip compression...", kWhere));
                    CompressionFlag = 0;
                }
                LogTo(Logger, kLogWarn,
                      StringFormat("%s - Recreating transfer file due to MD5 mismatch issue...", kWhere));
                CloseUploadSource(handle, source);
                handle = PrepareSourceFile(source);
                ++MD5ExceptionCount;
            }
        } else if (code >= kInetFirst && code <= kInetLast) {
            SocketErrorSeen = true;
            platform::InetSetLastError(code);
            ReportInetError(code, this, kWhere);
        } else {
            ReportSystemError(code, kWhere);
        }
        if (code == platform::kErrorInvalidHandle)
            CloseUploadSource(handle, source);
    }
    SetTransferStateToError();
    if (Socket != platform::kInvalidInetSocket)
        platform::InetFlush(Socket);
    if (!passDone) {
        // The block is not delivered: its bytes no longer count as sent while it waits to go again,
        // and the dialog shows the retry with its cause (not "100% ... 0 bytes remaining").
        LoggedSendMessage(Logger, kWhere, StatusWindow2, MSGB_TRANSFER_UPDATE_FILESIZE,
                          static_cast<WPARAM>(JobIndex), 0);
        const int waited = WaitAndRetry(StreamCZantroAccessManager.get(), true, code, kWhere);
        LogTo(Logger, kLogDebug, StringFormat("%s - Back from <%d> wait...", kWhere, waited));
    }
    LoggedSendMessage(Logger, kWhere, StatusWindow, MSG_TRANSFER_PREP, static_cast<WPARAM>(JobIndex), 0);
}

void CZantroConnect::CheckForTransferComplete(const std::string& uri, bool& done) {
    static const char* const where = "CZantroConnect::CheckForTransferComplete";
    auto check = std::make_unique<CZantroConnect>();
    check->ModerateLoggingEnabled = ModerateLoggingEnabled;
    check->DetailedLoggingEnabled = DetailedLoggingEnabled;
    check->SetLogLevel(LogLevel);
    check->EnvironmentName = EnvironmentName;
    check->SetProxyHost(ProxyHost);
    check->ErrorLimit = 2;
    check->UserName = UserName;
    check->CancelEventManagementBlock = CancelEventManagementBlock;
    check->SetStreamAccessUrl(StreamCZantroAccessManager->SetSelectedZantroAccessUrl(
        Logger, RetryCount, [this] { return CheckForCancelEvent(); }));
    check->SetTarvoAccessUrl(TarvoCZantroAccessManager->SetSelectedZantroAccessUrl(Logger, 0));
    const std::string reply = check->SubmitHttpRequest(
        StringFormat("%s::%d", where, 4566), check->StreamCZantroAccessManager.get(), "GET", uri, "");
    check.reset();
    LogTo(Logger, kLogInfo, StringFormat("%s - RESPONSE: %s", where, MaskSecrets(reply, ApiKey).c_str()));
    if (reply.find("<success/>") != std::string::npos)
        done = true;
    else
        IncreaseBlockingTimeout();
}

int64_t CZantroConnect::AcknowledgedBytes(int64_t sent) const {
    const int64_t outstanding = platform::InetUnacknowledgedBytes(Socket);
    return outstanding <= 0 ? sent : std::max<int64_t>(0, sent - outstanding);
}

int64_t CZantroConnect::SendDataToServerUsingStream(const std::string& uri, FileHandle::Handle handle) {
    static const char* const where = "CZantroConnect::SendDataToServerUsingStream";
    (void)uri;
    LogTo(Logger, kLogDebug,
          StringFormat("%s - Writing File Data, file read buffer size: <%d>", where, FileReadBufferSize));
    // The file goes out in large pieces whatever the configured read size: the bytes on the wire
    // are the same, and each piece costs a read and a socket write, not one per kilobyte.
    const int bufferSize = std::clamp(FileReadBufferSize, kMinStreamPiece, kMaxStreamPiece);
    std::vector<char>& buffer = StreamPieceBuffer(static_cast<size_t>(bufferSize));
    int64_t remaining = ContentLength;
    int64_t sent = 0;
    int64_t nextReport = platform::GetClock().MonotonicMs() + 1500;
    int64_t lastPoll = platform::GetClock().MonotonicMs();
    int64_t untilReport = ContentLength < ReportByteInterval ? static_cast<int64_t>(ContentLength * 0.5)
                                                             : static_cast<int64_t>(ReportByteInterval);
    RateWindow rate;
    rate.Start();
    ::lseek(handle, 0, SEEK_SET);
    TransferState = ZANTRO_CONNECT_STATE_SEND;
    while (remaining > 0 && IsRunning && !Paused) {
        const uint32_t piece = static_cast<uint32_t>(std::min<int64_t>(remaining, bufferSize));
        uint32_t read = 0;
        platform::SetLastError(0);
        if (!FileHandle::ReadFile(handle, buffer.data(), piece, &read)) {
            const uint32_t code = platform::GetLastError();
            throw ErrorCodeException(code ? code : platform::kErrorReadFault);
        }
        if (read == 0)
            throw ErrorCodeException(platform::kErrorHandleEof); // the file is shorter than announced
        remaining -= read;
        uint32_t written = 0;
        while (written < read) {
            const int n =
                platform::InetWrite(Socket, buffer.data() + written, static_cast<int>(read - written));
            if (n < 0)
                throw ErrorCodeException(platform::InetGetLastError());
            written += static_cast<uint32_t>(n);
        }
        sent += written;
        untilReport -= written;
        const int64_t now = platform::GetClock().MonotonicMs();
        if (untilReport < 0 || (now > nextReport && !Paused)) {
            CheckForPause();
            CheckForCancelEvent();
            untilReport = ReportByteInterval;
            nextReport = now + 1500;
            // What the server has acknowledged, not what went into the socket's buffers, is the
            // progress and the rate.
            const int64_t acknowledged = AcknowledgedBytes(sent);
            const int64_t equivalent = ContentLength > 0
                                           ? static_cast<int64_t>(static_cast<double>(OriginalLength) *
                                                                  (static_cast<double>(acknowledged) /
                                                                   static_cast<double>(ContentLength)))
                                           : acknowledged;
            UpdateSendRate(CompressionResult == 0 ? equivalent : acknowledged, rate);
            if (ZantroConnectStatusFcn) {
                ZantroConnectStatusFcn(JobIndex, sent, ContentLength, TransferRate, TransferState, "");
            } else if (!Paused) {
                // The progress is told without waiting for the windows: the send goes on meanwhile.
                LoggedSendNotifyMessage(Logger, where, StatusWindow, MSG_TRANSFER_UPDATE,
                                        (static_cast<WPARAM>(static_cast<int>(TransferRate)) << 16) |
                                            TransferUpdateWord(JobIndex, TransferState),
                                        static_cast<LPARAM>(equivalent));
                LoggedSendNotifyMessage(Logger, where, StatusWindow2, MSGB_TRANSFER_UPDATE_FILESIZE,
                                        static_cast<WPARAM>(JobIndex), static_cast<LPARAM>(equivalent));
                SendSpeedUpdate(Logger, where, StatusWindow2, static_cast<WPARAM>(JobIndex), TransferRate,
                                false);
                if (TransferRate < 1.0f)
                    LogTo(Logger, kLogInfo,
                          StringFormat("%s - Status: <%lld> bytes sent at %0.0f bps", where,
                                       static_cast<long long>(sent), TransferRate * 1000.0f));
                else
                    LogTo(Logger, kLogInfo,
                          StringFormat("%s - Status: <%lld> bytes sent at %0.0f KBps", where,
                                       static_cast<long long>(sent), TransferRate));
            }
        } else if (now - lastPoll >= 250) {
            // A cancel or pause reaches a long send within a quarter second, not only at the reports.
            lastPoll = now;
            CheckForPause();
            CheckForCancelEvent();
        }
    }
    return sent;
}
