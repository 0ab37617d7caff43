/*
 * Carries one fetched block from its connection to its end. BeginBlockFile has to come first,
 * because it sets SourceFile and the connection that the later steps use. Once a fetch has
 * arrived, UnpackAndReportComplete hands it to post-processing and waits for the verdict, and the
 * text it returns goes to FetchAgainAfter, which decides between another fetch and FailBlock.
 * WaitAndRetry paces the tries after a failed request. IsCancelled cuts short both that pause and
 * the wait for the verdict.
 */
#include "transfer/download/CDownloadJob.h"

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <filesystem>
#include <memory>
#include <system_error>

#include "DovrelBase/cpp/DumpLayout.h"
#include "DovrelBase/cpp/FileHandle.h"
#include "DovrelBase/cpp/Log.h"
#include "DovrelBase/cpp/StringFormat.h"
#include "DovrelBase/cpp/SysEvent.h"
#include "DovrelBase/cpp/SysUtil.h"
#include "DovrelBase/cpp/WindowMessages.h"
#include "platform/core/Clock.h"
#include "platform/core/SystemPaths.h"
#include "ruft/RuftError.h"
#include "transfer/download/DownloadBlockFailures.h"
#include "transfer/download/DownloadPaths.h"
#include "transfer/jobs/BlockVerdict.h"
#include "transfer/jobs/JobText.h"

CDownloadJob::CDownloadJob() = default;

// A job that never began its block file still has a null connection here, which delete accepts.
// The policy and the parameters belong to others, so their pointers are only cleared.
CDownloadJob::~CDownloadJob() {
    delete CZantroConnect;
    CZantroConnect = nullptr;
    CZantroTransferPolicy = nullptr;
    XferParameters = nullptr;
}

// The base class's fields come first, one step deeper, then this class's own. Policy, parameters,
// connection and pause event appear as addresses only, so null or dangling contents are never read
// here.
std::string CDownloadJob::Dump(const std::string& indent) {
    std::string text = DumpHeader(indent, "CDownloadJob:", this);
    text += CJob::Dump(indent + "    ");
    auto hex = [](const void* p) { return FieldHex(reinterpret_cast<uintptr_t>(p)); };
    text += DumpField(indent, "CZantroTransferPolicy") + hex(CZantroTransferPolicy);
    text += DumpField(indent, "XferParameters") + hex(XferParameters);
    text += DumpField(indent, "CZantroConnect") + hex(CZantroConnect);
    text += DumpField(indent, "RetryCount") + FieldInt(RetryCount);
    text += DumpField(indent, "RemainingErrorCount") + FieldInt(RemainingErrorCount);
    text += DumpField(indent, "TmpFile") + FieldText(TmpFile);
    text += DumpField(indent, "LogLevel") + FieldText(LogLevel);
    text += DumpField(indent, "ScratchDir") + FieldText(ScratchDir);
    text += DumpField(indent, "SourceFile") + FieldText(SourceFile);
    text += DumpField(indent, "FileSize") + FieldInt(static_cast<int>(FileSize));
    text += DumpField(indent, "URI") + FieldText(URI);
    text += DumpField(indent, "DownloadUrl") + FieldText(DownloadUrl);
    text += DumpField(indent, "StreamAccessUrl") + FieldText(StreamAccessUrl);
    text += DumpField(indent, "TarvoAccessUrl") + FieldText(TarvoAccessUrl);
    text += DumpField(indent, "UserName") + FieldText(UserName);
    text += DumpField(indent, "ApiUrl") + FieldText(ApiUrl);
    // An empty key prints as empty and a set one as ****, so this field tells whether there is a
    // key without printing it.
    text += DumpField(indent, "ApiKey") + FieldText(ApiKey.empty() ? ApiKey : std::string("****"));
    text += DumpField(indent, "TransferCode") + FieldText(TransferCode);
    text += DumpField(indent, "EnvironmentName") + FieldText(EnvironmentName);
    text += DumpField(indent, "ProxyHost") + FieldText(ProxyHost);
    text += DumpField(indent, "ItemName") + FieldText(ItemName);
    text += DumpField(indent, "ErrorLimit") + FieldInt(ErrorLimit);
    text += DumpField(indent, "FileReadBufferSize") + FieldInt(FileReadBufferSize);
    text += DumpField(indent, "InetReadBufferSize") + FieldInt(InetReadBufferSize);
    text += DumpField(indent, "BlockingTimeout") + FieldInt(BlockingTimeout);
    text += DumpField(indent, "CompressionFlag") + FieldInt(CompressionFlag);
    text += DumpField(indent, "DeleteOnFinish") + FieldInt(DeleteOnFinish);
    text += DumpField(indent, "PauseEventManagementBlock") + hex(PauseEventManagementBlock);
    // A function pointer does not convert to the const void* that the hex lambda takes, hence the
    // explicit casts.
    text += DumpField(indent, "ZantroConnectStatusFcn") +
            FieldHex(reinterpret_cast<uintptr_t>(reinterpret_cast<void*>(ZantroConnectStatusFcn)));
    text += DumpField(indent, "StatusWindow") + FieldHex(StatusWindow);
    text += DumpField(indent, "StatusWindow2") + FieldHex(StatusWindow2);
    text += DumpField(indent, "JobIndex") + FieldInt(JobIndex);
    text += DumpField(indent, "TrackingId") + FieldText(TrackingId);
    text += DumpField(indent, "BlockIndex") + FieldInt(BlockIndex);
    text += DumpField(indent, "KeepFile") + FieldInt(KeepFile);
    text += DumpField(indent, "BlockId") + FieldText(BlockId);
    return text;
}

