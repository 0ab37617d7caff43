// Drawing on Linux: the value types and constants of the device-context calls that the browser
// control's screens and buttons make (colours, rectangles, fonts, brushes, text formats, redraw
// flags and the painting messages).
//
// Measurements are deterministic: every device context reports 96 dots per inch, and the stock
// fonts are one fixed face at fixed heights.
#pragma once

#include "platform/win/Window.h"

#include <cstdint>
#include <string>

namespace platform {

// A colour 0x00BBGGRR: red in the low byte, then green, then blue.
using COLORREF = uint32_t;

constexpr COLORREF RGB(uint8_t red, uint8_t green, uint8_t blue) {
    return static_cast<COLORREF>(red) | (static_cast<COLORREF>(green) << 8) |
           (static_cast<COLORREF>(blue) << 16);
}
constexpr uint8_t GetRValue(COLORREF colour) {
    return static_cast<uint8_t>(colour & 0xFF);
}
constexpr uint8_t GetGValue(COLORREF colour) {
    return static_cast<uint8_t>((colour >> 8) & 0xFF);
}
constexpr uint8_t GetBValue(COLORREF colour) {
    return static_cast<uint8_t>((colour >> 16) & 0xFF);
}

// "0x00BBGGRR"
std::string ColourText(COLORREF colour);

struct POINT {
    int x = 0;
    int y = 0;
    bool operator==(const POINT&) const = default;
};

// A rectangle from (left, top) inclusive to (right, bottom) exclusive.
struct RECT {
    int left = 0;
    int top = 0;
    int right = 0;
    int bottom = 0;

    int Width() const { return right - left; }
    int Height() const { return bottom - top; }
    POINT CenterPoint() const { return {(left + right) / 2, (top + bottom) / 2}; }
    bool IsRectEmpty() const { return right <= left || bottom <= top; }
    void OffsetRect(int dx, int dy) {
        left += dx;
        right += dx;
        top += dy;
        bottom += dy;
    }
    // Shrinks by `dx` on the left and right and by `dy` at the top and bottom.
    void DeflateRect(int dx, int dy) {
        left += dx;
        right -= dx;
        top += dy;
        bottom -= dy;
    }
    bool PtInRect(POINT point) const {
        return point.x >= left && point.x < right && point.y >= top && point.y < bottom;
    }
    bool operator==(const RECT&) const = default;
};

// "(left,top)-(right,bottom)"
std::string RectText(const RECT& rect);

// Background modes.
inline constexpr int TRANSPARENT = 1;
inline constexpr int OPAQUE = 2;

// Font weights.
inline constexpr int FW_NORMAL = 400;
inline constexpr int FW_BOLD = 700;

// Text formats of DrawText.
inline constexpr uint32_t DT_TOP = 0x0000;
inline constexpr uint32_t DT_LEFT = 0x0000;
inline constexpr uint32_t DT_CENTER = 0x0001;
inline constexpr uint32_t DT_RIGHT = 0x0002;
inline constexpr uint32_t DT_VCENTER = 0x0004;
inline constexpr uint32_t DT_BOTTOM = 0x0008;
inline constexpr uint32_t DT_WORDBREAK = 0x0010;
inline constexpr uint32_t DT_SINGLELINE = 0x0020;
inline constexpr uint32_t DT_NOCLIP = 0x0100;
inline constexpr uint32_t DT_CALCRECT = 0x0400;
inline constexpr uint32_t DT_END_ELLIPSIS = 0x8000;

// GetDeviceCaps indexes.
inline constexpr int LOGPIXELSX = 88;
inline constexpr int LOGPIXELSY = 90;
// The resolution of every device context here.
inline constexpr int kDotsPerInch = 96;

// RedrawWindow flags.
inline constexpr uint32_t RDW_INVALIDATE = 0x0001;
inline constexpr uint32_t RDW_ERASE = 0x0004;
inline constexpr uint32_t RDW_UPDATENOW = 0x0100;
inline constexpr uint32_t RDW_ALLCHILDREN = 0x0080;

// Painting messages.
inline constexpr uint32_t WM_SETFONT = 0x0030;
inline constexpr uint32_t WM_GETFONT = 0x0031;
inline constexpr uint32_t WM_PAINT = 0x000F;
inline constexpr uint32_t WM_ERASEBKGND = 0x0014;
inline constexpr uint32_t WM_DRAWITEM = 0x002B;
inline constexpr uint32_t WM_LBUTTONDBLCLK = 0x0203;

// The attributes a font is made from.
struct LOGFONT {
    // > 0: the cell height in pixels; < 0: the character (em) height in pixels; 0: the default.
    int lfHeight = 0;
    int lfWeight = FW_NORMAL;
    bool lfItalic = false;
    bool lfUnderline = false;
    std::string lfFaceName; // at most 31 characters
    bool operator==(const LOGFONT&) const = default;
};

// The face every font here is drawn with when it names none, and the one the stock fonts name.
inline constexpr const char* kDefaultFontFace = "DejaVu Sans";
// Cuts a face name to what a LOGFONT holds (31 characters).
std::string LimitFaceName(const std::string& face);

// "height=20 weight=700 underline=0 face='DejaVu Sans'"
std::string FontText(const LOGFONT& font);

// A font object: made from its attributes and never changed.
class Font {
public:
    Font() = default;
    explicit Font(LOGFONT attributes) : m_attributes(std::move(attributes)) {}
    const LOGFONT& GetLogFont() const { return m_attributes; }

private:
    LOGFONT m_attributes;
};

// Stock objects.
inline constexpr int ANSI_VAR_FONT = 12;
inline constexpr int DEFAULT_GUI_FONT = 17;
inline constexpr int SYSTEM_FONT = 13;
// The stock font of that index (a process-wide object); the system font for an unknown index.
const Font* GetStockFont(int index);

// A solid brush.
class Brush {
public:
    Brush() = default;
    explicit Brush(COLORREF colour) : m_colour(colour), m_created(true) {}
    COLORREF GetColour() const { return m_colour; }
    // False for a brush that was never created (filling with it paints nothing).
    bool IsCreated() const { return m_created; }

private:
    COLORREF m_colour = 0;
    bool m_created = false;
};

} // namespace platform
