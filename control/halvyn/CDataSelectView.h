// The select screen that follows a successful image search: "Submit Image Files" reports
// "Submit" and "Add More Images" reports "Refind".
#pragma once

#include "control/halvyn/CColorButton.h"
#include "control/halvyn/CHalvynView.h"

class CDataSelectView : public CHalvynView {
public:
    std::string GetName() override { return "DataSelectView"; }
    void Draw(platform::DeviceContext& dc) override;
    void HandleMessage(uint32_t id, int code, void* extra, void* handlerInfo) override;
    void CreateControls() override;

    CColorButton submitButton{kButtonBorder, kButtonBackground, kButtonText};
    CColorButton addButton{kButtonBorder, kButtonBackground, kButtonText};
    int32_t listState = 0;
};
