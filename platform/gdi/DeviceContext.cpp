/*
 * Holds the backend-independent part of a drawing context: the selected font, text colour and
 * background mode, a stack of saved states, and the preparation of text. DrawText makes control
 * characters visible, breaks and shortens the text where asked, and hands the result to the
 * backend's DrawTextAsGiven.
 */
#include "platform/gdi/DeviceContext.h"

#include "platform/core/Utf8Text.h"
#include "platform/gdi/TextLayout.h"

#include <algorithm>

namespace platform {

DeviceContext::DeviceContext() : m_font(GetStockFont(SYSTEM_FONT)) {}

DeviceContext::~DeviceContext() = default;

int DeviceContext::DrawText(const std::string& given, RECT& rect, uint32_t format) {
    // Drawn as the agent's terminal and logs show it: control characters as their visible signs.
    const std::string text = VisibleText(given);
    // When measuring, the uncut text is passed on, so the size is that of the full text.
    if (!(format & DT_END_ELLIPSIS) || (format & DT_CALCRECT))
        return DrawTextAsGiven(text, rect, format & ~DT_END_ELLIPSIS);
    format &= ~DT_END_ELLIPSIS;
    if (!(format & DT_WORDBREAK) || (format & DT_SINGLELINE))
        return DrawTextAsGiven(FitTextToWidth(*this, text, rect.Width()), rect, format);
    const std::vector<std::string> lines = LayOutTextLines(
        text, rect.Width(), format, [this](const std::string& line) { return GetTextExtent(line).x; });
    // Each line gets a rectangle of its own, so the vertical alignment is dropped while the
    // horizontal one stays.
    const uint32_t lineFormat = (format & ~(DT_WORDBREAK | DT_VCENTER | DT_BOTTOM)) | DT_SINGLELINE;
    int top = rect.top;
    for (const std::string& line : lines) {
        if (top >= rect.bottom)
            break;
        const int height = GetTextExtent(line).y;
        RECT lineRect{rect.left, top, rect.right, std::min(rect.bottom, top + height)};
        DrawTextAsGiven(FitTextToWidth(*this, line, rect.Width()), lineRect, lineFormat);
        top += height;
    }
    return top - rect.top;
}

void DeviceContext::SaveDC() {
    m_saved.push_back({m_font, m_textColour, m_bkMode});
}

// A call without a matching SaveDC is ignored. The saved state holds no clip, so a backend that
// clips has to restore that itself.
void DeviceContext::RestoreDC() {
    if (m_saved.empty())
        return;
    m_font = m_saved.back().font;
    m_textColour = m_saved.back().textColour;
    m_bkMode = m_saved.back().bkMode;
    m_saved.pop_back();
}

void DeviceContext::IntersectClipRect(const RECT&) {}

const Font* DeviceContext::SelectFont(const Font* font) {
    const Font* previous = m_font;
    // Null selects the system font, which keeps m_font non-null. Only the pointer is kept, so the
    // font must live as long as it is selected or saved.
    m_font = font ? font : GetStockFont(SYSTEM_FONT);
    return previous;
}

COLORREF DeviceContext::SetTextColor(COLORREF colour) {
    const COLORREF previous = m_textColour;
    m_textColour = colour;
    return previous;
}

int DeviceContext::SetBkMode(int mode) {
    const int previous = m_bkMode;
    m_bkMode = mode;
    return previous;
}

int DeviceContext::GetDeviceCaps(int index) const {
    return index == LOGPIXELSX || index == LOGPIXELSY ? kDotsPerInch : 0;
}

} // namespace platform
