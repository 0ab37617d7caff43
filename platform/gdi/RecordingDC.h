// The recording backend: every drawing call becomes one line of an ordered display list, so that
// tests can assert on exactly what a screen draws and in which order.
//
// Lines:
//   FillRect (l,t)-(r,b) 0x00BBGGRR            FillSolidRect (l,t)-(r,b) 0x00BBGGRR
//   Draw3dRect (l,t)-(r,b) 0x.. 0x..           DrawText (l,t)-(r,b) 0x<format> 'text'
//   SelectFont height=.. weight=.. underline=.. face='..'
//   SetTextColor 0x..   SetBkMode transparent|opaque   SaveDC   RestoreDC
//   IntersectClipRect (l,t)-(r,b)              BitBlt (l,t)-(r,b)
// A memory context keeps its own list; BitBlt appends that list and then its own line.
#pragma once

#include "platform/gdi/DeviceContext.h"

#include <string>
#include <vector>

namespace platform {

class RecordingDC : public DeviceContext {
public:
    RecordingDC(int width = 0, int height = 0) : m_width(width), m_height(height) {}

    void FillRect(const RECT& rect, const Brush& brush) override;
    void FillSolidRect(const RECT& rect, COLORREF colour) override;
    void Draw3dRect(const RECT& rect, COLORREF topLeft, COLORREF bottomRight) override;
    POINT GetTextExtent(const std::string& text) override;
    void BitBlt(const RECT& destination, DeviceContext& source) override;
    std::unique_ptr<DeviceContext> CreateCompatibleDC(int width, int height) override;
    void SaveDC() override;
    void RestoreDC() override;
    void IntersectClipRect(const RECT& rect) override;
    const Font* SelectFont(const Font* font) override;
    COLORREF SetTextColor(COLORREF colour) override;
    int SetBkMode(int mode) override;

    const std::vector<std::string>& Lines() const { return m_lines; }
    std::vector<std::string> TakeLines() { return std::move(m_lines); }
    int Width() const { return m_width; }
    int Height() const { return m_height; }

    // The size a line of text takes in `font` here: each character half the cell height wide,
    // rounded up, and one cell high. Deterministic, so layouts that measure text are testable.
    static POINT MeasureText(const LOGFONT& font, const std::string& text);

protected:
    // A text is one line of the list; its lines (TextLayout.h) are measured for DT_CALCRECT and
    // the height returned.
    int DrawTextAsGiven(const std::string& text, RECT& rect, uint32_t format) override;

private:
    void Add(std::string line) { m_lines.push_back(std::move(line)); }

    int m_width;
    int m_height;
    std::vector<std::string> m_lines;
};

} // namespace platform
