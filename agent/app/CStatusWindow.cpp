#include "app/CStatusWindow.h"

#include "platform/gdi/RecordingDC.h"
#include "platform/ui/NotifyIcon.h"

namespace {
constexpr uint32_t kWmChar = 0x0102;
constexpr WPARAM kEscape = 27;
constexpr WPARAM kScRestore = 0xF120;
} // namespace

CStatusWindow::CStatusWindow(HWND owner, std::string title) : Title(std::move(title)) {
    Create(owner, Title);
}

CStatusWindow::~CStatusWindow() {
    if (m_window)
        platform::DestroyWindow(m_window);
}

bool CStatusWindow::Create(HWND owner, const std::string& title) {
    Title = title;
    m_owner = owner;
    m_window = platform::CreateWindow(
        [this](HWND, uint32_t message, WPARAM wParam, LPARAM) -> LRESULT {
            if (message == kWmChar && wParam == kEscape)
                Hide();
            return 0;
        },
        "CStatusWindow");
    if (!m_window)
        return false;
    m_rect = {0, 0, kTextWidth, 130};
    FitToText(LineCount);
    return true;
}

void CStatusWindow::FitToText(int lineCount) {
    // The height of `lineCount` lines of "M" in the message font, 210 pixels wide, inside the
    // margin; the window keeps its top-left corner. No frame is drawn here: the window is its
    // client area.
    const int lines = lineCount > 0 ? lineCount : 1;
    platform::RecordingDC measure;
    measure.SelectFont(platform::GetStockFont(platform::DEFAULT_GUI_FONT));
    const int lineHeight = measure.GetTextExtent("M").y;
    m_textRect = {kMargin, kMargin, kMargin + kTextWidth, kMargin + lines * lineHeight};
    m_rect.right = m_rect.left + m_textRect.Width() + 2 * kMargin;
    m_rect.bottom = m_rect.top + m_textRect.Height() + 2 * kMargin;
}

bool CStatusWindow::MoveTo(int x, int y) {
    const int width = m_rect.Width();
    const int height = m_rect.Height();
    m_rect = {x, y, x + width, y + height};
    return true;
}

void CStatusWindow::SetStatusText(const std::string& text) {
    if (!m_window || text == m_text)
        return;
    m_text = text;
    if (m_visible)
        platform::ShowTrayPopup(Title, m_text);
}

void CStatusWindow::Show() {
    if (!m_window || m_visible)
        return;
    m_visible = true;
    platform::ShowTrayPopup(Title, m_text);
}

void CStatusWindow::Hide() {
    if (!m_window || !m_visible)
        return;
    m_visible = false;
}

void CStatusWindow::PumpMessages() {
    platform::MSG msg;
    while (platform::PeekMessage(msg)) {
        if (msg.message == platform::WM_QUIT) {
            platform::PostQuitMessage(0);
            return;
        }
        if (msg.message == kWmChar && msg.wParam == kEscape && m_window) {
            Hide();
            // The owner comes to the front: here its window is shown again (a minimised one
            // restored); the stand-in has no stacking order or keyboard focus to give it.
            if (m_owner && platform::IsWindow(m_owner))
                platform::PostMessage(m_owner, platform::WM_SYSCOMMAND, kScRestore, 0);
        }
        platform::DispatchMessage(msg);
    }
}