// Pointers are copied as pointers, so both jobs then refer to the same policy, parameters and
// events. The connection must stay out: each job's destructor deletes its own, and a shared one
// would be deleted twice. A field added to the class that a follow-up job needs has to be added
// here as well.
void CDownloadJob::TakeValuesOf(const CDownloadJob& other) {
    ModerateLoggingEnabled = other.ModerateLoggingEnabled;
    DetailedLoggingEnabled = other.DetailedLoggingEnabled;
    CancelEventManagementBlock = other.CancelEventManagementBlock;
    Priority = other.Priority;
    CZantroConnectMgr = other.CZantroConnectMgr;
    StatusWindow = other.StatusWindow;
    StatusWindow2 = other.StatusWindow2;
    SourceFile = other.SourceFile;
    JobIndex = other.JobIndex;
    TrackingId = other.TrackingId;
    BlockId = other.BlockId;
    UserName = other.UserName;
    ApiUrl = other.ApiUrl;
    ApiKey = other.ApiKey;
    ItemName = other.ItemName;
    KeepFile = other.KeepFile;
    CZantroTransferPolicy = other.CZantroTransferPolicy;
    XferParameters = other.XferParameters;
    TmpFile = other.TmpFile;
    LogLevel = other.LogLevel;
    ScratchDir = other.ScratchDir;
    URI = other.URI;
    DownloadUrl = other.DownloadUrl;
    StreamAccessUrl = other.StreamAccessUrl;
    TarvoAccessUrl = other.TarvoAccessUrl;
    TransferCode = other.TransferCode;
    EnvironmentName = other.EnvironmentName;
    ProxyHost = other.ProxyHost;
    FileSize = other.FileSize;
    ErrorLimit = other.ErrorLimit;
    FileReadBufferSize = other.FileReadBufferSize;
    InetReadBufferSize = other.InetReadBufferSize;
    BlockingTimeout = other.BlockingTimeout;
    CompressionFlag = other.CompressionFlag;
    DeleteOnFinish = other.DeleteOnFinish;
    PauseEventManagementBlock = other.PauseEventManagementBlock;
    ZantroConnectStatusFcn = other.ZantroConnectStatusFcn;
    BlockIndex = other.BlockIndex;
}

