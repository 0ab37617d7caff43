#include "control/halvyn/CAgentLaunchView.h"

#include "DovrelBase/cpp/AgentExitAdvice.h"
#include "control/halvyn/AgentExitStatus.h"

#include "DovrelBase/cpp/BaseSettings.h"
#include "DovrelBase/cpp/Log.h"
#include "DovrelBase/cpp/StringFormat.h"

#include "platform/com/ComTypes.h"
#include "platform/core/Win32Error.h"
#include "platform/process/Process.h"
#include "platform/ui/MessageBox.h"

#include <algorithm>

CAgentLaunchView::CAgentLaunchView() : state(std::make_shared<LaunchShared>()) {
    shared = state;
}

LaunchTexts CAgentLaunchView::Snapshot() const {
    std::lock_guard guard(state->mutex);
    return static_cast<const LaunchTexts&>(*state);
}

void CAgentLaunchView::DrawLaunchScreen(platform::DeviceContext& dc, bool withBar, bool withNote) {
    platform::RECT client;
    if (!BeginDraw(dc, client))
        return;
    const Layout layout = GetLayout(client);
    const LaunchTexts now = Snapshot();
    if (now.state == 0)
        return;
    if (withBar && now.state == 1) {
        DrawProgressBar(dc, {layout.cx - layout.hw, layout.cy - 5, layout.cx + layout.hw, layout.cy + 5},
                        layout.cx - layout.hw + static_cast<int>(2 * layout.hw * now.progress));
    }
    // The detail and the note break into lines where the window is narrow, the note below the
    // detail's last line.
    const int detailBottom = DrawShadowText(dc, layout.detailLine(), now.detail, client.bottom);
    // A failed agent's screen has the next step there.
    if ((withNote && now.state == 1) || now.state == kStateFailed) {
        const int top = std::max(layout.cy + 35, detailBottom + 5);
        DrawShadowText(dc, {layout.cx - layout.hw, top, layout.cx + layout.hw, top + 15}, now.note,
                       client.bottom);
    }
    dc.SelectFont(largeFont);
    DrawShadowText(dc, layout.statusLine(), now.status);
}

std::string CAgentLaunchView::GetErrorCode() const {
    std::lock_guard guard(state->mutex);
    return state->errorCode;
}

std::string CAgentLaunchView::GetErrorLocation() const {
    std::lock_guard guard(state->mutex);
    return state->errorLocation;
}

void CAgentLaunchView::PellumUpdate(platform::WPARAM wParam, platform::LPARAM lParam) {
    std::unique_lock lock(state->mutex);
    if (state->state == kStateFailed || state->state == kStateCompleted) {
        // A report that was under way when the agent's end was seen changes nothing.
        return;
    }
    if (wParam == 0) {
        state->status = "Preparing...";
    } else if (wParam == 2 || state->state == 2) {
        state->state = 2;
        state->status = "Preparation Complete!";
        state->detail = "Transfer will complete in the background";
        state->progress = 1.0f;
        lock.unlock();
        // The control may replace this screen while it handles the report.
        ReportResult(state, ControlWindow(), "PellumPrepared");
        return;
    } else if (wParam == 1) {
        state->progress = static_cast<float>(lParam / 100.0);
        state->status = "Preparing...";
        const int percent = static_cast<int>(state->progress * 100);
        state->detail = StringFormat("%d%% Percent Complete", percent);
        if (percent >= 100)
            state->state = 2;
    } else {
        lock.unlock();
        OnUnsupportedUpdate(wParam, lParam);
    }
    if (lock.owns_lock())
        lock.unlock();
    RequestRedraw();
}

void CAgentLaunchView::SetTexts(const std::shared_ptr<LaunchShared>& shared, const std::string& status,
                                const std::string& detail, const std::string& note) {
    std::lock_guard guard(shared->mutex);
    shared->status = status;
    shared->detail = detail;
    shared->note = note;
}

