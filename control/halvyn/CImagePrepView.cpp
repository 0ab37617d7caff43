#include "CImagePrepView.h"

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
    platform::RECT client;
    if (!BeginDraw(dc, client))
        return;
    const Layout layout = GetLayout(client);
    const LaunchTexts now = Snapshot();
    if (now.state == 0)
        return;
    if (now.state == 1) {
        DrawProgressBar(dc, {layout.cx - layout.hw, layout.cy - 5, layout.cx + layout.hw, layout.cy + 5},
                        layout.cx - layout.hw + static_cast<int>(2 * layout.hw * now.progress));
    }
    DrawShadowText(dc, layout.detailLine(), now.detail);
    dc.SelectFont(largeFont);
    DrawShadowText(dc, layout.statusLine(), now.status);
}
