/*
 * Draws a single-line text field from the window's text and style, and keeps a focus flag that is
 * shown in the listing but does not change the drawing.
 */
#include "platform/controls/CEdit.h"

namespace platform {

bool CEdit::Create(uint32_t style, const RECT& rect, HWND parent, int id) {
    // A field that is created again starts without focus.
    m_focus = false;
    return CreateChildWindow(parent, id, rect, "", style);
}

void CEdit::SetFocus() {
    std::lock_guard guard(m_mutex);
    m_focus = true;
}

bool CEdit::HasFocus() const {
    std::lock_guard guard(m_mutex);
    return m_focus;
}

void CEdit::Paint(DeviceContext& dc) {
    const RECT rect = GetWindowRect();
    dc.FillSolidRect(rect, RGB(255, 255, 255));
    if (GetStyle() & WS_BORDER)
        dc.Draw3dRect(rect, RGB(122, 122, 122), RGB(122, 122, 122));
    const Font font(GetFontAttributes().value_or(GetStockFont(DEFAULT_GUI_FONT)->GetLogFont()));
    dc.SelectFont(&font);
    dc.SetBkMode(TRANSPARENT);
    dc.SetTextColor(RGB(0, 0, 0));
    RECT text = rect;
    // Insets the text 3 pixels at the left and right, clear of the border.
    text.DeflateRect(3, 0);
    dc.DrawText(GetWindowText(), text, DT_LEFT | DT_VCENTER | DT_SINGLELINE);
}

std::vector<std::string> CEdit::Details() const {
    return {HasFocus() ? "focus" : "no focus"};
}

} // namespace platform
