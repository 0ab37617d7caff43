/*
 * Compresses one upload block on the connection of the transfer job that will send it, then passes
 * that job to the manager's transfer queue. Execute takes a place among the ready blocks,
 * compresses, looks again for a cancel and only then hands over. The successor needs its settings
 * before Execute runs, because its connection copies them when it is made. Until the hand-over
 * this job owns the successor and deletes it when it goes unsent.
 */
#include "transfer/manager/CCompressionJob.h"

#include <cinttypes>
#include <exception>

#include "DovrelBase/cpp/DumpLayout.h"
#include "DovrelBase/cpp/ErrorCodeException.h"
#include "DovrelBase/cpp/Log.h"
#include "DovrelBase/cpp/StringFormat.h"
#include "transfer/jobs/CMThreadedJobQ.h"
#include "transfer/jobs/JobText.h"
#include "transfer/manager/CTransferJob.h"
#include "transfer/manager/CZantroConnectMgr.h"

// A null manager is accepted: the logging flags keep their inherited values, TakeReadyPlace lets
// the job through at once and Execute finds no queue to hand over to.
CCompressionJob::CCompressionJob(::CZantroConnectMgr* manager) : CUploadJob(), m_manager(manager) {
    CZantroConnectMgr = manager;
    if (manager) {
        ModerateLoggingEnabled = manager->ModerateLoggingEnabled;
        DetailedLoggingEnabled = manager->DetailedLoggingEnabled;
    }
}

CCompressionJob::~CCompressionJob() {
    delete CTransferJob;
    CTransferJob = nullptr;
}

std::string CCompressionJob::Dump(const std::string& indent) {
    std::string text = DumpHeader(indent, "CCompressionJob:", this);
    text += CUploadJob::Dump(indent + "    ");
    text += DumpField(indent, "JobIndex") + FieldInt(JobIndex);
    text += DumpField(indent, "SourceFile") + FieldText(SourceFile);
    text += DumpField(indent, "CTransferJob") + FieldHex(reinterpret_cast<uintptr_t>(CTransferJob));
    return text;
}

void CCompressionJob::Execute() {
    static const char* const where = "CCompressionJob::Execute";
    if (!IsNotCancelled()) {
        LogTo(CJob::GetLogger(), kLogInfo,
              StringFormat("%s - called for <%s><%s>.  CANCELLED before START\n", where, GetJobType().c_str(),
                           AddressText(this).c_str()));
        return;
    }
    ::CLog* log = CJob::GetLogger();
    try {
        ::CZantroConnect* connection = CTransferJob ? CTransferJob->GetConnection() : nullptr;
        // The connection's logger takes over here, so that compressing and sending one block are
        // written to the same logger.
        if (connection)
            log = connection->Logger;
        // The place is taken before compressing, so a job that has to wait has not yet compressed
        // its file.
        if (CTransferJob && !TakeReadyPlace(log))
            return;
        LogTo(log, kLogInfo,
              StringFormat("%s - job transfer index <%d> for <%s>", where, JobIndex, SourceFile.c_str()));
        if (connection)
            connection->CompressFile(SourceFile);

        // A cancel may have come during compression. The line is logged before the delete because
        // the logger may be that of the connection, which goes with the successor.
        if (!IsNotCancelled()) {
            LogTo(log, kLogInfo,
                  StringFormat("%s - called for <%s><%s>.  CANCELLED after COMPRESSION but before TRANSFER\n",
                               where, GetJobType().c_str(), AddressText(this).c_str()));
            delete CTransferJob;
            CTransferJob = nullptr;
            return;
        }
        if (!CTransferJob)
            return;

        CMThreadedJobQ* queue = CZantroConnectMgr ? CZantroConnectMgr->TransferCMThreadedJobQ : nullptr;
        // This is no exception: the job ends normally, still holding the successor, which the
        // destructor then deletes.
        if (!queue || !queue->ObserverActive) {
            LogTo(
                log, kLogInfo,
                StringFormat(
                    "%s - Daisy chain from <%s><%s> to <%s><%s> failed.  ThreadQueue is %s for\n%s\n  to\n%s",
                    where, GetJobType().c_str(), AddressText(this).c_str(),
                    CTransferJob->GetJobType().c_str(), AddressText(CTransferJob).c_str(),
                    queue ? "not active" : "NULL", Dump("").c_str(), CTransferJob->Dump("").c_str()));
            return;
        }
        ::CTransferJob* successor = CTransferJob;
        // Both jobs are described while the successor is still held here; once queued, another
        // thread may run it.
        std::string line = StringFormat("%s - Daisy chain from <%s><%s> to <%s><%s>", where,
                                        GetJobType().c_str(), AddressText(this).c_str(),
                                        successor->GetJobType().c_str(), AddressText(successor).c_str());
        if (DetailedLoggingEnabled)
            line += StringFormat(" for\n%s\n\n%s", Dump("").c_str(), successor->Dump("").c_str());
        LogTo(log, kLogInfo, line);
        // Cleared before the queue gets the pointer, so that the destructor cannot delete a job
        // the queue owns.
        CTransferJob = nullptr;
        queue->AddJobAndLog(successor, where);
        queue->resume();
        LogPassStatistics(StringFormat("%s::AddTransferJob", where));
    } catch (const std::exception& e) {
        LogTo(log, kLogInfo, StringFormat("%s - exception <%s>", where, e.what()));
        throw;
    } catch (const ErrorCodeException& e) {
        LogTo(log, kLogInfo, StringFormat("%s - exception <%d>", where, static_cast<int>(e.Code())));
        throw;
    } catch (...) {
        LogTo(log, kLogInfo, StringFormat("%s - exception: (...)", where));
        throw;
    }
}

// Waits until the block may be compressed: fewer blocks than the bound are compressed or being
// compressed and not taken by a sender yet. False, with the successor dropped, when the run stops
// first.
bool CCompressionJob::TakeReadyPlace(::CLog* log) {
    static const char* const where = "CCompressionJob::Execute";
    if (!m_manager)
        return true;
    ::CZantroConnectMgr* manager = m_manager;
    // The wait gives up once this job is cancelled or the manager stops running. The place is kept
    // in the successor, so it stays taken through compression and queueing.
    CTransferJob->ReadyPlace =
        manager->ReadyBlocks.Take([this, manager] { return !IsNotCancelled() || !manager->IsRunning; });
    if (CTransferJob->ReadyPlace)
        return true;
    LogTo(log, kLogInfo,
          StringFormat("%s - called for <%s><%s>.  STOPPED while waiting for a sender to take a block\n",
                       where, GetJobType().c_str(), AddressText(this).c_str()));
    delete CTransferJob;
    CTransferJob = nullptr;
    return false;
}
