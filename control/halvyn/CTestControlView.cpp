#include "control/halvyn/CTestControlView.h"

#include "control/halvyn/HalvynIds.h"
#include "control/halvyn/SkinConfig.h"

#include "DovrelBase/cpp/BaseSettings.h"
#include "DovrelBase/cpp/StringFormat.h"

#include "platform/ui/Dialog.h"

#include <stop_token>

namespace {

constexpr const char* kStartText = "This option will run a series of tests designed to ensure that your "
                                   "PC/Workstation is ready to interact with "
                                   "the Halvyn. Depending on your bandwidth and other factors this test "
                                   "should take between 2 and 5 minutes. You "
                                   "only need to run this test one time.";
constexpr const char* kSendLogsText = "If you have been asked by the Perovex Support team, click on this "
                                      "option to bundle and send the Halvyn logs "
                                      "from your PC/Workstation to the Support Team @ Perovex.";
constexpr const char* kProxyText =
    "You can force the control to use a proxy server or not. Use this only if you control is having "
    "connectivity "
    "issues or if the settings the control has automatically selected are not correct.";

constexpr platform::COLORREF kPassedColour = platform::RGB(0, 150, 0);
constexpr platform::COLORREF kFailedColour = platform::RGB(240, 0, 0);
constexpr platform::COLORREF kBlack = platform::RGB(0, 0, 0);

const char* StatusWord(int32_t status) {
    switch (status) {
    case kTestPending:
        return "Pending";
    case kTestTesting:
        return "Testing";
    case kTestPassed:
        return "Passed";
    default:
        return "FAILED";
    }
}

} // namespace

CTestControlView::CTestControlView() {
    proxyHost = BaseSettings().GetProxyServer();
}

CTestControlView::~CTestControlView() {
    if (m_run)
        m_run->Cancel();
}

void CTestControlView::SetTestUrls(const std::string& serverTest, const std::string& downloadTest,
                                   const std::string& uploadTest, const std::string& udpTestTarget) {
    ServerTestUrl = serverTest;
    DownloadTestUrl = downloadTest;
    UploadTestUrl = uploadTest;
    UdpTestTarget = udpTestTarget;
}

std::optional<SelfTestResults> CTestControlView::GetResults() const {
    if (!m_run)
        return std::nullopt;
    return m_run->Results();
}

// ---- Buttons -----------------------------------------------------------------------------------------

void CTestControlView::MakeButton(CColorButton& button, const std::string& caption,
                                  const platform::RECT& rect, int id) {
    button.DestroyWindow();
    button.Create(caption, platform::WS_CHILD | platform::WS_VISIBLE | platform::BS_FLAT, rect,
                  ControlWindow(), id);
    if (skin) {
        button.SetStyle("Normal", *skin);
        button.SetFont(skin->GetFont(kSkinFontNormal), true);
    }
}

void CTestControlView::CreateControls() {
    MakeButton(StartButton, "Start Control Test", {10, 40, 160, 70}, kStartId);
    MakeButton(SendLogsButton, "Send Logs to Perovex", {10, 90, 160, 120}, kSendLogsId);
    MakeButton(ProxyButton, "Proxy Settings", {10, 140, 160, 170}, kProxyId);
    ProxyEdit.DestroyWindow();
    CancelButton.DestroyWindow();
    CopyButton.DestroyWindow();
    ScreenState = kStateMenu;
}

void CTestControlView::HideMenuButtons() {
    StartButton.ShowWindow(platform::SW_HIDE);
    SendLogsButton.ShowWindow(platform::SW_HIDE);
    ProxyButton.ShowWindow(platform::SW_HIDE);
}

void CTestControlView::ShowMenu() {
    CreateControls();
    RequestRedraw();
}

void CTestControlView::HandleMessage(uint32_t id, int, void*, void*) {
    if (access.empty())
        access = UploadTestUrl;
    switch (id) {
    case kStartId:
        StartTests();
        break;
    case kCancelTestId:
        CancelTests();
        break;
    default:
        break;
    }
    RequestRedraw();
}

void CTestControlView::StartTests() {
    if (m_run && !m_run->Results().Ended)
        return; // one run at a time
    HideMenuButtons();
    ScreenState = kStateResults;
    const platform::RECT client = ControlClientRect();
    MakeButton(CancelButton, "Cancel Test", {10, client.bottom - 40, 160, client.bottom - 10}, kCancelTestId);
    MakeButton(CopyButton, "Copy Results to Clipboard", {170, client.bottom - 40, 320, client.bottom - 10},
               kCopyId);
    CopyButton.ShowWindow(platform::SW_HIDE);
    m_runEndShown = false;
    {
        std::lock_guard guard(shared->mutex);
        shared->result.clear();
    }

    SelfTestSetup setup;
    setup.window = ControlWindow();
    setup.logger = logger;
    setup.serverTestUrl = ServerTestUrl;
    setup.downloadTestUrl = DownloadTestUrl;
    setup.udpTestTarget = UdpTestTarget;
    setup.access = access;
    setup.proxyText = proxyHost;
    setup.onCancelled = [state = shared, window = ControlWindow()] {
        ReportResult(state, window, "ReloadMe");
    };
    m_run = std::make_shared<SelfTestRun>(std::move(setup));
    StartWorker("TestControlView tests", [run = m_run](std::stop_token stop) {
        // The control going away ends the run.
        std::stop_callback cancel(stop, [&run] { run->Cancel(); });
        run->RunTests();
    });
}

