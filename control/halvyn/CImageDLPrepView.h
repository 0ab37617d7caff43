// The download screen: starts the transfer agent with "-download HOST PORT CODE USER" from the
// page's session data and tells the user that the download runs in the background.
#pragma once

#include "control/halvyn/CAgentLaunchView.h"

class CImageDLPrepView : public CAgentLaunchView {
public:
    std::string GetName() override { return "ImageDLPrepView"; }
    void Draw(platform::DeviceContext& dc) override;
    void CreateControls() override;

    std::string transferCode;
    std::string userName;

    // The launch, on the worker thread.
    static void LaunchBackgroundDownload(const std::shared_ptr<LaunchShared>& state, platform::HWND window,
                                         CLog* logger, const std::string& host, const std::string& port,
                                         const std::string& transferCode, const std::string& userName,
                                         std::stop_token stop);

protected:
    void OnUnsupportedUpdate(platform::WPARAM wParam, platform::LPARAM lParam) override;
};
