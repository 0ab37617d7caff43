/*
 * Writes each drawing call as text into m_lines, with no pixels behind it. Calls that change state
 * also go to the DeviceContext base, whose m_font the text calls read back. Text sizes are worked
 * out from the font's height alone, so recorded layouts do not depend on installed fonts. A memory
 * context from CreateCompatibleDC collects its own lines until BitBlt moves them into the
 * destination.
 */
#include "platform/gdi/RecordingDC.h"

#include "platform/gdi/TextLayout.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace platform {

namespace {

std::string FormatText(uint32_t format) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", format);
    return text;
}

// The pixel height of a font's cell.
int CellHeight(const LOGFONT& font) {
    // A positive height is already the cell. A negative one is the character height and grows by a
    // quarter, in whole numbers: -12 gives 15 and -13 gives 16. Zero falls back to 16.
    if (font.lfHeight > 0)
        return font.lfHeight;
    if (font.lfHeight < 0)
        return -font.lfHeight * 5 / 4;
    return 16;
}

} // namespace

POINT RecordingDC::MeasureText(const LOGFONT& font, const std::string& text) {
    const int cell = CellHeight(font);
    // The half cell is rounded up before it is multiplied: a cell of 15 gives 8 pixels a letter,
    // so "Hello" measures 40 by 15.
    return {static_cast<int>(text.size()) * ((cell + 1) / 2), cell};
}

void RecordingDC::FillRect(const RECT& rect, const Brush& brush) {
    Add("FillRect " + RectText(rect) + " " + (brush.IsCreated() ? ColourText(brush.GetColour()) : "null"));
}

void RecordingDC::FillSolidRect(const RECT& rect, COLORREF colour) {
    Add("FillSolidRect " + RectText(rect) + " " + ColourText(colour));
}

void RecordingDC::Draw3dRect(const RECT& rect, COLORREF topLeft, COLORREF bottomRight) {
    Add("Draw3dRect " + RectText(rect) + " " + ColourText(topLeft) + " " + ColourText(bottomRight));
}

int RecordingDC::DrawTextAsGiven(const std::string& text, RECT& rect, uint32_t format) {
    const LOGFONT& font = m_font->GetLogFont();
    // The width to break at is read here, before DT_CALCRECT overwrites the rectangle's right
    // edge.
    const std::vector<std::string> lines = LayOutTextLines(
        text, rect.Width(), format, [&font](const std::string& line) { return MeasureText(font, line).x; });
    const int height = CellHeight(font) * static_cast<int>(lines.size());
    // Measuring only changes the rectangle and adds no line to the list, so a caller may measure
    // first and the list still shows one DrawText.
    if (format & DT_CALCRECT) {
        int widest = 0;
        for (const std::string& line : lines)
            widest = std::max(widest, MeasureText(font, line).x);
        rect.right = rect.left + widest;
        rect.bottom = rect.top + height;
        return height;
    }
    Add("DrawText " + RectText(rect) + " " + FormatText(format) + " '" + text + "'");
    return height;
}

POINT RecordingDC::GetTextExtent(const std::string& text) {
    return MeasureText(m_font->GetLogFont(), text);
}

void RecordingDC::BitBlt(const RECT& destination, DeviceContext& source) {
    if (auto* recorded = dynamic_cast<RecordingDC*>(&source)) {
        // The source's list is moved out, so a second BitBlt from the same context adds only what
        // was drawn since the first. A source of another kind adds just the BitBlt line.
        for (std::string& line : recorded->TakeLines())
            Add(std::move(line));
    }
    Add("BitBlt " + RectText(destination));
}

std::unique_ptr<DeviceContext> RecordingDC::CreateCompatibleDC(int width, int height) {
    return std::make_unique<RecordingDC>(width, height);
}

void RecordingDC::SaveDC() {
    DeviceContext::SaveDC();
    Add("SaveDC");
}

void RecordingDC::RestoreDC() {
    DeviceContext::RestoreDC();
    Add("RestoreDC");
}

void RecordingDC::IntersectClipRect(const RECT& rect) {
    Add("IntersectClipRect " + RectText(rect));
}

const Font* RecordingDC::SelectFont(const Font* font) {
    // The base selects first, so that the recorded line describes the font now in force, read from
    // m_font, and not the pointer passed in.
    const Font* previous = DeviceContext::SelectFont(font);
    Add("SelectFont " + FontText(m_font->GetLogFont()));
    return previous;
}

COLORREF RecordingDC::SetTextColor(COLORREF colour) {
    Add("SetTextColor " + ColourText(colour));
    return DeviceContext::SetTextColor(colour);
}

int RecordingDC::SetBkMode(int mode) {
    Add(std::string("SetBkMode ") + (mode == TRANSPARENT ? "transparent" : "opaque"));
    return DeviceContext::SetBkMode(mode);
}

} // namespace platform
