// Child windows: the controls a window places in its client area (buttons, an edit field, lists,
// static texts). Each is a plain model with a window handle of its own: a test or a host can
// list them, read them and click them, and they draw themselves through a DeviceContext when
// their parent paints (PaintSurface.h). The concrete kinds live in platform/controls.
//
// Children are created and destroyed on their parent's thread; their texts, visibility and
// positions may be changed from any thread (a worker shows a button again), and every such
// change asks the parent for a new frame.
#pragma once

#include "platform/gdi/DeviceContext.h"

#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace platform {

// Window styles.
inline constexpr uint32_t WS_CHILD = 0x40000000;
inline constexpr uint32_t WS_VISIBLE = 0x10000000;
inline constexpr uint32_t WS_BORDER = 0x00800000;
inline constexpr uint32_t WS_GROUP = 0x00020000;
inline constexpr uint32_t WS_TABSTOP = 0x00010000;
inline constexpr uint32_t WS_EX_CLIENTEDGE = 0x00000200;

// What a listing shows of one child.
struct ChildDescription {
    HWND window = 0;
    int id = 0;
    std::string kind;
    std::string text;
    RECT rect;
    bool visible = false;
    // Kind-specific lines (list columns and rows, check states).
    std::vector<std::string> details;
};

class ChildWindow {
public:
    ChildWindow();
    // Destroys the window.
    virtual ~ChildWindow();
    ChildWindow(const ChildWindow&) = delete;
    ChildWindow& operator=(const ChildWindow&) = delete;

    // Creates the child window in `parent` (calling thread = the parent's thread) at `rect` of
    // the parent's client area. An existing window of this object is destroyed first.
    bool CreateChildWindow(HWND parent, int id, const RECT& rect, const std::string& text, uint32_t style,
                           uint32_t extendedStyle = 0);
    bool DestroyWindow();
    HWND GetSafeHwnd() const;
    HWND GetParent() const;
    int GetDlgCtrlID() const;

    // SW_HIDE hides, any other command shows. Returns whether it was visible before.
    bool ShowWindow(int command);
    bool IsWindowVisible() const;
    void MoveWindow(const RECT& rect, bool repaint = true);
    // The position in the parent's client area.
    RECT GetWindowRect() const;
    // (0, 0, width, height).
    RECT GetClientRect() const;
    void SetWindowText(const std::string& text);
    std::string GetWindowText() const;
    // WM_SETFONT: the child keeps a copy of the font's attributes.
    void SetFont(const Font* font, bool redraw = true);
    // The font set with SetFont; nothing when none was set.
    std::optional<LOGFONT> GetFontAttributes() const;
    uint32_t GetStyle() const;
    uint32_t GetExStyle() const;
    void ModifyStyle(uint32_t remove, uint32_t add);

    // Draws the child at its position, in its parent's coordinates (the context is clipped to it).
    virtual void Paint(DeviceContext& dc) = 0;
    // "button", "edit", "list", ...
    virtual std::string KindName() const = 0;
    // What a user's click does (a button sends its command to the parent). False when a click
    // does nothing.
    virtual bool Click();
    ChildDescription Describe() const;

    // The children of `parent`, in creation order. Use on the parent's thread.
    static std::vector<ChildWindow*> ChildrenOf(HWND parent);
    static ChildWindow* FromHandle(HWND window);

protected:
    // Called once the window exists (the subclassing hook).
    virtual void OnCreated() {}
    // Messages sent to the child's own window.
    virtual LRESULT OnMessage(uint32_t message, WPARAM wParam, LPARAM lParam);
    virtual std::vector<std::string> Details() const { return {}; }
    // Asks the parent for a new frame.
    void RedrawParent() const;

    mutable std::recursive_mutex m_mutex;

private:
    HWND m_window = 0;
    HWND m_parent = 0;
    int m_id = 0;
    RECT m_rect;
    std::string m_text;
    uint32_t m_style = 0;
    uint32_t m_exStyle = 0;
    std::optional<LOGFONT> m_font;
};

} // namespace platform
