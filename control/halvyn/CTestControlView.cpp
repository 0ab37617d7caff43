#include "control/halvyn/CTestControlView.h"

#include "control/halvyn/HalvynIds.h"
#include "control/halvyn/SkinConfig.h"

#include "DovrelBase/cpp/BaseSettings.h"
#include "DovrelBase/cpp/StringFormat.h"

namespace {

constexpr int kStartId = 1025;
constexpr int kSendLogsId = 1026;
constexpr int kProxyId = 1029;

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

} // namespace

CTestControlView::CTestControlView() : ProxyText(BaseSettings().GetProxyServer()) {}

CTestControlView::~CTestControlView() = default;

void CTestControlView::SetTestUrls(const std::string& serverTest, const std::string& downloadTest,
                                   const std::string& uploadTest, const std::string& udpTestTarget) {
    ServerTestUrl = serverTest;
    DownloadTestUrl = downloadTest;
    UploadTestUrl = uploadTest;
    UdpTestTarget = udpTestTarget;
}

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
    CancelButton.DestroyWindow();
    CopyButton.DestroyWindow();
    ScreenState = 4;
}

void CTestControlView::Draw(platform::DeviceContext& dc) {
    CHalvynView::Draw(dc);
    dc.SelectFont(skin ? skin->GetFont(kSkinFontNormal) : nullptr);
    dc.SetBkMode(platform::TRANSPARENT);
    if (firstDraw) {
        firstDraw = 0;
        CreateControls();
    }
    if (ScreenState == 4) {
        platform::RECT version{10, 10, 400, 30};
        dc.DrawText(StringFormat("Control Version: %s", halvyn::kControlVersion), version, platform::DT_LEFT);
        const char* texts[] = {kStartText, kSendLogsText, kProxyText};
        for (int index = 0; index < 3; ++index) {
            platform::RECT rect{170, 40 + 50 * index, 500, 80 + 50 * index};
            dc.DrawText(texts[index], rect, platform::DT_LEFT | platform::DT_WORDBREAK);
        }
    }
}