std::string CAgentLaunchView::WorkingFolder(CLog* logger) {
    std::string folder = BaseSettings(logger).GetTempDir();
    if (folder.empty() || folder.back() != '/')
        folder += '/';
    return folder;
}

std::unique_ptr<platform::Process> CAgentLaunchView::StartAgent(const std::vector<std::string>& arguments,
                                                                const std::string& folder, uint32_t& error) {
    error = 0;
    if (arguments.empty() || arguments[0].empty()) {
        error = platform::kErrorFileNotFound;
        return nullptr;
    }
    platform::ProcessOptions options;
    options.arguments = arguments;
    options.workingFolder = folder;
    platform::SetLastError(0);
    std::unique_ptr<platform::Process> process = platform::Process::Start(options);
    if (!process) {
        error = platform::GetLastError();
        if (error == 0)
            error = platform::kErrorFileNotFound;
    }
    // The agent runs on its own; left alone, the process stand-in reaps it when it ends.
    return process;
}

namespace {

// While a worker only waits for the agent, it is no work that a host waits for to settle: the
// agent may run for hours after its preparation.
class IdleWait {
public:
    IdleWait() { platform::com::EndBackgroundWork(); }
    ~IdleWait() { platform::com::BeginBackgroundWork(); }
    IdleWait(const IdleWait&) = delete;
    IdleWait& operator=(const IdleWait&) = delete;
};

} // namespace

void CAgentLaunchView::WatchAgent(const std::shared_ptr<LaunchShared>& shared, platform::HWND window,
                                  CLog* logger, platform::Process& agent, std::stop_token stop,
                                  const EndTexts& texts) {
    {
        // The stop (the control going away) is looked at between short waits on the agent's end.
        IdleWait idle;
        while (!agent.Wait(200)) {
            if (stop.stop_requested())
                return;
        }
    }
    const int status = agent.ExitCode().value_or(-1);
    const std::string reason = AgentExitReason(status);
    LogTo(logger, status == 0 ? kLogInfo : kLogError,
          StringFormat("%s - the transfer agent (process %d) ended with exit status <%d>: %s",
                       "CAgentLaunchView::WatchAgent", agent.Id(), status, reason.c_str()));
    std::unique_lock lock(shared->mutex);
    if (shared->state != 1)
        return; // its last report came first: the screen has moved on
    if (status == 0) {
        if (texts.completedStatus.empty())
            return; // a success is the agent's reports to show
        shared->state = kStateCompleted;
        shared->status = texts.completedStatus;
        shared->detail = texts.completedDetail;
        shared->note.clear();
        lock.unlock();
        RequestRedraw(window);
        return;
    }
    shared->state = kStateFailed;
    shared->status = texts.failedStatus;
    shared->detail = StringFormat("Exit status %d: %s", status, reason.c_str());
    // The next step, as the agent's own boxes give it for a run this page started.
    const std::string advice = AgentExitAdvice(status, AgentStart::WebPage);
    shared->note = advice.empty() ? std::string() : "What to do next: " + advice + ".";
    shared->errorCode = std::to_string(status);
    shared->errorLocation =
        StringFormat("%s: %s (exit status %d)", texts.task.c_str(), reason.c_str(), status);
    lock.unlock();
    RequestRedraw(window);
    ReportResult(shared, window, "AgentFailed");
}

std::string CAgentLaunchView::LaunchErrorText(uint32_t error) {
    return StringFormat(
        "Failed to start background application!\n\nError Code: %u\n\n\nPlease contact Perovex "
        "Support via %s",
        error, kSupportAddress);
}

void CAgentLaunchView::ShowLaunchFailure(const std::shared_ptr<LaunchShared>& shared, platform::HWND window,
                                         const std::string& message) {
    platform::MessageBox(window, message, "Launch Error!", platform::MB_OK | platform::MB_ICONERROR);
    SetTexts(shared, "Error launch background process!",
             StringFormat("Please contact Perovex Support via %s", kSupportAddress));
    RequestRedraw(window);
}
