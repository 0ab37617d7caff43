/*
 * Sends one block over a connection that the job makes on first use and keeps, so that the
 * compression step and the sending step work on the same one. Execute gives back the block's ready
 * place, sends the file and then tells the manager either that the block was delivered or that it
 * failed. Exceptions are turned into messages on the connection, logged and thrown on to the
 * caller. The manager's count of outstanding blocks is settled in the destructor, so a job that is
 * dropped unsent is counted out as well.
 */
#include "transfer/manager/CTransferJob.h"

#include <cinttypes>
#include <exception>

#include "DovrelBase/cpp/DumpLayout.h"
#include "DovrelBase/cpp/ErrorCodeException.h"
#include "DovrelBase/cpp/ExceptionLog.h"
#include "DovrelBase/cpp/FileHandle.h"
#include "DovrelBase/cpp/HWException.h"
#include "DovrelBase/cpp/Log.h"
#include "DovrelBase/cpp/StringFormat.h"
#include "DovrelBase/cpp/SysUtil.h"
#include "platform/core/Win32Error.h"
#include "ruft/RuftError.h"
#include "transfer/jobs/JobText.h"
#include "transfer/manager/CZantroConnectMgr.h"
#include "transfer/manager/UploadScratchNames.h"

CTransferJob::CTransferJob(::CZantroConnectMgr* manager, bool countedByManager)
    : CUploadJob(), m_countedByManager(countedByManager && manager) {
    // Reset has to come first: it nulls the policy and parameters that are taken from the manager
    // below.
    Reset();
    CZantroConnectMgr = manager;
    m_manager = manager;
    if (manager) {
        TransferPolicy = manager->CZantroTransferPolicy;
        XferParameters = manager->XferParameters;
    }
}

CTransferJob::~CTransferJob() {
    // The connection is destroyed before the manager is told, so a run that sees its last block
    // counted out does not still have this connection open.
    CZantroConnect.reset();
    if (m_countedByManager && m_manager)
        m_manager->UploadJobEnded();
}

// Also gives back the ready place and destroys the connection, so the next GetConnection makes a
// new one from the fields as they are then. The manager pointer and the counting flag stay: a job
// that was reset still counts itself out when destroyed.
void CTransferJob::Reset() {
    ReadyPlace.Release();
    TransferPolicy = nullptr;
    XferParameters = nullptr;
    CZantroConnect.reset();
    TrackingId.clear();
    LogLevel.clear();
    ScratchDir.clear();
    SourceFile.clear();
    URI.clear();
    StreamAccessUrl.clear();
    TarvoAccessUrl.clear();
    UserName.clear();
    ApiUrl.clear();
    ApiKey.clear();
    EnvironmentName.clear();
    ProxyHost.clear();
    BlockingTimeout = 0;
    ErrorLimit = 0;
    FileReadBufferSize = 0;
    InetReadBufferSize = 0;
    CompressionFlag = 0;
    DeleteOnFinish = 0;
    PauseEventManagementBlock = nullptr;
    JobIndex = 0;
    TestMode = false;
    // An empty future: its valid() is false, which tells it apart from a digest that is still
    // being computed.
    WrittenMD5 = {};
}

void CTransferJob::SetTrackingId(::CLog* logger, const std::string& value) {
    LogTo(logger, kLogInfo,
          StringFormat("CTransferJob::SetTrackingId - TrackingId set to <%s>", value.c_str()));
    TrackingId = value;
}

