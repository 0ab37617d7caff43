// The small captioned popup next to the notification area that shows a progress dialog's status
// in one line. Here it is a window of the calling thread whose text the notification area's
// front-end shows as a popup line while the window is visible.
#pragma once

#include "DovrelBase/cpp/WindowMessages.h"
#include "platform/ui/Dialog.h"

#include <string>

class CStatusWindow {
public:
    static constexpr int kTextControl = 11;
    static constexpr int kTextWidth = 210;
    static constexpr int kMargin = 10;

    // Creates the window, hidden, at (0, 0). `owner` may be 0.
    CStatusWindow(HWND owner, std::string title);
    virtual ~CStatusWindow();
    CStatusWindow(const CStatusWindow&) = delete;
    CStatusWindow& operator=(const CStatusWindow&) = delete;

    bool Create(HWND owner, const std::string& title);
    // Sizes the window for `lineCount` lines of text inside its margin.
    void FitToText(int lineCount);
    // Moves the top-left corner, keeping the size.
    bool MoveTo(int x, int y);
    void SetStatusText(const std::string& text);
    void Show();
    void Hide();
    // Handles the messages waiting for this thread; Escape hides the window.
    void PumpMessages();

    bool Exists() const { return m_window != 0; }
    HWND GetSafeHwnd() const { return m_window; }
    bool IsVisible() const { return m_visible; }
    std::string GetStatusText() const { return m_text; }
    platform::WindowRect GetRect() const { return m_rect; }
    // Where the text control lies in the window: (10, 10), 210 pixels wide, the measured height.
    platform::WindowRect GetTextRect() const { return m_textRect; }

    int LineCount = 1;
    std::string Title;

private:
    HWND m_window = 0;
    HWND m_owner = 0;
    bool m_visible = false;
    std::string m_text;
    platform::WindowRect m_rect;
    platform::WindowRect m_textRect;
};
