// What the send-preparation and download screens share: a worker that starts the transfer agent
// (with an argument vector, in the temporary folder, not waited for), the texts and the progress
// that the worker and the agent's messages change, and the agent's progress protocol:
//
//   (0, x)        "Preparing..."
//   (1, percent)  the percentage; 100 or more finishes with the next report
//   (2, 0)        "Preparation Complete!" and the result "PellumPrepared"
//
// The worker then waits for the agent's end. An agent that ends with a failure before its last
// report leaves the screen showing why (its exit status and what that means), and the screen
// reports the result "AgentFailed" once, on which the control tells the page. A screen whose
// agent sends no reports (the download) shows, when the agent ends with status 0, that its task
// is complete.
#pragma once

#include "control/halvyn/CHalvynView.h"

#include <string>
#include <vector>

struct LaunchTexts {
    // 0 constructed, 1 launch started, 2 preparation finished, 3 the agent failed first, 4 the
    // agent ended well without reports
    int32_t state = 0;
    std::string status;
    std::string detail;
    std::string note;
    float progress = 0.0f;
    // Once the agent has failed: its exit status as text, and where and why.
    std::string errorCode;
    std::string errorLocation;
};

struct LaunchShared : ViewShared, LaunchTexts {};

// The address that the launch-error texts name.
inline constexpr const char* kSupportAddress = "support@perovex.com";

namespace platform {
class Process;
}

class CAgentLaunchView : public CHalvynView {
public:
    static constexpr int32_t kStateFailed = 3;
    static constexpr int32_t kStateCompleted = 4;

    CAgentLaunchView();
    void PellumUpdate(platform::WPARAM wParam, platform::LPARAM lParam) override;
    // The failure the page is told of (empty before the agent has failed).
    std::string GetErrorCode() const;
    std::string GetErrorLocation() const;

protected:
    // A report of an unknown kind before the preparation has finished (the redraw follows).
    virtual void OnUnsupportedUpdate(platform::WPARAM, platform::LPARAM) {}
    // The texts of one moment, read under the lock.
    LaunchTexts Snapshot() const;
    // The screen after the common steps: while launching (state 1) the progress bar when asked,
    // the detail line, the note line when asked (always after a failed agent), and the status
    // line in the large font.
    void DrawLaunchScreen(platform::DeviceContext& dc, bool withBar, bool withNote);

    static void SetTexts(const std::shared_ptr<LaunchShared>& state, const std::string& status,
                         const std::string& detail, const std::string& note = "");
    // The temporary folder with one trailing "/".
    static std::string WorkingFolder(CLog* logger);
    // Starts the agent; null, with `error` set to the error number of the failed start (2 without
    // a program), when it cannot be started.
    static std::unique_ptr<platform::Process> StartAgent(const std::vector<std::string>& arguments,
                                                         const std::string& folder, uint32_t& error);
    // What the screen shows when its agent has ended.
    struct EndTexts {
        std::string task;         // "Upload", "Download": the start of the page's error location
        std::string failedStatus; // the status line after a failure
        // The status and detail lines after status 0 before the last report; empty: a success is
        // the agent's reports to show, and the screen stays as it is.
        std::string completedStatus;
        std::string completedDetail;
    };
    // Waits for the agent's end (or the stop). Ended with a failure before the preparation's last
    // report, it shows `texts.failedStatus` and the reason, and reports "AgentFailed"; ended with
    // status 0 before it, it shows the completed texts when there are any.
    static void WatchAgent(const std::shared_ptr<LaunchShared>& state, platform::HWND window, CLog* logger,
                           platform::Process& agent, std::stop_token stop, const EndTexts& texts);
    // The "Launch Error!" box and the screen's failure texts.
    static void ShowLaunchFailure(const std::shared_ptr<LaunchShared>& state, platform::HWND window,
                                  const std::string& message);
    static std::string LaunchErrorText(uint32_t error);

    std::shared_ptr<LaunchShared> state;
};
