/*
 * Launches the transfer agent for a download and keeps the screen's texts in step with it.
 * CreateControls copies the session fields and hands them to a worker thread, where
 * LaunchBackgroundDownload checks them, starts the agent and passes the running process to
 * WatchAgent. The worker reaches the screen only through the shared launch state and redraw
 * requests to the window, so it never touches the view object. A stop request is looked at before
 * the agent starts and before a failure is shown.
 */
#include "control/halvyn/CImageDLPrepView.h"

#include "control/halvyn/SessionText.h"
#include "control/halvyn/SkinConfig.h"

#include "DovrelBase/cpp/BaseSettings.h"
#include "DovrelBase/cpp/Log.h"
#include "DovrelBase/cpp/StringFormat.h"

#include "platform/process/Process.h"

namespace {

// Why the page's download fields cannot go onto the agent's command line; empty when they can.
std::string DownloadFieldsFault(const std::string& host, const std::string& port, const std::string& code,
                                const std::string& user) {
    // The first fault found is the one returned, so a page with several bad fields reports them
    // one at a time. The phrases start in lower case and have no full stop because the caller sets
    // them into a sentence: "-x" as user gives "The download cannot start: the user name begins
    // with '-'."
    if (!IsPlainArgument(host))
        return "the server name is empty or holds blanks or control characters";
    if (!IsPortNumber(port))
        return "the server port is not a number from 1 to 65535";
    if (!IsPlainArgument(code))
        return "the transfer code is empty or holds blanks or control characters";
    // The user name is the last field: it may be empty or hold blanks, each one argument; the
    // agent reads a word that begins with '-' as an option.
    for (const char c : user) {
        // Without the cast, a byte above 0x7F could be negative where char is signed and would
        // count as a control character. As unsigned, 0xC3 is 195 and passes, so names with
        // accented letters are accepted.
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F)
            return "the user name holds control characters";
    }
    // Only the first character matters here: "smith-jones" passes and "-smith" is refused.
    if (!user.empty() && user.front() == '-')
        return "the user name begins with '-'";
    return "";
}

} // namespace

void CImageDLPrepView::CreateControls() {
    {
        // The state is set before the worker exists, so the worker's own changes come later and
        // cannot be overwritten by this one.
        std::lock_guard guard(state->mutex);
        state->state = 1;
    }
    const std::string host = skin ? skin->GetSetting(kSkinRemoteHost) : "";
    const std::string port = skin ? skin->GetSetting(kSkinRemotePort) : "";
    // Everything the worker needs is captured by value, with no pointer to the view. The logger is
    // captured as a bare pointer, so it has to outlive the worker.
    StartWorker("ImageDLPrepView launch", [shared = state, window = ControlWindow(), log = logger, host, port,
                                           code = transferCode, user = userName](std::stop_token stop) {
        LaunchBackgroundDownload(shared, window, log, host, port, code, user, stop);
    });
}

void CImageDLPrepView::LaunchBackgroundDownload(const std::shared_ptr<LaunchShared>& shared,
                                                platform::HWND window, CLog* logger, const std::string& host,
                                                const std::string& port, const std::string& transferCode,
                                                const std::string& userName, std::stop_token stop) {
    SetTexts(shared, "Launching background transfer...", "");
    RequestRedraw(window);
    const std::string fault = DownloadFieldsFault(host, port, transferCode, userName);
    if (!fault.empty()) {
        LogTo(logger, kLogError,
              StringFormat("CImageDLPrepView::LaunchBackgroundDownload - Not starting the "
                           "download: %s",
                           fault.c_str()));
        // A fault is logged even when a stop was requested, but the screen is then left alone.
        if (!stop.stop_requested())
            ShowLaunchFailure(shared, window, "The download cannot start: " + fault + ".");
        return;
    }
    const std::string exe = BaseSettings(logger).GetPellumLaunchExe();
    // This is the last point at which a stop request prevents the agent from being started; after
    // it, the stop token goes to WatchAgent.
    if (stop.stop_requested())
        return;
    // The command line carries the transfer code: it is not logged.
    uint32_t error = 0;
    // Each field is one argument; an empty user name is left out (the agent downloads without it).
    std::vector<std::string> arguments = {exe, "-download", host, std::to_string(LeadingDigits(port)),
                                          transferCode};
    if (!userName.empty())
        arguments.push_back(userName);
    // The process object is owned by this function and lent to WatchAgent by reference, so it must
    // stay in scope until that call returns.
    const std::unique_ptr<platform::Process> agent = StartAgent(arguments, WorkingFolder(logger), error);
    if (!agent) {
        if (!stop.stop_requested())
            ShowLaunchFailure(shared, window, LaunchErrorText(error));
        return;
    }
    SetTexts(shared, "Downloading...", "Images are being downloaded in the background!",
             "You do not need to wait on this page for the download to complete");
    RequestRedraw(window);
    WatchAgent(shared, window, logger, *agent, stop,
               {"Download", "Download Failed To Finish", "Download Complete!",
                "The images have been downloaded and stored"});
}

void CImageDLPrepView::OnUnsupportedUpdate(platform::WPARAM wParam, platform::LPARAM lParam) {
    // An update that arrives here is only logged and changes no launch state. The logged name is
    // PellumUpdate, so search the log for that and not for this method.
    LogTo(logger, kLogWarn,
          StringFormat("%s - WPARAM <%d> LPARAM <%d> not supported", "CImageDLPrepView::PellumUpdate",
                       static_cast<int>(wParam), static_cast<int>(lParam)));
}

void CImageDLPrepView::Draw(platform::DeviceContext& dc) {
    DrawLaunchScreen(dc, false, true);
}
