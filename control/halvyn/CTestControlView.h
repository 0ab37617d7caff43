// The self-test screen of mode "REQTEST". Its menu offers "Start Control Test" (fifteen tests on
// a worker thread and a table of their results that the user can copy), "Send Logs to Perovex"
// (the control's log bundle) and "Proxy Settings" (the proxy server that the control and the
// agent use).
//
// A run's results live in a SelfTestRun that the screen and the test thread share; the thread
// never touches the screen. The screen cancels a run under way when it goes, and the control
// joins the thread.
#pragma once

#include "control/halvyn/CColorButton.h"
#include "control/halvyn/CHalvynView.h"
#include "control/halvyn/SelfTestRun.h"

#include "platform/controls/CEdit.h"
#include "transfer/logbundle/CLogTransfer.h"

#include <array>
#include <memory>
#include <optional>
#include <string>

class CTestControlView : public CHalvynView {
public:
    // Button commands.
    static constexpr int kStartId = 1025;
    static constexpr int kSendLogsId = 1026;
    static constexpr int kCancelTestId = 1027;
    static constexpr int kCopyId = 1028;
    static constexpr int kProxyId = 1029;
    static constexpr int kSaveProxyId = 1030;
    static constexpr int kCancelProxyId = 1031;
    static constexpr int kProxyEditId = 1;

    // Values of ScreenState.
    static constexpr int32_t kStateMenu = 4;
    static constexpr int32_t kStateResults = 5;
    static constexpr int32_t kStateLogBundle = 6;
    static constexpr int32_t kStateProxy = 7;

    CTestControlView();
    // Cancels a run under way; the run's thread ends on its own and the control joins it.
    ~CTestControlView() override;

    std::string GetName() override { return "TestControlView"; }
    void Draw(platform::DeviceContext& dc) override;
    void HandleMessage(uint32_t id, int code, void* extra, void* handlerInfo) override;
    void PellumUpdate(platform::WPARAM wParam, platform::LPARAM lParam) override;
    void OnPostError(platform::WPARAM wParam, platform::LPARAM lParam) override;
    void OnLogTransferStatus(platform::WPARAM wParam, platform::LPARAM lParam) override;
    // Shows the menu.
    void CreateControls() override;

    void SetTestUrls(const std::string& serverTest, const std::string& downloadTest,
                     const std::string& uploadTest, const std::string& udpTestTarget);

    // The results of the run under way or of the last one; nothing before the first run.
    std::optional<SelfTestResults> GetResults() const;
    // The text that "Copy Results to Clipboard" copies.
    static std::string FormatResults(const SelfTestResults& results);
    // A proxy text the settings take: "host:port" (a port from 1 to 65535), "NOPROXY" (no proxy,
    // whatever the system says) or empty (the control's own setting cleared).
    static bool IsValidProxyText(const std::string& text);

    int32_t ScreenState = 0;
    CColorButton StartButton{kButtonBorder, kButtonBackground, kButtonText};
    CColorButton SendLogsButton{kButtonBorder, kButtonBackground, kButtonText};
    CColorButton CancelButton{kButtonBorder, kButtonBackground, kButtonText};
    CColorButton CopyButton{kButtonBorder, kButtonBackground, kButtonText};
    CColorButton ProxyButton{kButtonBorder, kButtonBackground, kButtonText};
    platform::CEdit ProxyEdit;
    // The line shown while the log bundle is made and sent.
    std::string StatusLine;
    // Shared with the worker that waits for the bundle's thread, so that it outlives both.
    std::shared_ptr<CLogTransfer> LogTransfer = std::make_shared<CLogTransfer>();
    std::string ServerTestUrl;
    std::string DownloadTestUrl;
    std::string UploadTestUrl;
    std::string UdpTestTarget;

private:
    // Commands.
    void StartTests();
    void CancelTests();
    void SendLogs();
    void CopyResults();
    void ShowProxySettings();
    void SaveProxySettings();
    // One row of the menu: a button and the text that explains it.
    static constexpr size_t kMenuRows = 3;
    struct MenuRow {
        platform::RECT button;
        platform::RECT text;
    };
    // The menu's rows as `dc` measures the texts in its selected font, one below the other.
    std::array<MenuRow, kMenuRows> MenuRows(platform::DeviceContext& dc) const;
    // Steps of the drawing.
    void DrawMenu(platform::DeviceContext& dc);
    void DrawResults(platform::DeviceContext& dc, const platform::RECT& client);
    // Once a run has ended: "Close" on the cancel button and the copy button shown.
    void ShowRunEnd();

    void MakeButton(CColorButton& button, const std::string& caption, const platform::RECT& rect, int id);
    void HideMenuButtons();
    void ShowMenu();

    std::shared_ptr<SelfTestRun> m_run;
    bool m_runEndShown = false;
};
