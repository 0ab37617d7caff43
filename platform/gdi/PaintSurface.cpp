/*
 * Keeps a size, a surface and paint flags for each window in one map under one mutex, and turns
 * repaint requests into WM_PAINT messages. InvalidateRect merges requests into one posted message,
 * while RedrawWindow may send it at once. A CPaintDC made for the paint opens a frame on the
 * window's surface; its destructor draws the visible children on top and hands the frame over.
 */
#include "platform/gdi/PaintSurface.h"

#include "platform/gdi/ChildWindow.h"
#include "platform/gdi/RecordingDC.h"

#include <atomic>
#include <unordered_map>

namespace platform {

namespace {

struct WindowPaintState {
    int width = 0;
    int height = 0;
    std::shared_ptr<PaintSurface> surface;
    bool paintPending = false;
    int painting = 0; // paints of the window under way (a paint that asks for a repaint)
};

std::mutex& StateMutex() {
    static std::mutex mutex;
    return mutex;
}

std::unordered_map<HWND, WindowPaintState>& States() {
    static std::unordered_map<HWND, WindowPaintState> states;
    return states;
}

} // namespace

PaintSurface::~PaintSurface() = default;

std::unique_ptr<DeviceContext> RecordingSurface::BeginFrame(int width, int height) {
    return std::make_unique<RecordingDC>(width, height);
}

void RecordingSurface::EndFrame(std::unique_ptr<DeviceContext> frame) {
    // A frame of another kind is stored as an empty list but still counted.
    auto* recorded = dynamic_cast<RecordingDC*>(frame.get());
    std::lock_guard guard(m_mutex);
    m_lastFrame = recorded ? recorded->TakeLines() : std::vector<std::string>{};
    ++m_frames;
}

std::vector<std::string> RecordingSurface::LastFrame() const {
    std::lock_guard guard(m_mutex);
    return m_lastFrame;
}

int RecordingSurface::FrameCount() const {
    std::lock_guard guard(m_mutex);
    return m_frames;
}

void SetWindowSize(HWND window, int width, int height) {
    std::lock_guard guard(StateMutex());
    WindowPaintState& state = States()[window];
    state.width = width;
    state.height = height;
}

bool GetClientRect(HWND window, RECT& rect) {
    // Children are answered from their own model, before the state lock is taken, so that lock is
    // never held here while the child's locks are acquired.
    if (ChildWindow* child = ChildWindow::FromHandle(window)) {
        rect = child->GetClientRect();
        return true;
    }
    std::lock_guard guard(StateMutex());
    const auto it = States().find(window);
    if (it == States().end()) {
        rect = {};
        return false;
    }
    rect = {0, 0, it->second.width, it->second.height};
    return true;
}

void SetWindowSurface(HWND window, std::shared_ptr<PaintSurface> surface) {
    std::lock_guard guard(StateMutex());
    States()[window].surface = std::move(surface);
}

std::shared_ptr<PaintSurface> GetWindowSurface(HWND window) {
    std::lock_guard guard(StateMutex());
    // Creates the entry if needed, and a window without a surface gets a recording one that later
    // calls return again.
    WindowPaintState& state = States()[window];
    if (!state.surface)
        state.surface = std::make_shared<RecordingSurface>();
    return state.surface;
}

void ForgetWindow(HWND window) {
    std::lock_guard guard(StateMutex());
    States().erase(window);
}

CPaintDC::CPaintDC(HWND window) : m_window(window), m_surface(GetWindowSurface(window)) {
    {
        std::lock_guard guard(StateMutex());
        WindowPaintState& state = States()[window];
        // Cleared before the drawing starts, so a change made during the paint posts a new
        // WM_PAINT instead of being taken as covered by this one.
        state.paintPending = false;
        // A count and not a flag, so that the end of a nested paint does not mark the outer one as
        // finished.
        ++state.painting;
    }
    // Must stay outside the block above: it takes the same mutex, which is not recursive.
    GetClientRect(window, m_client);
    m_dc = m_surface->BeginFrame(m_client.Width(), m_client.Height());
}

CPaintDC::~CPaintDC() {
    // Runs after the window's own drawing, in creation order, so a later child covers an earlier
    // one where they overlap.
    for (ChildWindow* child : ChildWindow::ChildrenOf(m_window)) {
        if (!child->IsWindowVisible())
            continue;
        // Saving and restoring around each child keeps its clip, font and colours from reaching
        // the next one.
        m_dc->SaveDC();
        m_dc->IntersectClipRect(child->GetWindowRect());
        child->Paint(*m_dc);
        m_dc->RestoreDC();
    }
    m_surface->EndFrame(std::move(m_dc));
    std::lock_guard guard(StateMutex());
    // Uses find because the window may have been forgotten during the paint, and indexing would
    // create its entry again.
    if (const auto it = States().find(m_window); it != States().end())
        --it->second.painting;
}

namespace {

bool IsPainting(HWND window) {
    std::lock_guard guard(StateMutex());
    const auto it = States().find(window);
    return it != States().end() && it->second.painting > 0;
}

} // namespace

bool RedrawWindow(HWND window, const RECT*, const void*, uint32_t flags) {
    // A child is drawn as part of its parent's frame.
    if (ChildWindow* child = ChildWindow::FromHandle(window))
        window = child->GetParent();
    // Tests the parent when a child was given, as the handle has been replaced by then.
    if (!IsWindow(window))
        return false;
    // A window that asks for a repaint while it paints gets it after this paint.
    if ((flags & RDW_UPDATENOW) && IsWindowOfCurrentThread(window) && !IsPainting(window)) {
        SendMessage(window, WM_PAINT, 0, 0);
        return true;
    }
    return InvalidateRect(window);
}

bool InvalidateRect(HWND window) {
    {
        std::lock_guard guard(StateMutex());
        // The flag is set under the lock before posting, so ten changes ahead of the next paint
        // post one message; the other nine return here.
        bool& pending = States()[window].paintPending;
        if (pending)
            return true;
        pending = true;
    }
    if (PostMessage(window, WM_PAINT, 0, 0))
        return true;
    // Without this the flag would stay set, and later calls would report success without posting
    // anything. The window's size and surface go with the entry.
    std::lock_guard guard(StateMutex());
    States().erase(window);
    return false;
}

bool IsPaintPending(HWND window) {
    std::lock_guard guard(StateMutex());
    const auto it = States().find(window);
    return it != States().end() && it->second.paintPending;
}

} // namespace platform