::CZantroConnect* CTransferJob::GetConnection() {
    // Later calls return the same connection without copying the fields again, so a field changed
    // after the first call does not reach it. No lock is taken: the compression job calls this
    // before it queues the transfer job, and Execute calls it afterwards.
    if (CZantroConnect)
        return CZantroConnect.get();
    const int index = GetJobIndex();
    auto connection = std::make_unique<::CZantroConnect>(::CZantroConnect::CreateLogger());
    connection->CLogIsLocal = true;
    connection->ModerateLoggingEnabled = ModerateLoggingEnabled;
    connection->DetailedLoggingEnabled = DetailedLoggingEnabled;
    connection->CancelEventManagementBlock = CancelEventManagementBlock;
    connection->XferParameters = XferParameters;
    // The connection names its compressed copies after it: the upload's name token, never the code.
    connection->TrackingId = UploadScratchNames::Token(TrackingId);
    connection->JobIndex = index;
    connection->ZantroConnectStatusFcn = GetZantroConnectStatusFcn();
    connection->ReportByteInterval = 2000000;
    // The run drains the removal before it ends (CZantroConnectMgr).
    connection->RemoveDeliveredAside = true;
    connection->SetLogLevel(LogLevel);
    connection->ScratchDir = WithoutTrailingSeparators(ScratchDir);
    connection->SetStreamAccessUrl(StreamAccessUrl);
    connection->SetTarvoAccessUrl(TarvoAccessUrl);
    connection->ApiUrl = ApiUrl;
    connection->UserName = UserName;
    connection->ApiKey = ApiKey;
    connection->EnvironmentName = EnvironmentName;
    connection->CompressionFlag = CompressionFlag;
    connection->FileReadBufferSize = FileReadBufferSize;
    connection->InetReadBufferSize = InetReadBufferSize;
    connection->CancelEventManagementBlock = CancelEventManagementBlock;
    connection->PauseEventManagementBlock = PauseEventManagementBlock;
    connection->StatusWindow = StatusWindow;
    connection->StatusWindow2 = StatusWindow2;
    connection->SetProxyHost(ProxyHost);
    connection->BlockingTimeout = BlockingTimeout;
    connection->ErrorLimit = ErrorLimit;
    // Copying the shared future does not wait for the digest; the job and the connection then
    // refer to the same result.
    connection->WrittenMD5 = WrittenMD5;
    // Stored only when fully set up: if a step above throws, the member stays null and the next
    // call starts afresh.
    CZantroConnect = std::move(connection);
    return CZantroConnect.get();
}

std::string CTransferJob::Dump(const std::string& indent) {
    auto hex = [](const void* p) { return FieldHex(reinterpret_cast<uintptr_t>(p)); };
    std::string text = DumpHeader(indent, "CTransferJob:", this);
    text += CUploadJob::Dump(indent + "    ");
    text += DumpField(indent, "CZantroTransferPolicy") + hex(TransferPolicy);
    text += DumpField(indent, "XferParameters") + hex(XferParameters);
    // Reads the member instead of calling GetConnection, so that a dump never creates a
    // connection.
    text += DumpField(indent, "CZantroConnect") + hex(CZantroConnect.get());
    text += DumpField(indent, "TrackingId") + FieldText(TrackingId);
    text += DumpField(indent, "LogLevel") + FieldText(LogLevel);
    text += DumpField(indent, "ScratchDir") + FieldText(ScratchDir);
    text += DumpField(indent, "SourceFile") + FieldText(SourceFile);
    text += DumpField(indent, "URI") + FieldText(URI);
    text += DumpField(indent, "StreamAccessUrl") + FieldText(StreamAccessUrl);
    text += DumpField(indent, "TarvoAccessUrl") + FieldText(TarvoAccessUrl);
    text += DumpField(indent, "UserName") + FieldText(UserName);
    text += DumpField(indent, "ApiUrl") + FieldText(ApiUrl);
    // An empty key is shown as empty and a set one as four stars, so the log tells whether there
    // is a key without showing it.
    text += DumpField(indent, "ApiKey") + FieldText(ApiKey.empty() ? ApiKey : std::string("****"));
    text += DumpField(indent, "EnvironmentName") + FieldText(EnvironmentName);
    text += DumpField(indent, "ProxyHost") + FieldText(ProxyHost);
    text += DumpField(indent, "ErrorLimit") + FieldInt(ErrorLimit);
    text += DumpField(indent, "FileReadBufferSize") + FieldInt(FileReadBufferSize);
    text += DumpField(indent, "InetReadBufferSize") + FieldInt(InetReadBufferSize);
    text += DumpField(indent, "CompressionFlag") + FieldInt(CompressionFlag);
    text += DumpField(indent, "DeleteOnFinish") + FieldInt(DeleteOnFinish);
    text += DumpField(indent, "BlockingTimeout") + FieldInt(BlockingTimeout);
    text += DumpField(indent, "PauseEventManagementBlock") + hex(PauseEventManagementBlock);
    text += DumpField(indent, "ZantroConnectStatusFcn") +
            hex(reinterpret_cast<const void*>(ZantroConnectStatusFcn));
    text += DumpField(indent, "JobIndex") + FieldInt(JobIndex);
    text += DumpField(indent, "TestMode") + FieldInt(TestMode);
    return text;
}