::CZantroConnect* CDownloadJob::CreateConnection(const std::string& fileName) {
    // The leading :: names the class, because the member CZantroConnect hides it inside this
    // class. The caller owns the result; BeginBlockFile puts it in the member that the destructor
    // deletes. Plain values such as ErrorLimit are copied once, so a job field changed later does
    // not reach a connection already made.
    auto* connection = new ::CZantroConnect(static_cast<::CLog*>(nullptr));
    connection->ModerateLoggingEnabled = ModerateLoggingEnabled;
    connection->DetailedLoggingEnabled = DetailedLoggingEnabled;
    connection->OutputFileName = fileName;
    connection->JobIndex = JobIndex;
    connection->SetLogLevel(LogLevel);
    connection->ZantroConnectStatusFcn = ZantroConnectStatusFcn;
    connection->ReportByteInterval = 2000000;
    connection->ScratchDir = WithoutTrailingSeparators(ScratchDir);
    connection->SetStreamAccessUrl(StreamAccessUrl);
    connection->SetTarvoAccessUrl(TarvoAccessUrl);
    connection->UserName = UserName;
    connection->EnvironmentName = EnvironmentName;
    connection->CompressionFlag = CompressionFlag;
    connection->FileReadBufferSize = FileReadBufferSize;
    connection->InetReadBufferSize = InetReadBufferSize;
    connection->BlockingTimeout = BlockingTimeout;
    // The connection gets the very event objects the job holds, so a cancel event that is set can
    // be seen by both.
    connection->CancelEventManagementBlock = CancelEventManagementBlock;
    connection->PauseEventManagementBlock = PauseEventManagementBlock;
    connection->StatusWindow = StatusWindow;
    connection->StatusWindow2 = StatusWindow2;
    connection->SetProxyHost(ProxyHost);
    connection->MessageCode = MSG_TRANSFER_UPDATE;
    connection->ApiUrl = ApiUrl;
    connection->ErrorLimit = ErrorLimit;
    connection->ApiKey = ApiKey;
    return connection;
}

// Only the code is taken from the error; the wording in the log comes from `reason`.
int CDownloadJob::WaitAndRetry(const std::string& reason, const RuftError& error) {
    return WaitAndRetry(reason, static_cast<uint32_t>(error.Code));
}

// Counts the retry, tells the dialog, logs, and only then pauses, so the cause is visible during
// the wait.
int CDownloadJob::WaitAndRetry(const std::string& reason, uint32_t code) {
    ++RetryCount;
    // The count was raised just before, so the first retry waits 5000 ms, the second 10000 ms, and
    // from the 36th on the wait stays at 180000 ms. The product is taken in 64 bits because 5000
    // times a count of 429497 or more would not fit an int before the cap applies.
    const int wait = static_cast<int>(std::min<int64_t>(int64_t(5000) * RetryCount, 180000));
    if (StatusWindow2) {
        // The dialog shows the retry with its cause until the job's next progress.
        if (code != 0)
            platform::SendMessage(StatusWindow2, MSGB_TRANSFER_ERROR, static_cast<WPARAM>(JobIndex),
                                  static_cast<LPARAM>(code));
        // Sent even when the code is 0, so the dialog learns the length of the pause also when
        // there is no cause to show.
        platform::SendMessage(StatusWindow2, MSGB_TRANSFER_ERROR_WT, static_cast<WPARAM>(JobIndex), wait);
    }
    LogTo(CJob::GetLogger(), kLogWarn,
          StringFormat("%s - Retry: <%s> Waiting <%d> ms for retry #%d (URL will be skipped for <%d> ms)",
                       "CDownloadJob::WaitAndRetry", reason.c_str(), wait, RetryCount, wait));
    // This method only reads RemainingErrorCount; keeping it is up to the fetching code. At 0 the
    // pause is skipped, after the messages and the log line have gone out.
    if (RemainingErrorCount != 0) {
        // The wait ends early when the transfer is cancelled meanwhile.
        platform::GetClock().SleepUnless(std::chrono::milliseconds(wait), [this] { return IsCancelled(); });
    }
    // The computed wait, not the time that passed: it is the same when the pause was skipped or
    // ended early.
    return wait;
}

// Serves as the stop condition of SleepUnless and of the verdict's Wait, so it may be called many
// times during one wait and should stay quick and change nothing. Without an event the answer
// rests on IsNotCancelled alone.
bool CDownloadJob::IsCancelled() {
    if (CancelEventManagementBlock &&
        SysEvent::CheckForEvent(CancelEventManagementBlock, "CDownloadJob::IsCancelled", CJob::GetLogger(),
                                false))
        return true;
    return !IsNotCancelled();
}

