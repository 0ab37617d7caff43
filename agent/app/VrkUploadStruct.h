// What the upload dialog hands its upload thread.
#pragma once

#include "DovrelBase/cpp/SysEvent.h"
#include "DovrelBase/cpp/WindowMessages.h"
#include "transfer/manager/UploadStudyMap.h"

#include <cstdint>
#include <memory>
#include <string>

class RunOutcome;

struct VrkUploadStruct {
    VrkUploadStruct() = default;
    ~VrkUploadStruct() { Release(); }
    VrkUploadStruct(const VrkUploadStruct&) = delete;
    VrkUploadStruct& operator=(const VrkUploadStruct&) = delete;

    // Closes the events and clears every field.
    void Release();
    // The record for the log: header line, then one line per field.
    std::string Dump(const std::string& indent) const;

    std::string APIFileLocation; // the tracking file; empty when none
    HWND StatusWindow = 0;
    std::unique_ptr<EventManagementBlock> CancelEventManagementBlock;
    std::unique_ptr<EventManagementBlock> PauseEventManagementBlock;
    std::string TransferCode; // empty when none
    // " (server HOST, port PORT)" once the thread has read the tracking file: what a failed set-up
    // names.
    std::string Server;
    int32_t InEXE = 0;
    // How the run ends, for the exit status: the dialog's, told by the thread too. Not owned.
    RunOutcome* Outcome = nullptr;
    // The studies of the queued blocks: noted by the upload, read by the dialog.
    std::shared_ptr<UploadStudyMap> BlockStudies = std::make_shared<UploadStudyMap>();
    // The tracking file is the finder's own: once the upload is complete no one needs it, and it
    // goes.
    bool DeleteTrackingFileWhenSent = false;
};
