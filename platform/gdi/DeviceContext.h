// A device context: the drawing calls of the screens and controls, in the order they make them.
// Backends: RecordingDC (an ordered display list for tests) and CairoDC (pixels for a PNG).
//
// A new context has the system font selected, black text, an opaque background mode and no
// clipping. Text drawn with DrawText is clipped to its rectangle unless DT_NOCLIP is given; with
// DT_END_ELLIPSIS a line wider than its rectangle is cut and ends in "…" (TextLayout.h) before the
// backend draws it, so the backend (and a display list) has the text as it is seen.
#pragma once

#include "platform/gdi/Gdi.h"

#include <memory>
#include <string>
#include <vector>

namespace platform {

class DeviceContext {
public:
    DeviceContext();
    virtual ~DeviceContext();
    DeviceContext(const DeviceContext&) = delete;
    DeviceContext& operator=(const DeviceContext&) = delete;

    virtual void FillRect(const RECT& rect, const Brush& brush) = 0;
    virtual void FillSolidRect(const RECT& rect, COLORREF colour) = 0;
    // A one-pixel frame: top and left edges in `topLeft`, bottom and right edges in `bottomRight`.
    virtual void Draw3dRect(const RECT& rect, COLORREF topLeft, COLORREF bottomRight) = 0;
    // Draws `text` in `rect` with the selected font and text colour. With DT_CALCRECT nothing
    // is drawn and `rect` is given the size the text needs. Returns the height of the text.
    // DT_END_ELLIPSIS is applied here and not passed on: a single line is fitted to the
    // rectangle's width; with DT_WORDBREAK the text is broken into lines first and each line is
    // drawn on its own (DT_SINGLELINE, one below the other from the top, as far as the rectangle
    // reaches), fitted the same way. Control characters are drawn as their visible signs.
    int DrawText(const std::string& text, RECT& rect, uint32_t format);
    // Width and height of one line of `text` in the selected font.
    virtual POINT GetTextExtent(const std::string& text) = 0;
    // Copies the whole of `source` (a context made by CreateCompatibleDC) to `destination`.
    virtual void BitBlt(const RECT& destination, DeviceContext& source) = 0;
    // A memory context of the same kind, `width` by `height` pixels.
    virtual std::unique_ptr<DeviceContext> CreateCompatibleDC(int width, int height) = 0;

    // Clipping of everything drawn afterwards to `rect` (within the current clip), undone by
    // RestoreDC together with the font, colours and mode saved by SaveDC.
    virtual void SaveDC();
    virtual void RestoreDC();
    virtual void IntersectClipRect(const RECT& rect);

    // The selected font; returns the one selected before (never null).
    virtual const Font* SelectFont(const Font* font);
    virtual COLORREF SetTextColor(COLORREF colour);
    virtual int SetBkMode(int mode);
    int GetDeviceCaps(int index) const;

    const Font* GetCurrentFont() const { return m_font; }
    COLORREF GetTextColor() const { return m_textColour; }
    int GetBkMode() const { return m_bkMode; }

protected:
    // The backend's DrawText of `text` as it is to be seen.
    virtual int DrawTextAsGiven(const std::string& text, RECT& rect, uint32_t format) = 0;

    const Font* m_font;
    COLORREF m_textColour = 0;
    int m_bkMode = OPAQUE;

private:
    struct SavedState {
        const Font* font;
        COLORREF textColour;
        int bkMode;
    };
    std::vector<SavedState> m_saved;
};

} // namespace platform
