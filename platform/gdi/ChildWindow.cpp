/*
 * Keeps each control's state under a mutex of its own and lists the live controls in one
 * process-wide table, by parent and by handle. Creating a child fills its members, registers it,
 * runs the OnCreated hook and then asks for a frame; destroying takes the handle away first, then
 * unregisters. The setters change the state under the lock and call RedrawParent after releasing
 * it, which ends in InvalidateRect on the parent. Painting finds the children again through
 * ChildrenOf.
 */
#include "platform/gdi/ChildWindow.h"

#include "platform/gdi/PaintSurface.h"

#include <algorithm>
#include <unordered_map>

namespace platform {

namespace {

// Holds plain pointers and owns none of them, so an object must be taken out by DestroyWindow
// before it goes away. The vectors in byParent keep creation order, which is also the order of
// painting.
struct ChildTable {
    std::mutex mutex;
    std::unordered_map<HWND, std::vector<ChildWindow*>> byParent;
    std::unordered_map<HWND, ChildWindow*> byHandle;
};

ChildTable& Table() {
    static ChildTable table;
    return table;
}

} // namespace

ChildWindow::ChildWindow() = default;

// Takes the object out of the table, so that no lookup returns it afterwards; without a window
// this does nothing.
ChildWindow::~ChildWindow() {
    DestroyWindow();
}

bool ChildWindow::CreateChildWindow(HWND parent, int id, const RECT& rect, const std::string& text,
                                    uint32_t style, uint32_t extendedStyle) {
    // Has to run before the members are overwritten, because unregistering needs the old handle
    // and parent. It also runs ahead of the parent check, so a call with an invalid parent still
    // ends the old window.
    DestroyWindow();
    if (!IsWindow(parent))
        return false;
    // The callback captures this object's address, so the window must not outlive the object.
    const HWND window = CreateWindow([this](HWND, uint32_t message, WPARAM wParam,
                                            LPARAM lParam) { return OnMessage(message, wParam, lParam); },
                                     "child " + std::to_string(id));
    {
        std::lock_guard guard(m_mutex);
        m_window = window;
        m_parent = parent;
        m_id = id;
        m_rect = rect;
        m_text = text;
        m_style = style;
        m_exStyle = extendedStyle;
        // A child created again starts without the font of its earlier window.
        m_font.reset();
    }
    {
        ChildTable& table = Table();
        std::lock_guard guard(table.mutex);
        table.byParent[parent].push_back(this);
        table.byHandle[window] = this;
    }
    // Called with both locks released and the child registered, so an override can already use the
    // handle and find the child by it.
    OnCreated();
    RedrawParent();
    return true;
}

bool ChildWindow::DestroyWindow() {
    HWND window;
    HWND parent;
    {
        std::lock_guard guard(m_mutex);
        window = m_window;
        parent = m_parent;
        // Reading and clearing the handle under one lock lets a single caller do the teardown; a
        // second call sees 0 and returns false. The parent stays stored, so GetParent still
        // reports it afterwards.
        m_window = 0;
    }
    if (window == 0)
        return false;
    {
        ChildTable& table = Table();
        std::lock_guard guard(table.mutex);
        table.byHandle.erase(window);
        auto it = table.byParent.find(parent);
        if (it != table.byParent.end()) {
            std::erase(it->second, this);
            if (it->second.empty())
                table.byParent.erase(it);
        }
    }
    // The qualifier selects the free function instead of this method. The parent is invalidated
    // directly, since RedrawParent does nothing once the handle is 0.
    platform::DestroyWindow(window);
    InvalidateRect(parent);
    return true;
}

HWND ChildWindow::GetSafeHwnd() const {
    std::lock_guard guard(m_mutex);
    return m_window;
}

HWND ChildWindow::GetParent() const {
    std::lock_guard guard(m_mutex);
    return m_parent;
}

int ChildWindow::GetDlgCtrlID() const {
    std::lock_guard guard(m_mutex);
    return m_id;
}

// Returns the earlier style bit alone, so it can be true without a window, where IsWindowVisible
// gives false.
bool ChildWindow::ShowWindow(int command) {
    bool wasVisible;
    {
        std::lock_guard guard(m_mutex);
        wasVisible = (m_style & WS_VISIBLE) != 0;
        if (command == 0)
            m_style &= ~WS_VISIBLE;
        else
            m_style |= WS_VISIBLE;
    }
    RedrawParent();
    return wasVisible;
}

bool ChildWindow::IsWindowVisible() const {
    std::lock_guard guard(m_mutex);
    return m_window != 0 && (m_style & WS_VISIBLE) != 0;
}

void ChildWindow::MoveWindow(const RECT& rect, bool repaint) {
    {
        std::lock_guard guard(m_mutex);
        m_rect = rect;
    }
    if (repaint)
        RedrawParent();
}

RECT ChildWindow::GetWindowRect() const {
    std::lock_guard guard(m_mutex);
    return m_rect;
}

RECT ChildWindow::GetClientRect() const {
    std::lock_guard guard(m_mutex);
    // A child at (10,20)-(110,50) gives (0,0)-(100,30).
    return {0, 0, m_rect.Width(), m_rect.Height()};
}

void ChildWindow::SetWindowText(const std::string& text) {
    {
        std::lock_guard guard(m_mutex);
        m_text = text;
    }
    RedrawParent();
}

std::string ChildWindow::GetWindowText() const {
    std::lock_guard guard(m_mutex);
    return m_text;
}

void ChildWindow::SetFont(const Font* font, bool redraw) {
    {
        std::lock_guard guard(m_mutex);
        if (font)
            m_font = font->GetLogFont();
        else
            m_font.reset();
    }
    if (redraw)
        RedrawParent();
}

std::optional<LOGFONT> ChildWindow::GetFontAttributes() const {
    std::lock_guard guard(m_mutex);
    return m_font;
}

uint32_t ChildWindow::GetStyle() const {
    std::lock_guard guard(m_mutex);
    return m_style;
}

uint32_t ChildWindow::GetExStyle() const {
    std::lock_guard guard(m_mutex);
    return m_exStyle;
}

void ChildWindow::ModifyStyle(uint32_t remove, uint32_t add) {
    {
        std::lock_guard guard(m_mutex);
        // Removal comes first, so a bit named in both arguments ends up set.
        m_style = (m_style & ~remove) | add;
    }
    RedrawParent();
}

bool ChildWindow::Click() {
    return false;
}

ChildDescription ChildWindow::Describe() const {
    ChildDescription description;
    {
        std::lock_guard guard(m_mutex);
        description.window = m_window;
        description.id = m_id;
        description.text = m_text;
        description.rect = m_rect;
        description.visible = m_window != 0 && (m_style & WS_VISIBLE) != 0;
    }
    // The virtual calls come after the lock is released, so the details may be slightly newer than
    // the fields copied above.
    description.kind = KindName();
    description.details = Details();
    return description;
}

// Returns a copy, so a caller can walk it without the table lock while children come and go; the
// copy does not keep the children alive.
std::vector<ChildWindow*> ChildWindow::ChildrenOf(HWND parent) {
    ChildTable& table = Table();
    std::lock_guard guard(table.mutex);
    const auto it = table.byParent.find(parent);
    return it == table.byParent.end() ? std::vector<ChildWindow*>{} : it->second;
}

ChildWindow* ChildWindow::FromHandle(HWND window) {
    ChildTable& table = Table();
    std::lock_guard guard(table.mutex);
    const auto it = table.byHandle.find(window);
    return it == table.byHandle.end() ? nullptr : it->second;
}

LRESULT ChildWindow::OnMessage(uint32_t, WPARAM, LPARAM) {
    return 0;
}

void ChildWindow::RedrawParent() const {
    const HWND parent = GetParent();
    if (parent != 0 && GetSafeHwnd() != 0)
        InvalidateRect(parent);
}

} // namespace platform
