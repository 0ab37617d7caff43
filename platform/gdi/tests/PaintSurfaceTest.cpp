/*
 * Checks that a repaint request ends in the right drawing calls, in the right order and on the
 * right occasion. A parent window paints itself white, its visible children paint over it, and a
 * recording surface keeps the frame as text lines that the tests compare. A request made on the
 * window's own thread paints before it returns. One made on another thread, or inside a paint,
 * leaves a pending paint that runs once the posted messages are pumped.
 */
#include "platform/gdi/PaintSurface.h"
#include "platform/gdi/ChildWindow.h"

#include <gtest/gtest.h>

#include <thread>

namespace {

using namespace platform;

// A child that draws its own rectangle in one colour.
class SolidChild : public ChildWindow {
public:
    explicit SolidChild(COLORREF colour) : m_colour(colour) {}
    void Paint(DeviceContext& dc) override { dc.FillSolidRect(GetWindowRect(), m_colour); }
    std::string KindName() const override { return "solid"; }

private:
    COLORREF m_colour;
};

// A window whose paint fills its client area white.
class PaintedWindow {
public:
    PaintedWindow() {
        // The handler keeps this object's address, so the object has to stay in place until its
        // destructor has destroyed the window.
        m_window = CreateWindow([this](HWND window, uint32_t message, WPARAM, LPARAM) -> LRESULT {
            if (message == WM_PAINT) {
                ++paints;
                CPaintDC paint(window);
                paint.dc().FillSolidRect(paint.ClientRect(), RGB(255, 255, 255));
            }
            return 0;
        });
        SetWindowSize(m_window, 100, 60);
        m_surface = std::make_shared<RecordingSurface>();
        SetWindowSurface(m_window, m_surface);
    }
    ~PaintedWindow() {
        DestroyWindow(m_window);
        ForgetWindow(m_window);
    }
    HWND hwnd() const { return m_window; }
    std::vector<std::string> LastFrame() const { return m_surface->LastFrame(); }
    int paints = 0;

private:
    HWND m_window;
    std::shared_ptr<RecordingSurface> m_surface;
};

// Handles messages until the queue is empty and then returns without waiting, so a paint posted
// before the call has run by its end.
void PumpPosted() {
    MSG msg;
    while (PeekMessage(msg))
        DispatchMessage(msg);
}

TEST(PaintSurface, VisibleChildrenAreDrawnOverTheParentInCreationOrderClippedToThemselves) {
    PaintedWindow parent;
    SolidChild first(RGB(1, 0, 0));
    SolidChild hidden(RGB(2, 0, 0));
    SolidChild last(RGB(3, 0, 0));
    ASSERT_TRUE(first.CreateChildWindow(parent.hwnd(), 10, {0, 0, 10, 10}, "a", WS_CHILD | WS_VISIBLE));
    // Without WS_VISIBLE this child adds nothing to the frame, yet it still counts among the three
    // children.
    ASSERT_TRUE(hidden.CreateChildWindow(parent.hwnd(), 11, {10, 0, 20, 10}, "b", WS_CHILD));
    ASSERT_TRUE(last.CreateChildWindow(parent.hwnd(), 12, {20, 0, 30, 10}, "c", WS_CHILD | WS_VISIBLE));

    RedrawWindow(parent.hwnd());
    const std::vector<std::string> expected = {
        "FillSolidRect (0,0)-(100,60) 0x00FFFFFF",
        "SaveDC",
        "IntersectClipRect (0,0)-(10,10)",
        "FillSolidRect (0,0)-(10,10) 0x00000001",
        "RestoreDC",
        "SaveDC",
        "IntersectClipRect (20,0)-(30,10)",
        "FillSolidRect (20,0)-(30,10) 0x00000003",
        "RestoreDC",
    };
    EXPECT_EQ(parent.LastFrame(), expected);
    EXPECT_EQ(ChildWindow::FromHandle(last.GetSafeHwnd()), &last);
    EXPECT_EQ(ChildWindow::ChildrenOf(parent.hwnd()).size(), 3u);

    // Destroying a child also takes it off its parent's list, here from three entries to two.
    last.DestroyWindow();
    EXPECT_EQ(ChildWindow::ChildrenOf(parent.hwnd()).size(), 2u);
    EXPECT_EQ(ChildWindow::FromHandle(0), nullptr);
}

TEST(PaintSurface, RedrawFromAnotherThreadPostsOnePaintForTheOwner) {
    PaintedWindow window;
    std::jthread worker([&] {
        EXPECT_TRUE(RedrawWindow(window.hwnd()));
        EXPECT_TRUE(RedrawWindow(window.hwnd()));
    });
    // Joining first makes sure both requests are in before the count is read; two requests then
    // come to one paint.
    worker.join();
    EXPECT_EQ(window.paints, 0);
    EXPECT_TRUE(IsPaintPending(window.hwnd()));
    PumpPosted();
    EXPECT_EQ(window.paints, 1);
    EXPECT_FALSE(IsPaintPending(window.hwnd()));
}

TEST(PaintSurface, ChildChangesAskTheParentForAFrame) {
    PaintedWindow parent;
    SolidChild child(RGB(5, 5, 5));
    child.CreateChildWindow(parent.hwnd(), 1, {0, 0, 5, 5}, "x", WS_CHILD | WS_VISIBLE);
    // Runs the paints that creating the child asked for, so the count taken next can rise through
    // the hiding alone.
    PumpPosted();
    const int before = parent.paints;
    std::jthread worker([&] { child.ShowWindow(0); });
    worker.join();
    PumpPosted();
    EXPECT_EQ(parent.paints, before + 1);
    EXPECT_FALSE(child.IsWindowVisible());
    EXPECT_EQ(parent.LastFrame(), std::vector<std::string>{"FillSolidRect (0,0)-(100,60) 0x00FFFFFF"});
}

TEST(PaintSurface, ARepaintAskedForWhilePaintingComesAfterThePaint) {
    int paints = 0;
    const HWND window = CreateWindow([&paints](HWND self, uint32_t message, WPARAM, LPARAM) -> LRESULT {
        if (message == WM_PAINT) {
            CPaintDC paint(self);
            // The repaint asked for here is not painted inside this paint.
            if (++paints == 1) {
                EXPECT_TRUE(RedrawWindow(self));
                EXPECT_EQ(paints, 1);
            }
        }
        return 0;
    });
    SetWindowSize(window, 10, 10);
    // The first paint runs inside this call, and its nested request stays pending. The pump then
    // brings the second paint, which asks for nothing more, so the count stops at 2.
    RedrawWindow(window);
    EXPECT_EQ(paints, 1);
    EXPECT_TRUE(IsPaintPending(window));
    PumpPosted();
    EXPECT_EQ(paints, 2);
    DestroyWindow(window);
    ForgetWindow(window);
}

TEST(PaintSurface, NoWindowNoPaint) {
    EXPECT_FALSE(RedrawWindow(0x7ffffff0));
    // The rectangle starts non-zero to show that a failed call clears it.
    RECT rect{1, 1, 1, 1};
    EXPECT_FALSE(GetClientRect(0x7ffffff0, rect));
    EXPECT_EQ(rect, RECT{});
}

} // namespace
