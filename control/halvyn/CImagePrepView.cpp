#include "control/halvyn/CImagePrepView.h"

#include "DovrelBase/cpp/BaseSettings.h"
#include "DovrelBase/cpp/Log.h"
#include "DovrelBase/cpp/StringFormat.h"

void CImagePrepView::CreateControls() {
    {
        std::lock_guard guard(state->mutex);
        state->state = 1;
    }
    StartWorker("ImagePrepView launch",
                [shared = state, window = ControlWindow(), log = logger, file = trackingFile](
                    std::stop_token stop) { LaunchBackgroundTransfer(shared, window, log, file, stop); });
}

void CImagePrepView::LaunchBackgroundTransfer(const std::shared_ptr<LaunchShared>& shared,
                                              platform::HWND window, CLog* logger,
                                              const std::string& trackingFile, std::stop_token stop) {
    SetTexts(shared, "Launching background transfer...", "");
    RequestRedraw(window);
    const std::string exe = BaseSettings(logger).GetPellumLaunchExe();
    const std::string command = StringFormat("%s -transfer %s -xhwnd %d", exe.c_str(), trackingFile.c_str(),
                                             static_cast<int>(window));
    const std::string folder = WorkingFolder(logger);
    LogTo(logger, kLogInfo, StringFormat("Launch String = <%s>", command.c_str()));
    if (stop.stop_requested())
        return;
    const uint32_t error =
        StartAgent({exe, "-transfer", trackingFile, "-xhwnd", std::to_string(window)}, folder);
    if (error == 0) {
        SetTexts(shared, "Waiting...", "");
        RequestRedraw(window);
        return;
    }
    LogTo(
        logger, kLogError,
        StringFormat("Failed to start background application - Error Code: %u - Launch String: %s in dir %s",
                     error, command.c_str(), folder.c_str()));
    if (!stop.stop_requested())
        ShowLaunchFailure(shared, window, LaunchErrorText(error));
}

void CImagePrepView::Draw(platform::DeviceContext& dc) {
    DrawLaunchScreen(dc, true, false);
}
