// What the download dialog hands its download thread.
#pragma once

#include "DovrelBase/cpp/SysEvent.h"
#include "DovrelBase/cpp/WindowMessages.h"

#include <cstdint>
#include <memory>
#include <string>

class RunOutcome;

struct VrkDownloadStruct {
    VrkDownloadStruct() = default;
    ~VrkDownloadStruct() { Release(); }
    VrkDownloadStruct(const VrkDownloadStruct&) = delete;
    VrkDownloadStruct& operator=(const VrkDownloadStruct&) = delete;

    void Release();
    std::string Dump(const std::string& indent) const;

    std::string APIFileLocation; // not used for downloads
    HWND StatusWindow = 0;
    std::unique_ptr<EventManagementBlock> CancelEventManagementBlock;
    std::unique_ptr<EventManagementBlock> PauseEventManagementBlock;
    std::string RemoteHost;
    int32_t RemotePort = 0;
    std::string TransferCode; // the transfer code, a blank and the user name
    int32_t InEXE = 0;
    // How the run ends, for the exit status: the dialog's, told by the thread too. Not owned.
    RunOutcome* Outcome = nullptr;
};
