#include <cinttypes>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "DovrelBase/cpp/DumpLayout.h"
#include "DovrelBase/cpp/Log.h"
#include "DovrelBase/cpp/StopWatch.h"
#include "DovrelBase/cpp/StringFormat.h"
#include "DovrelBase/cpp/SysUtil.h"
#include "DovrelBase/cpp/WindowMessages.h"
#include "platform/core/Clock.h"
#include "platform/core/Win32Error.h"
#include "transfer/download/CServerDownloadJob.h"

std::string CServerDownloadJob::Dump(const std::string& indent) {
    return DumpHeader(indent, "CServerDownloadJob:", this) + CDownloadJob::Dump(indent + "    ");
}

void CServerDownloadJob::Execute() {
    static const char* const where = "CServerDownloadJob::Execute";
    if (!IsNotCancelled()) {
        LogTo(CJob::GetLogger(), kLogInfo,
              StringFormat("%s - called for <%s><0x%08" PRIxPTR ">.  CANCELLED before START", where,
                           GetJobType().c_str(), reinterpret_cast<uintptr_t>(this)));
        return;
    }
    const int64_t start = platform::GetClock().MonotonicMs();
    if (!BeginBlockFile())
        return;
    ::CLog* log = CZantroConnect->Logger;
    LogTo(log, kLogInfo,
          StringFormat("%s - called for <%s><0x%08" PRIxPTR ">", where, GetJobType().c_str(),
                       reinterpret_cast<uintptr_t>(this)));

    bool fetched = false;
    if (!DownloadUrl.empty()) {
        if (!CZantroConnect->GetURL(CZantroConnect->StreamCZantroAccessManager.get(), DownloadUrl, false)) {
            LogTo(log, kLogError,
                  StringFormat(
                      "%s - Connection error while getting URI -> <%d> - <%d> <%s> via URL <%s> // MURI = %s",
                      where, static_cast<int>(CZantroConnect->LastError),
                      static_cast<int>(platform::GetLastError()), DownloadUrl.c_str(), ApiUrl.c_str(),
                      URI.c_str()));
        } else {
            fetched = true;
        }
    } else {
        const std::string reply = CZantroConnect->SubmitHttpRequest(
            where, CZantroConnect->StreamCZantroAccessManager.get(), "GET", URI, std::string());
        LogTo(log, kLogInfo,
              StringFormat("%s - SubmitHttpRequest returned <%03d><%s> in response to <%s>", where,
                           CZantroConnect->HttpResult, reply.c_str(), URI.c_str()));
        if (CZantroConnect->HttpResult != 200)
            LogTo(log, kLogWarn,
                  StringFormat("%s - Non-200 HTTP Code -> <%d> [Return Data: %s]", where,
                               CZantroConnect->HttpResult, reply.c_str()));
        fetched = true;
    }

    if (fetched && CZantroConnect->HttpResult != 200) {
        LogTo(log, kLogError,
              StringFormat("%s - Non-200 HTTP Code -> <%d>", where, CZantroConnect->HttpResult));
        fetched = false;
    }

    if (fetched) {
        const std::string count = CZantroConnect->GetResponseHeader("ZTK-FileCount");
        LogTo(log, kLogInfo,
              StringFormat("%s - Post Processing on %s Files from <%s>", where, count.c_str(), URI.c_str()));
        if (!count.empty())
            LoggedSendMessage(log, where, StatusWindow2, MSGB_FILE_COUNT, kFileCountOfFetchedBlock,
                              std::atol(count.c_str()));
        const int ms = static_cast<int>(platform::GetClock().MonotonicMs() - start);
        LogTo(log, kLogInfo, StringFormat("%s - Download of <%s> took <%d> ms", where, URI.c_str(), ms));
        SendCompleteBlock(ms);
        DoPostProcessing(where);
    } else {
        // The block never arrived: it is neither reported complete nor post-processed, and what an
        // error reply left in its file is removed.
        ReportBlockFailed(StringFormat("download failed with HTTP result %d", CZantroConnect->HttpResult));
        std::error_code ignored;
        if (std::filesystem::exists(SourceFile, ignored))
            SysUtil::DeleteFile(log, where, "Download failed", SourceFile, false);
    }
    LogTo(log, kLogInfo, StringFormat("%s - Finished <%s>", where, URI.c_str()));
    LogTimerMilliseconds(where, SourceFile, static_cast<uint32_t>(platform::GetClock().MonotonicMs() - start),
                         1);
}
