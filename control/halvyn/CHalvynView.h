// The base of the control's screens. A screen has no window of its own: it paints into the
// control's window, may place child controls there, and reports a result to the control with
// MSG_VIEW_STATE_CHANGED, on which the control may replace it.
//
// What a screen's worker thread writes lives in a state object that the worker shares with the
// screen (ViewShared and what derived screens add to it), guarded by its mutex; the worker is
// started through the control's ScreenWorkers, so it is stopped and joined when the control
// goes, and it reaches the control only by its window handle.
#pragma once

#include "platform/gdi/DeviceContext.h"
#include "platform/win/Window.h"

#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>

class CHalvynCtrl;
class CLog;
class CUADatabase;
class SkinConfig;
struct LanguageTable;

// What a screen shares with its workers.
struct ViewShared {
    virtual ~ViewShared() = default;
    mutable std::mutex mutex;
    std::string result;
};

class CHalvynView {
public:
    CHalvynView();
    virtual ~CHalvynView();
    CHalvynView(const CHalvynView&) = delete;
    CHalvynView& operator=(const CHalvynView&) = delete;

    virtual std::string GetName();
    // Builds the fonts and colours once; paints nothing.
    virtual void Draw(platform::DeviceContext& dc);
    virtual void HandleMessage(uint32_t id, int code, void* extra, void* handlerInfo);
    virtual void PellumUpdate(platform::WPARAM wParam, platform::LPARAM lParam);
    virtual void OnPostError(platform::WPARAM wParam, platform::LPARAM lParam);
    virtual void OnLogTransferStatus(platform::WPARAM wParam, platform::LPARAM lParam);
    virtual void CreateControls();

    std::string GetResult() const;

    // Set by the control when it installs the screen.
    CHalvynCtrl* control = nullptr;
    const platform::Font* largeFont = nullptr;
    const platform::Font* normalFont = nullptr;
    const platform::Font* boldFont = nullptr;
    platform::COLORREF shadowColour = 0;
    platform::COLORREF foregroundColour = 0;
    platform::COLORREF lightColour = 0;
    platform::COLORREF barColour = 0;
    platform::COLORREF barShadowColour = 0;
    platform::COLORREF barBorderColour = 0;
    CLog* logger = nullptr;
    std::string access;
    int32_t firstDraw = 1;
    std::string proxyHost;
    LanguageTable* language = nullptr;
    SkinConfig* skin = nullptr;
    CUADatabase* database = nullptr;

protected:
    // The layout of the find, preparation and download screens around the client area's centre.
    struct Layout {
        int cx = 0;
        int cy = 0;
        int width = 0;
        int hw = 0; // half of 70 percent of the width
        platform::RECT statusLine() const { return {cx - hw, cy - 40, cx + hw, cy - 20}; }
        platform::RECT detailLine() const { return {cx - hw, cy + 15, cx + hw, cy + 30}; }
    };

    // The common start of a derived Draw: the base Draw, the client rectangle, the normal font and
    // a transparent background; on the first draw CreateControls instead of painting. Returns
    // false when nothing more is to be painted this time.
    bool BeginDraw(platform::DeviceContext& dc, platform::RECT& client);
    Layout GetLayout(const platform::RECT& client) const;
    // The text one pixel right and down in the shadow colour, then in place in the text colour,
    // centred on one line; a text wider than `rect` ends in "…". With `wrapBottom` below `rect`, a
    // text wider than `rect` is broken into lines between words instead, from the top of `rect`
    // down to `wrapBottom` at most. Returns the bottom of what was drawn.
    int DrawShadowText(platform::DeviceContext& dc, platform::RECT rect, const std::string& text,
                       int wrapBottom = 0) const;
    // `text` as it fits in `width` pixels of the selected font: whole, or cut with "..." at its
    // end (nothing when not even that fits).
    static std::string FitWithEllipsis(platform::DeviceContext& dc, const std::string& text, int width);
    // A 3D frame in the bar colours, filled from its left edge (inside the frame) to `filledRight`.
    void DrawProgressBar(platform::DeviceContext& dc, platform::RECT frame, int filledRight) const;

    // The control's window (0 without a control or before it has a window).
    platform::HWND ControlWindow() const;
    platform::RECT ControlClientRect() const;
    // Asks for a repaint of the control's window (any thread).
    void RequestRedraw() const;
    static void RequestRedraw(platform::HWND window);
    // Stores the result and sends MSG_VIEW_STATE_CHANGED to the control's window. The control may
    // replace this screen meanwhile: the caller touches no member of the screen afterwards.
    static void ReportResult(const std::shared_ptr<ViewShared>& shared, platform::HWND window,
                             const std::string& result);
    void ReportResult(const std::string& result);
    // Runs `body` on a worker thread of the control.
    void StartWorker(const std::string& name, std::function<void(std::stop_token)> body);

    // The state this screen shares with its workers; derived screens may put a larger one here.
    std::shared_ptr<ViewShared> shared;
};