// The reason goes to the log only; the manager is given just the file name. Execute calls this for
// a false return from TransferFile and from its handlers, except the one for TarvoException, which
// stops the whole run instead.
void CTransferJob::ReportFailure(const char* why) {
    // A transfer that was cancelled or stopped did not fail: its end is reported by the run.
    if (!m_manager || !IsNotCancelled())
        return;
    LogTo(CJob::GetLogger(), kLogError,
          StringFormat("CTransferJob::Execute - block <%s> not delivered (%s)", SourceFile.c_str(), why));
    m_manager->ReportBlockFailed(SourceFile);
}

void CTransferJob::Execute() {
    static const char* const where = "CTransferJob::Execute";
    // A sender has the block: the next one may be compressed.
    ReadyPlace.Release();
    // The ready place is already back by now, so a cancelled job does not hold up compression. The
    // file is left alone here even if DeleteOnFinish is set, since that is looked at only after a
    // transfer was tried.
    if (!IsNotCancelled()) {
        LogTo(CJob::GetLogger(), kLogInfo,
              StringFormat("%s - called for <%s><%s>.  CANCELED before START\n", where, GetJobType().c_str(),
                           AddressText(this).c_str()));
        return;
    }
    ::CZantroConnect* connection = GetConnection();
    ::CLog* log = connection->Logger;
    // The connection is fetched before the try block because every handler sends its message
    // through it.
    try {
        LogTo(log, kLogInfo,
              StringFormat("%s - job index <%d> sourceFile <%s> uri = <%s>", where, JobIndex,
                           SourceFile.c_str(), URI.c_str()));
        const bool delivered = connection->TransferFile(TransferPolicy, SourceFile, URI);
        if (delivered && m_manager)
            m_manager->SenderFinishedBlock();
        // A false return is a failure without an exception: it is logged and reported, but Execute
        // then ends normally, while the handlers below throw again.
        if (!delivered) {
            LogTo(log, kLogError,
                  StringFormat("%s - TransferFile failed for <%s>", where, SourceFile.c_str()));
            ReportFailure("TransferFile failed");
        }
        // A block that was not delivered stays for the resume; one that was is handed to
        // DeliveredFileRemoval by the upload. A cancelled one that was not is removed here.
        const bool keep = !delivered && IsNotCancelled();
        // With DeleteOnFinish 1 and delivered false, a cancelled job has keep false and its file
        // goes; one not cancelled has keep true and its file stays. A delivered file is not
        // touched here, whatever the flag says.
        if (DeleteOnFinish != 0 && !keep && !delivered) {
            // The open only tests that the file is there, as kOpenExisting creates nothing; the
            // handle is closed again before the delete.
            FileHandle::Handle probe = FileHandle::CreateFile(
                nullptr, false, SourceFile, FileHandle::kGenericRead, FileHandle::kShareRead, nullptr,
                FileHandle::kOpenExisting, 0, FileHandle::kInvalidHandle, where);
            if (probe != FileHandle::kInvalidHandle) {
                FileHandle::CloseHandle(probe, nullptr, where, false, SourceFile);
                SysUtil::DeleteFile(log, where, "Job completed", SourceFile, false);
            }
        }
    } catch (const TarvoException& e) {
        // With a manager the whole run is stopped, not just this block; without one, the cancel
        // event is declared instead.
        connection->SendTarvoFailureMessage(e);
        // The block stays (it was not delivered) and the run ends failed, resumable.
        if (m_manager)
            m_manager->StopAfterFailure(
                StringFormat("block <%s> failed in the fast transfer", SourceFile.c_str()));
        else
            DeclareCancelEvent();
        LogTarvoException(log, where, e);
        throw;
    } catch (const std::exception& e) {
        // If the job was cancelled meanwhile, ReportFailure does nothing, yet the exception is
        // still sent as a message, logged and thrown on. The handlers below keep the same order
        // and differ in what they can pass along: a code, or nothing for an unknown exception.
        ReportFailure(e.what());
        connection->SendThreadFailureMessage(e);
        LogStdException(log, where, e);
        throw;
    } catch (const ErrorCodeException& e) {
        ReportFailure("error code");
        connection->SendThreadFailureMessage(static_cast<LPARAM>(e.Code()));
        LogDwordException(log, where, e);
        throw;
    } catch (const HWException& e) {
        ReportFailure("fault");
        connection->SendThreadFailureMessage(static_cast<LPARAM>(e.m_code));
        LogHWException(log, where, e);
        throw;
    } catch (...) {
        ReportFailure("unknown exception");
        connection->SendThreadFailureMessage();
        LogUnknownException(log, where);
        throw;
    }
}
