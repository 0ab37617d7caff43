/*
 * Turns colours, rectangles and font attributes into fixed text forms, and supplies the stock
 * fonts that a context falls back on.
 */
#include "platform/gdi/Gdi.h"

#include <cstdio>

namespace platform {

std::string ColourText(COLORREF colour) {
    char text[16];
    // Pads to eight digits, so RGB(255, 0, 0) gives 0x000000FF; with the terminator that takes 11
    // of the 16 bytes.
    std::snprintf(text, sizeof text, "0x%08X", colour);
    return text;
}

std::string RectText(const RECT& rect) {
    return "(" + std::to_string(rect.left) + "," + std::to_string(rect.top) + ")-(" +
           std::to_string(rect.right) + "," + std::to_string(rect.bottom) + ")";
}

std::string LimitFaceName(const std::string& face) {
    return face.substr(0, 31);
}

std::string FontText(const LOGFONT& font) {
    return "height=" + std::to_string(font.lfHeight) + " weight=" + std::to_string(font.lfWeight) +
           " underline=" + (font.lfUnderline ? "1" : "0") + " face='" + font.lfFaceName + "'";
}

// The fonts are function statics, built on the first call, so callers may keep the pointers and
// compare them. SYSTEM_FONT has no case of its own and is served by the default.
const Font* GetStockFont(int index) {
    // The stock fonts of a 96-dpi desktop, all in the one fixed face.
    static const Font guiFont(LOGFONT{-11, FW_NORMAL, false, false, kDefaultFontFace});
    static const Font ansiFont(LOGFONT{-12, FW_NORMAL, false, false, kDefaultFontFace});
    static const Font systemFont(LOGFONT{16, FW_BOLD, false, false, kDefaultFontFace});
    switch (index) {
    case DEFAULT_GUI_FONT:
        return &guiFont;
    case ANSI_VAR_FONT:
        return &ansiFont;
    default:
        return &systemFont;
    }
}

} // namespace platform
