/*
 * Paints a button child window and turns a click into a message to its parent; the type bits of
 * the style decide, in Paint and KindName alike, whether it counts as owner-drawn.
 */
#include "platform/controls/CButton.h"

namespace platform {

namespace {

constexpr COLORREF kFace = RGB(225, 225, 225);
constexpr COLORREF kLight = RGB(255, 255, 255);
constexpr COLORREF kShadow = RGB(160, 160, 160);

} // namespace

bool CButton::Create(const std::string& caption, uint32_t style, const RECT& rect, HWND parent, int id) {
    return CreateChildWindow(parent, id, rect, caption, style);
}

void CButton::Paint(DeviceContext& dc) {
    const RECT rect = GetWindowRect();
    // The type is a number inside the mask, not a flag: BS_DEFPUSHBUTTON (1) shares a bit with
    // BS_OWNERDRAW (0x0B), so the masked value is compared as a whole.
    if ((GetStyle() & BS_TYPEMASK) == BS_OWNERDRAW) {
        DRAWITEMSTRUCT item;
        item.CtlID = static_cast<uint32_t>(GetDlgCtrlID());
        item.hwndItem = GetSafeHwnd();
        item.hDC = &dc;
        item.rcItem = rect;
        DrawItem(item);
        return;
    }
    dc.FillSolidRect(rect, kFace);
    dc.Draw3dRect(rect, kLight, kShadow);
    // Without a font of its own the button falls back to the stock GUI font.
    const std::optional<LOGFONT> attributes = GetFontAttributes();
    const Font font(attributes.value_or(GetStockFont(DEFAULT_GUI_FONT)->GetLogFont()));
    dc.SelectFont(&font);
    dc.SetBkMode(TRANSPARENT);
    dc.SetTextColor(RGB(0, 0, 0));
    RECT text = rect;
    dc.DrawText(GetWindowText(), text, DT_CENTER | DT_VCENTER | DT_SINGLELINE);
}

std::string CButton::KindName() const {
    return (GetStyle() & BS_TYPEMASK) == BS_OWNERDRAW ? "owner-drawn button" : "button";
}

bool CButton::Click() {
    const HWND window = GetSafeHwnd();
    if (window == 0 || !IsWindowVisible())
        return false;
    // BN_CLICKED is 0, so wParam equals the id's low 16 bits.
    SendMessage(GetParent(), WM_COMMAND, MAKEWPARAM(static_cast<uint32_t>(GetDlgCtrlID()), BN_CLICKED),
                static_cast<LPARAM>(window));
    return true;
}

void CButton::DrawItem(const DRAWITEMSTRUCT&) {}

} // namespace platform
