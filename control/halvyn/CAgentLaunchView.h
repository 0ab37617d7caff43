// What the send-preparation and download screens share: a worker that starts the transfer agent
// (with an argument vector, in the temporary folder, not waited for), the texts and the progress
// that the worker and the agent's messages change, and the agent's progress protocol:
//
//   (0, x)        "Preparing..."
//   (1, percent)  the percentage; 100 or more finishes with the next report
//   (2, 0)        "Preparation Complete!" and the result "PellumPrepared"
#pragma once

#include "control/halvyn/CHalvynView.h"

#include <string>
#include <vector>

struct LaunchTexts {
    int32_t state = 0; // 0 constructed, 1 launch started, 2 preparation finished
    std::string status;
    std::string detail;
    std::string note;
    float progress = 0.0f;
};

struct LaunchShared : ViewShared, LaunchTexts {};

// The address that the launch-error texts name.
inline constexpr const char* kSupportAddress = "support@perovex.com";

class CAgentLaunchView : public CHalvynView {
public:
    CAgentLaunchView();
    void PellumUpdate(platform::WPARAM wParam, platform::LPARAM lParam) override;

protected:
    // A report of an unknown kind before the preparation has finished (the redraw follows).
    virtual void OnUnsupportedUpdate(platform::WPARAM, platform::LPARAM) {}
    // The texts of one moment, read under the lock.
    LaunchTexts Snapshot() const;
    // The screen after the common steps: while launching (state 1) the progress bar when asked,
    // the detail line, the note line when asked, and the status line in the large font.
    void DrawLaunchScreen(platform::DeviceContext& dc, bool withBar, bool withNote);

    static void SetTexts(const std::shared_ptr<LaunchShared>& state, const std::string& status,
                         const std::string& detail, const std::string& note = "");
    // The temporary folder with one trailing "/".
    static std::string WorkingFolder(CLog* logger);
    // Starts the agent; 0, or the error number of the failed start (2 without a program).
    static uint32_t StartAgent(const std::vector<std::string>& arguments, const std::string& folder);
    // The "Launch Error!" box and the screen's failure texts.
    static void ShowLaunchFailure(const std::shared_ptr<LaunchShared>& state, platform::HWND window,
                                  const std::string& message);
    static std::string LaunchErrorText(uint32_t error);

    std::shared_ptr<LaunchShared> state;
};
