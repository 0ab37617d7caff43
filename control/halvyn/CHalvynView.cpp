/*
 * Gives the screens their common painting and reporting. A derived paint begins with BeginDraw,
 * which fetches fonts and colours from the skin once a window exists and spends the first paint on
 * creating child controls. The drawing helpers then use those stored values. Results travel the
 * other way: they are stored under the shared mutex, the control is told by a message, and it can
 * read them back with GetResult.
 */
#include "control/halvyn/CHalvynView.h"

#include "control/halvyn/CHalvynCtrl.h"
#include "control/halvyn/SkinConfig.h"

#include "DovrelBase/cpp/WindowMessages.h"

#include "platform/gdi/PaintSurface.h"
#include "platform/gdi/TextLayout.h"

using platform::DeviceContext;
using platform::RECT;

// The shared state exists from the start, so GetResult and ReportResult can use it without a null
// test.
CHalvynView::CHalvynView() : shared(std::make_shared<ViewShared>()) {}

CHalvynView::~CHalvynView() = default;

std::string CHalvynView::GetName() {
    return "HalvynViewBase";
}

void CHalvynView::Draw(DeviceContext&) {
    // A set normalFont marks the work as done. Until the control, its window and the skin are all
    // there, each call returns and a later paint tries again.
    if (!control || control->GetSafeHwnd() == 0 || normalFont || !skin)
        return;
    normalFont = skin->GetFont(kSkinFontNormal);
    largeFont = skin->GetFont(kSkinFontLarge);
    boldFont = skin->GetFont(kSkinFontBold);
    shadowColour = skin->GetColor(kSkinControlShadow);
    foregroundColour = skin->GetColor(kSkinControlForeground);
    lightColour = skin->GetColor(kSkinControlLight);
    barColour = skin->GetColor(kSkinStatusBarBackground);
    barShadowColour = skin->GetColor(kSkinStatusBarShadow);
    barBorderColour = skin->GetColor(kSkinStatusBarBorder);
}

void CHalvynView::HandleMessage(uint32_t, int, void*, void*) {}
void CHalvynView::PellumUpdate(platform::WPARAM, platform::LPARAM) {}
void CHalvynView::OnPostError(platform::WPARAM, platform::LPARAM) {}
void CHalvynView::OnLogTransferStatus(platform::WPARAM, platform::LPARAM) {}
void CHalvynView::CreateControls() {}

std::string CHalvynView::GetResult() const {
    std::lock_guard guard(shared->mutex);
    return shared->result;
}

bool CHalvynView::BeginDraw(DeviceContext& dc, RECT& client) {
    // Named with its class so the base version runs; a virtual call would enter the derived Draw,
    // which calls this method.
    CHalvynView::Draw(dc);
    client = ControlClientRect();
    dc.SelectFont(skin ? skin->GetFont(kSkinFontNormal) : nullptr);
    dc.SetBkMode(platform::TRANSPARENT);
    if (firstDraw) {
        // Cleared before CreateControls, so a paint that arrives while the controls are being made
        // does not make them twice.
        firstDraw = 0;
        CreateControls();
        return false;
    }
    return true;
}

CHalvynView::Layout CHalvynView::GetLayout(const RECT& client) const {
    Layout layout;
    const platform::POINT centre = client.CenterPoint();
    layout.cx = centre.x;
    layout.cy = centre.y;
    layout.width = client.Width();
    // Half of 70 percent: a width of 400 gives 140, so the lines span 280 pixels around the
    // centre.
    layout.hw = static_cast<int>(layout.width * 0.7 / 2);
    return layout;
}

int CHalvynView::DrawShadowText(DeviceContext& dc, RECT rect, const std::string& text, int wrapBottom) const {
    // The default wrapBottom of 0 keeps the text on one line for a rectangle with a bottom of 0 or
    // more.
    const bool wrap = wrapBottom > rect.bottom && dc.GetTextExtent(text).x > rect.Width();
    if (wrap)
        rect.bottom = wrapBottom;
    const uint32_t format = platform::DT_CENTER | platform::DT_END_ELLIPSIS |
                            (wrap ? platform::DT_WORDBREAK : platform::DT_SINGLELINE);
    rect.OffsetRect(1, 1);
    dc.SetTextColor(shadowColour);
    dc.DrawText(text, rect, format);
    rect.OffsetRect(-1, -1);
    dc.SetTextColor(foregroundColour);
    const int height = dc.DrawText(text, rect, format);
    // Wrapped text returns its real end, so a caller can place the next item below: top 100 and
    // three lines of 16 pixels give 148.
    return wrap ? rect.top + height : rect.bottom;
}

std::string CHalvynView::FitWithEllipsis(DeviceContext& dc, const std::string& text, int width) {
    return platform::FitTextToWidth(dc, text, width, "...");
}

void CHalvynView::DrawProgressBar(DeviceContext& dc, RECT frame, int filledRight) const {
    dc.Draw3dRect(frame, barShadowColour, barBorderColour);
    frame.DeflateRect(1, 1);
    // filledRight is a window coordinate and not a width. A frame from 10 to 210 has its inside
    // from 11 to 209, so 110 fills up to 110 and 300 stops at 209.
    frame.right = std::min(frame.right, filledRight);
    dc.FillRect(frame, platform::Brush(barColour));
}

platform::HWND CHalvynView::ControlWindow() const {
    return control ? control->GetSafeHwnd() : 0;
}

RECT CHalvynView::ControlClientRect() const {
    RECT client;
    platform::GetClientRect(ControlWindow(), client);
    return client;
}

void CHalvynView::RequestRedraw() const {
    RequestRedraw(ControlWindow());
}

void CHalvynView::RequestRedraw(platform::HWND window) {
    // RDW_UPDATENOW has the window painted before the call returns, not at some later time.
    if (window != 0)
        platform::RedrawWindow(window, nullptr, nullptr,
                               platform::RDW_INVALIDATE | platform::RDW_ERASE | platform::RDW_UPDATENOW);
}

void CHalvynView::ReportResult(const std::shared_ptr<ViewShared>& state, platform::HWND window,
                               const std::string& result) {
    {
        // The lock ends before the message is sent. SendMessage returns only after the control has
        // handled it, and a GetResult call in that handling takes the same mutex, which would
        // deadlock.
        std::lock_guard guard(state->mutex);
        state->result = result;
    }
    platform::SendMessage(window, MSG_VIEW_STATE_CHANGED, 0, 0);
}

void CHalvynView::ReportResult(const std::string& result) {
    // This copy keeps the state alive if the control deletes the screen while it handles the
    // message.
    const std::shared_ptr<ViewShared> state = shared;
    ReportResult(state, ControlWindow(), result);
}

void CHalvynView::StartWorker(const std::string& name, std::function<void(std::stop_token)> body) {
    // Without a control the body is dropped and never runs, so workers can start only after the
    // screen is installed.
    if (control)
        control->Workers().Start(name, std::move(body));
}
