// The job that fetches one block of a server transfer over HTTPS, and what it tells the download
// window besides the transfer messages that every download job sends.
#pragma once

#include "DovrelBase/cpp/WindowMessages.h"
#include "transfer/download/CDownloadJob.h"

// wParam of MSGB_FILE_COUNT when it carries the server's count of a fetched block ("ZTK-FileCount").
// The storage client announces the files it is about to store with wParam 0; the two are kept
// apart so that the window counts each image once.
inline constexpr WPARAM kFileCountOfFetchedBlock = 1;

// Fetches one block over HTTPS: GET of "/dl/<code>/<n>" or of the block's own URL.
class CServerDownloadJob : public CDownloadJob {
public:
    void Execute() override;
    std::string GetJobType() override { return "ServerDownloadJob"; }
    std::string GetLogCategory() override { return "ZantroConnectMgr"; }
    std::string Dump(const std::string& indent) override;
};
