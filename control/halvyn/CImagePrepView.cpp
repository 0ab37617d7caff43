/*
 * Starts the transfer agent on a tracking file from a worker thread and follows it until it is
 * done or the control stops the worker. The agent is given the control's window handle, so it can
 * report to that window while WatchAgent follows the process itself. Texts travel through the
 * shared launch state, each change followed by a redraw request.
 */
#include "control/halvyn/CImagePrepView.h"

#include "DovrelBase/cpp/BaseSettings.h"
#include "DovrelBase/cpp/Log.h"
#include "DovrelBase/cpp/StringFormat.h"

#include "platform/process/Process.h"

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
    // This string exists for the log only. The agent gets its arguments as a list below, so a file
    // path with blanks looks like several words in the log but is still one list element.
    const std::string command = StringFormat("%s -transfer %s -xhwnd %d", exe.c_str(), trackingFile.c_str(),
                                             static_cast<int>(window));
    const std::string folder = WorkingFolder(logger);
    // Logged before the stop check, so this entry alone does not prove that the agent was started.
    LogTo(logger, kLogInfo, StringFormat("Launch String = <%s>", command.c_str()));
    if (stop.stop_requested())
        return;
    uint32_t error = 0;
    const std::unique_ptr<platform::Process> agent =
        StartAgent({exe, "-transfer", trackingFile, "-xhwnd", std::to_string(window)}, folder, error);
    if (agent) {
        SetTexts(shared, "Waiting...", "");
        RequestRedraw(window);
        WatchAgent(shared, window, logger, *agent, stop, {"Upload", "Upload Failed To Finish", "", ""});
        return;
    }
    LogTo(
        logger, kLogError,
        StringFormat("Failed to start background application - Error Code: %u - Launch String: %s in dir %s",
                     error, command.c_str(), folder.c_str()));
    // The error is logged in either case, but a view that is being stopped gets no failure text.
    if (!stop.stop_requested())
        ShowLaunchFailure(shared, window, LaunchErrorText(error));
}

void CImagePrepView::Draw(platform::DeviceContext& dc) {
    DrawLaunchScreen(dc, true, false);
}