void CTestControlView::CancelTests() {
    if (m_run && m_run->Results().TestRunning == 1) {
        m_run->Cancel();
        CancelButton.SetWindowText("Cancelling...");
        return;
    }
    ShowMenu();
}

// ---- Reports relayed by the control --------------------------------------------------------------------

void CTestControlView::PellumUpdate(platform::WPARAM, platform::LPARAM lParam) {
    if (m_run)
        m_run->ReportProgress(static_cast<int64_t>(lParam));
}

void CTestControlView::OnPostError(platform::WPARAM, platform::LPARAM) {
    if (m_run)
        m_run->ReportPostError();
}

// ---- Drawing ---------------------------------------------------------------------------------------------

void CTestControlView::Draw(platform::DeviceContext& dc) {
    CHalvynView::Draw(dc);
    const platform::RECT client = ControlClientRect();
    dc.SelectFont(skin ? skin->GetFont(kSkinFontNormal) : nullptr);
    dc.SetBkMode(platform::TRANSPARENT);
    if (firstDraw) {
        firstDraw = 0;
        CreateControls();
    }
    switch (ScreenState) {
    case kStateMenu:
        DrawMenu(dc);
        break;
    case kStateResults:
        DrawResults(dc, client);
        break;
    default:
        break;
    }
}

void CTestControlView::DrawMenu(platform::DeviceContext& dc) {
    platform::RECT version{10, 10, 400, 30};
    dc.DrawText(StringFormat("Control Version: %s", halvyn::kControlVersion), version, platform::DT_LEFT);
    const char* texts[] = {kStartText, kSendLogsText, kProxyText};
    for (int index = 0; index < 3; ++index) {
        platform::RECT rect{170, 40 + 50 * index, 500, 80 + 50 * index};
        dc.DrawText(texts[index], rect, platform::DT_LEFT | platform::DT_WORDBREAK);
    }
}

void CTestControlView::DrawResults(platform::DeviceContext& dc, const platform::RECT& client) {
    if (!m_run)
        return;
    const SelfTestResults results = m_run->Results();
    if (results.Ended && !results.Cancelled && !m_runEndShown)
        ShowRunEnd();
    constexpr uint32_t kFormat = platform::DT_LEFT | platform::DT_SINGLELINE | platform::DT_NOCLIP;
    auto text = [&dc, kFormat](int left, int top, int right, const std::string& line) {
        platform::RECT rect{left, top, right, top + 15};
        dc.DrawText(line, rect, kFormat);
    };
    dc.SelectFont(skin ? skin->GetFont(kSkinFontUnderline) : nullptr);
    text(10, 5, 150, "Test Name");
    text(150, 5, 225, "Status");
    text(225, 5, client.right, "Info");
    dc.SelectFont(skin ? skin->GetFont(kSkinFontNormal) : nullptr);
    for (int index = 0; index < kSelfTestCount; ++index) {
        const int top = 25 + 15 * index;
        const size_t at = static_cast<size_t>(index);
        text(10, top, 150, SelfTestRun::kTestNames[at]);
        switch (results.TestStatus[at]) {
        case kTestTesting:
            text(150, top, 225, "Testing...");
            break;
        case kTestPassed:
            dc.SetTextColor(kPassedColour);
            text(150, top, 225, "Passed!");
            dc.SetTextColor(kBlack);
            break;
        case kTestFailed:
            dc.SetTextColor(kFailedColour);
            text(150, top, 225, "FAILED!");
            dc.SetTextColor(kBlack);
            break;
        default:
            break;
        }
        text(225, top, client.right, results.TestComment[at]);
    }
}

void CTestControlView::ShowRunEnd() {
    m_runEndShown = true;
    CancelButton.SetWindowText("Close");
    CopyButton.ShowWindow(platform::SW_SHOWNORMAL);
}

std::string CTestControlView::FormatResults(const SelfTestResults& results) {
    std::string text = StringFormat("Runtime: %d ms\r\n\r\n", results.RuntimeMs);
    for (int index = 0; index < kSelfTestCount; ++index) {
        const size_t at = static_cast<size_t>(index);
        text += StringFormat(
            "Test #%2d : Name   : %s\r\n         - Status : %s\r\n         - Comment: %s\r\n\r\n", index + 1,
            SelfTestRun::kTestNames[at], StatusWord(results.TestStatus[at]), results.TestComment[at].c_str());
    }
    return text;
}