// A preset TmpFile is returned as it stands, before the ids are looked at. A generated name
// contains the calling thread's id, so another thread would get another name for the same block;
// later steps therefore use SourceFile, where BeginBlockFile keeps the result, and do not call
// this again.
std::string CDownloadJob::MakeTemporaryFileName() {
    if (!TmpFile.empty())
        return TmpFile;
    // One unfit id is enough to refuse. The empty name returned makes BeginBlockFile report the
    // block failed.
    if (!platform::IsSafeNameComponent(TrackingId) || !platform::IsSafeNameComponent(BlockId)) {
        LogTo(CJob::GetLogger(), kLogError,
              StringFormat("%s - refusing unsafe tracking id <%s> or block id <%s> as a file name",
                           "CDownloadJob::MakeTemporaryFileName", TrackingId.c_str(), BlockId.c_str()));
        return std::string();
    }
    // The ids hold the transfer code: they stand in the name as digests.
    return StringFormat("%s/dl-%s-%s-%u.tmp", WithoutTrailingSeparators(ScratchDir).c_str(),
                        DownloadPaths::NameToken(TrackingId).c_str(),
                        DownloadPaths::NameToken(BlockId).c_str(), platform::CurrentThreadId());
}

void CDownloadJob::SendCompleteBlock(int milliseconds) {
    if (!CZantroConnect)
        return;
    if (!IsNotCancelled()) {
        // A cancelled download reports no block complete, whatever arrived of it.
        LogTo(CZantroConnect->Logger, kLogInfo,
              StringFormat("%s - block <%s> not reported complete: the download was cancelled",
                           "CDownloadJob::CompleteBlock", BlockId.c_str()));
        return;
    }
    // The fallback is written to the member, so GetTransferCode gives the same value afterwards.
    if (TransferCode.empty())
        TransferCode = ApiKey;
    // The connection was made to write replies into the block's file; without clearing the name,
    // the answer to this report would go there too. The connection is changed for good, so a
    // further fetch into the file needs a new one from BeginBlockFile.
    CZantroConnect->SetOutputFileName(std::string());
    CZantroConnect->StatusWindow = 0;
    // The report's own reply is no progress of the block: its size must not replace the bytes of
    // the block that arrived (the dialog would fall back to 0%).
    CZantroConnect->StatusWindow2 = 0;
    const std::string query = StringFormat("transfercode=%s&block_id=%s&transfer_time_ms=%d",
                                           TransferCode.c_str(), BlockId.c_str(), milliseconds);
    CZantroConnect->APIPost("CDownloadJob::CompleteBlock", CZantroConnect->StreamCZantroAccessManager.get(),
                            "/Dovrel/API/Transfer/CompleteBlock", query);
}

// The name is made before anything is replaced, so a refusal leaves the earlier source file and
// connection as they were.
bool CDownloadJob::BeginBlockFile() {
    const std::string file = MakeTemporaryFileName();
    if (file.empty()) {
        ReportBlockFailed("no safe file name for the block");
        return false;
    }
    SetSourceFile(file);
    // The job owns one connection at a time. Pointers into the old one, such as its access
    // managers, must not be kept across this call.
    delete CZantroConnect;
    CZantroConnect = CreateConnection(file);
    return true;
}

void CDownloadJob::ReportBlockFailed(const std::string& reason) {
    DownloadBlockFailures::Record(CZantroConnectMgr, BlockId, reason);
}

// The failure is recorded before the file is touched, so it stands even if the removal does not
// succeed.
void CDownloadJob::FailBlock(::CLog* log, const std::string& reason) {
    // The block never arrived sound: it is neither reported complete nor put in place, and what
    // arrived of it (or an error reply) is removed.
    ReportBlockFailed(reason);
    // With an error_code, exists() returns false instead of throwing when the path cannot be
    // examined. SourceFile is still empty when no block file was ever begun.
    std::error_code ignored;
    if (!SourceFile.empty() && std::filesystem::exists(SourceFile, ignored))
        SysUtil::DeleteFile(log, "CDownloadJob::FailBlock", "Download failed", SourceFile, false);
}

// Unlike FailBlock, this keeps the file and only cuts it to zero length, so the next fetch starts
// without leftover bytes.
void CDownloadJob::EmptyBlockFile(::CLog* log) {
    static const char* const where = "CDownloadJob::EmptyBlockFile";
    std::error_code ignored;
    // symlink_status does not follow links, so a link is left alone, as are a directory and a
    // missing path.
    if (!std::filesystem::is_regular_file(std::filesystem::symlink_status(SourceFile, ignored)))
        return;
    // Truncate-existing cuts the file at the open itself and does not create one, so nothing has
    // to be written afterwards.
    FileHandle::Handle file = FileHandle::CreateFile(
        log, false, SourceFile, FileHandle::kGenericWrite, FileHandle::kShareRead | FileHandle::kShareWrite,
        nullptr, FileHandle::kTruncateExisting, FileHandle::kAttributeNormal, FileHandle::kInvalidHandle,
        where);
    if (file != FileHandle::kInvalidHandle)
        FileHandle::CloseHandle(file, log, where, false, SourceFile);
}

