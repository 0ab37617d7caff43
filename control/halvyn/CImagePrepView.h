// The send-preparation screen: starts the transfer agent on the saved tracking file with
// "-transfer FILE -xhwnd WINDOW" and follows the preparation that the agent reports to the
// control's window, until it reports "PellumPrepared".
#pragma once

#include "control/halvyn/CAgentLaunchView.h"

class CImagePrepView : public CAgentLaunchView {
public:
    std::string GetName() override { return "ImagePrepView"; }
    void Draw(platform::DeviceContext& dc) override;
    // Starts the launch on a worker thread (no child controls).
    void CreateControls() override;

    std::string trackingFile;

    // The launch, on the worker thread.
    static void LaunchBackgroundTransfer(const std::shared_ptr<LaunchShared>& state, platform::HWND window,
                                         CLog* logger, const std::string& trackingFile, std::stop_token stop);
};
