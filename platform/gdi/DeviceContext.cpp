#include "platform/gdi/DeviceContext.h"

namespace platform {

DeviceContext::DeviceContext() : m_font(GetStockFont(SYSTEM_FONT)) {}

DeviceContext::~DeviceContext() = default;

void DeviceContext::SaveDC() {
    m_saved.push_back({m_font, m_textColour, m_bkMode});
}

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
