#include "control/halvyn/CDataSelectView.h"

#include "control/halvyn/SkinConfig.h"

namespace {

constexpr uint32_t kAddButtonId = 1025;
constexpr uint32_t kSubmitButtonId = 1026;

} // namespace

void CDataSelectView::CreateControls() {
    platform::RECT area = ControlClientRect();
    area.DeflateRect(5, 5);
    const uint32_t style = platform::WS_CHILD | platform::WS_VISIBLE | platform::BS_FLAT;
    submitButton.DestroyWindow();
    submitButton.Create("Submit Image Files", style, {0, area.bottom - 25, 200, area.bottom}, ControlWindow(),
                        static_cast<int>(kSubmitButtonId));
    addButton.DestroyWindow();
    addButton.Create("Add More Images", style, {210, area.bottom - 25, 410, area.bottom}, ControlWindow(),
                     static_cast<int>(kAddButtonId));
    if (skin) {
        for (CColorButton* button : {&submitButton, &addButton}) {
            button->SetStyle("Normal", *skin);
            button->SetFont(skin->GetFont(kSkinFontNormal), true);
        }
    }
    listState = 3;
}

void CDataSelectView::HandleMessage(uint32_t id, int, void*, void*) {
    if (id == kAddButtonId)
        ReportResult("Refind");
    else if (id == kSubmitButtonId)
        ReportResult("Submit");
}

void CDataSelectView::Draw(platform::DeviceContext& dc) {
    platform::RECT client;
    BeginDraw(dc, client);
}