// An empty result means only that there is no damage to mend by fetching: it is also returned for
// a block whose output failed and for a cancelled wait. A Damaged verdict therefore needs a
// non-empty text, since FetchAgainAfter reads an empty one as no damage.
std::string CDownloadJob::UnpackAndReportComplete(const std::string& caller, int milliseconds) {
    // Shared, because Wait can return on a cancel while the unpacking still goes on; a holder on
    // that side can then use the verdict after this method has returned.
    auto verdict = std::make_shared<BlockVerdict>();
    // When this returns false there is no verdict to wait for, and control goes straight to the
    // completion report.
    if (DoPostProcessing(caller, verdict)) {
        const BlockVerdict::Outcome outcome = verdict->Wait([this] { return IsCancelled(); });
        if (outcome == BlockVerdict::Outcome::Damaged)
            return verdict->Damage();
        if (outcome == BlockVerdict::Outcome::Pending)
            return std::string(); // cancelled while the block was unpacked
        // This outcome is recorded here and not returned as damage, so it does not lead to another
        // fetch.
        if (outcome == BlockVerdict::Outcome::Failed) {
            // Not delivered whole: the server does not hear it complete.
            if (!IsCancelled())
                DownloadBlockFailures::RecordUnlessRecorded(CZantroConnectMgr, BlockId,
                                                            "its output ended without delivering it");
            return std::string();
        }
    }
    // A cancel that arrives after the verdict is still caught, because SendCompleteBlock asks the
    // manager again before it sends.
    SendCompleteBlock(milliseconds);
    return std::string();
}

// `damagedFetches` belongs to the caller: it starts at 0 for a block and must be kept across its
// fetches, or the limit is never reached. False covers a sound block, a cancelled transfer and a
// block given up, so the caller ends its loop in each case.
bool CDownloadJob::FetchAgainAfter(::CLog* log, const char* where, const std::string& damage,
                                   int& damagedFetches) {
    if (damage.empty())
        return false;
    // The server's copy may be sound and only the way damaged it: a few more fetches, then the
    // block fails, with nothing of it put in place or reported complete.
    LogTo(log, kLogWarn,
          StringFormat("%s - block <%s> arrived damaged: %s", where, BlockId.c_str(), damage.c_str()));
    // Raised before the comparison: with kDamagedFetches at 3, the first and second damaged
    // arrivals give 1 and 2 and allow another fetch, and the third gives 3 and fails the block.
    if (++damagedFetches >= kDamagedFetches) {
        FailBlock(log,
                  StringFormat("the block arrived damaged %d times: %s", damagedFetches, damage.c_str()));
        return false;
    }
    // A cancel ends the fetching without recording the damage as the block's failure.
    return !IsCancelled();
}

// The detail that the RUFT jobs append to their "called for" line.
std::string CDownloadJob::CallDetail() {
    std::string text = "\n";
    if (DetailedLoggingEnabled) {
        text += Dump("    ");
        text += "StreamCZantroAccessManager\n";
        // The detail may be asked for before a connection exists, so both pointers are tested; the
        // heading is printed either way.
        if (CZantroConnect && CZantroConnect->StreamCZantroAccessManager)
            text += CZantroConnect->StreamCZantroAccessManager->Dump("    ");
        text += "TarvoCZantroAccessManager\n";
        if (CZantroConnect && CZantroConnect->TarvoCZantroAccessManager)
            text += CZantroConnect->TarvoCZantroAccessManager->Dump("    ");
        text += "***\n";
    } else {
        text += DumpField("", "SourceFile") + FieldText(SourceFile);
        // The job's URI is what appears under the OutputDir label.
        text += DumpField("", "OutputDir") + FieldText(URI);
        text += DumpField("", "ItemName") + FieldText(ItemName);
    }
    return text;
}
