// Where a window's paints go, and the paint cycle of a window: its client size, the surface its
// frames are drawn on, BeginPaint/EndPaint (CPaintDC), and RedrawWindow.
//
// A paint is one frame: the window's WM_PAINT handler draws the whole client area through a
// CPaintDC; when the CPaintDC ends, the visible child windows (ChildWindow.h) are drawn over it
// in the order they were created, and the frame is handed to the surface. A window without a
// surface of its own gets a RecordingSurface, so every window's last frame can be read back.
#pragma once

#include "platform/gdi/DeviceContext.h"

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace platform {

class PaintSurface {
public:
    virtual ~PaintSurface();
    // A context for one frame of `width` by `height` pixels.
    virtual std::unique_ptr<DeviceContext> BeginFrame(int width, int height) = 0;
    // The frame is complete.
    virtual void EndFrame(std::unique_ptr<DeviceContext> frame) = 0;
};

// Keeps the display list of the last complete frame.
class RecordingSurface : public PaintSurface {
public:
    std::unique_ptr<DeviceContext> BeginFrame(int width, int height) override;
    void EndFrame(std::unique_ptr<DeviceContext> frame) override;

    std::vector<std::string> LastFrame() const;
    int FrameCount() const;

private:
    mutable std::mutex m_mutex;
    std::vector<std::string> m_lastFrame;
    int m_frames = 0;
};

// The client size of a window (0 by 0 until set). Any thread.
void SetWindowSize(HWND window, int width, int height);
// (0, 0, width, height) of the window's client area; false for a window without a size.
bool GetClientRect(HWND window, RECT& rect);
// The surface the window's frames go to.
void SetWindowSurface(HWND window, std::shared_ptr<PaintSurface> surface);
std::shared_ptr<PaintSurface> GetWindowSurface(HWND window);
// Drops what this layer keeps for a window (when the window is destroyed).
void ForgetWindow(HWND window);

// One paint of a window, on its owner thread, inside its WM_PAINT handler.
class CPaintDC {
public:
    explicit CPaintDC(HWND window);
    // Draws the visible child windows over the frame and hands the frame to the surface.
    ~CPaintDC();
    CPaintDC(const CPaintDC&) = delete;
    CPaintDC& operator=(const CPaintDC&) = delete;

    DeviceContext& dc() { return *m_dc; }
    const RECT& ClientRect() const { return m_client; }

private:
    HWND m_window;
    RECT m_client;
    std::shared_ptr<PaintSurface> m_surface;
    std::unique_ptr<DeviceContext> m_dc;
};

// Asks for a new frame of the window. On the owner thread with RDW_UPDATENOW the window is
// painted before this returns (unless it is painting right now); otherwise one WM_PAINT is
// posted to the owner (a paint already waiting is not doubled). `update` and `region` are accepted and ignored: a frame is always
// the whole client area. False when the window does not exist.
bool RedrawWindow(HWND window, const RECT* update = nullptr, const void* region = nullptr,
                  uint32_t flags = RDW_INVALIDATE | RDW_ERASE | RDW_UPDATENOW);
// Posts a paint (RedrawWindow without RDW_UPDATENOW).
bool InvalidateRect(HWND window);
// True while a posted paint of the window waits.
bool IsPaintPending(HWND window);

} // namespace platform
