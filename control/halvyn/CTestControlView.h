// The self-test screen of mode "REQTEST": its menu of "Start Control Test", "Send Logs to
// Perovex" and "Proxy Settings", each with the text that explains it.
#pragma once

#include "control/halvyn/CColorButton.h"
#include "control/halvyn/CHalvynView.h"

class CTestControlView : public CHalvynView {
public:
    CTestControlView();
    ~CTestControlView() override;

    std::string GetName() override { return "TestControlView"; }
    void Draw(platform::DeviceContext& dc) override;
    // Shows the menu.
    void CreateControls() override;

    void SetTestUrls(const std::string& serverTest, const std::string& downloadTest,
                     const std::string& uploadTest, const std::string& udpTestTarget);

    int32_t ScreenState = 0; // 4 menu, 5 test results, 6 log bundle, 7 proxy settings
    CColorButton StartButton{kButtonBorder, kButtonBackground, kButtonText};
    CColorButton SendLogsButton{kButtonBorder, kButtonBackground, kButtonText};
    CColorButton CancelButton{kButtonBorder, kButtonBackground, kButtonText};
    CColorButton CopyButton{kButtonBorder, kButtonBackground, kButtonText};
    CColorButton ProxyButton{kButtonBorder, kButtonBackground, kButtonText};
    std::string ServerTestUrl;
    std::string DownloadTestUrl;
    std::string UploadTestUrl;
    std::string UdpTestTarget;
    // The proxy text of the settings (the control then gives the screen its own).
    std::string ProxyText;

private:
    void MakeButton(CColorButton& button, const std::string& caption, const platform::RECT& rect, int id);
};
