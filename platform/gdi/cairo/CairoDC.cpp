#include "platform/gdi/cairo/CairoDC.h"

#include <algorithm>
#include <cmath>

namespace platform {

namespace {

// The em size that gives a cell of `cellHeight` pixels for the selected face.
double EmForCell(cairo_t* cairo, int cellHeight) {
    cairo_set_font_size(cairo, 100.0);
    cairo_font_extents_t extents;
    cairo_font_extents(cairo, &extents);
    const double cellPerEm = (extents.ascent + extents.descent) / 100.0;
    return cellPerEm > 0 ? cellHeight / cellPerEm : cellHeight;
}

std::vector<std::string> SplitWords(const std::string& line) {
    std::vector<std::string> words;
    size_t start = 0;
    while (start <= line.size()) {
        const size_t blank = line.find(' ', start);
        if (blank == std::string::npos) {
            words.push_back(line.substr(start));
            break;
        }
        words.push_back(line.substr(start, blank - start));
        start = blank + 1;
    }
    return words;
}

} // namespace

CairoDC::CairoDC(cairo_surface_t* surface)
    : m_surface(cairo_surface_reference(surface)), m_cairo(cairo_create(surface)) {
    cairo_set_antialias(m_cairo.get(), CAIRO_ANTIALIAS_NONE);
}

CairoDC::~CairoDC() = default;

void CairoDC::SetColour(COLORREF colour) {
    cairo_set_source_rgb(m_cairo.get(), GetRValue(colour) / 255.0, GetGValue(colour) / 255.0,
                         GetBValue(colour) / 255.0);
}

void CairoDC::FillRect(const RECT& rect, const Brush& brush) {
    if (brush.IsCreated())
        FillSolidRect(rect, brush.GetColour());
}

void CairoDC::FillSolidRect(const RECT& rect, COLORREF colour) {
    if (rect.IsRectEmpty())
        return;
    SetColour(colour);
    cairo_rectangle(m_cairo.get(), rect.left, rect.top, rect.Width(), rect.Height());
    cairo_fill(m_cairo.get());
}

void CairoDC::Draw3dRect(const RECT& rect, COLORREF topLeft, COLORREF bottomRight) {
    const int x = rect.left;
    const int y = rect.top;
    const int cx = rect.Width();
    const int cy = rect.Height();
    FillSolidRect({x, y, x + cx - 1, y + 1}, topLeft);
    FillSolidRect({x, y, x + 1, y + cy - 1}, topLeft);
    FillSolidRect({x + cx - 1, y, x + cx, y + cy}, bottomRight);
    FillSolidRect({x, y + cy - 1, x + cx, y + cy}, bottomRight);
}

void CairoDC::ApplyFont() {
    const LOGFONT& font = m_font->GetLogFont();
    const std::string face = font.lfFaceName.empty() ? kDefaultFontFace : font.lfFaceName;
    cairo_select_font_face(m_cairo.get(), face.c_str(),
                           font.lfItalic ? CAIRO_FONT_SLANT_ITALIC : CAIRO_FONT_SLANT_NORMAL,
                           font.lfWeight >= 600 ? CAIRO_FONT_WEIGHT_BOLD : CAIRO_FONT_WEIGHT_NORMAL);
    if (font.lfHeight > 0)
        cairo_set_font_size(m_cairo.get(), EmForCell(m_cairo.get(), font.lfHeight));
    else if (font.lfHeight < 0)
        cairo_set_font_size(m_cairo.get(), -font.lfHeight);
    else
        cairo_set_font_size(m_cairo.get(), 13.0);
}

double CairoDC::LineHeight() {
    cairo_font_extents_t extents;
    cairo_font_extents(m_cairo.get(), &extents);
    return std::ceil(extents.ascent + extents.descent);
}

POINT CairoDC::GetTextExtent(const std::string& text) {
    ApplyFont();
    cairo_text_extents_t extents;
    cairo_text_extents(m_cairo.get(), text.c_str(), &extents);
    return {static_cast<int>(std::ceil(extents.x_advance)), static_cast<int>(LineHeight())};
}

std::vector<std::string> CairoDC::LayOut(const std::string& text, int width, uint32_t format) {
    std::vector<std::string> lines;
    if (format & DT_SINGLELINE) {
        std::string line = text;
        std::replace(line.begin(), line.end(), '\n', ' ');
        std::erase(line, '\r');
        lines.push_back(line);
        return lines;
    }
    size_t start = 0;
    while (start <= text.size()) {
        size_t end = text.find('\n', start);
        std::string paragraph =
            text.substr(start, end == std::string::npos ? std::string::npos : end - start);
        std::erase(paragraph, '\r');
        if (!(format & DT_WORDBREAK)) {
            lines.push_back(paragraph);
        } else {
            std::string current;
            for (const std::string& word : SplitWords(paragraph)) {
                const std::string candidate = current.empty() ? word : current + " " + word;
                cairo_text_extents_t extents;
                cairo_text_extents(m_cairo.get(), candidate.c_str(), &extents);
                if (!current.empty() && extents.x_advance > width) {
                    lines.push_back(current);
                    current = word;
                } else {
                    current = candidate;
                }
            }
            lines.push_back(current);
        }
        if (end == std::string::npos)
            break;
        start = end + 1;
    }
    return lines;
}

int CairoDC::DrawText(const std::string& text, RECT& rect, uint32_t format) {
    ApplyFont();
    cairo_t* cairo = m_cairo.get();
    const std::vector<std::string> lines = LayOut(text, rect.Width(), format);
    const double lineHeight = LineHeight();
    const int totalHeight = static_cast<int>(lineHeight * lines.size());
    if (format & DT_CALCRECT) {
        double widest = 0;
        for (const std::string& line : lines) {
            cairo_text_extents_t extents;
            cairo_text_extents(cairo, line.c_str(), &extents);
            widest = std::max(widest, extents.x_advance);
        }
        rect.right = rect.left + static_cast<int>(std::ceil(widest));
        rect.bottom = rect.top + totalHeight;
        return totalHeight;
    }
    cairo_font_extents_t fontExtents;
    cairo_font_extents(cairo, &fontExtents);
    double top = rect.top;
    if ((format & DT_SINGLELINE) && (format & DT_VCENTER))
        top = rect.top + (rect.Height() - lineHeight) / 2.0;
    else if ((format & DT_SINGLELINE) && (format & DT_BOTTOM))
        top = rect.bottom - lineHeight;

    cairo_save(cairo);
    if (!(format & DT_NOCLIP)) {
        cairo_rectangle(cairo, rect.left, rect.top, rect.Width(), rect.Height());
        cairo_clip(cairo);
    }
    cairo_set_antialias(cairo, CAIRO_ANTIALIAS_DEFAULT);
    for (const std::string& line : lines) {
        cairo_text_extents_t extents;
        cairo_text_extents(cairo, line.c_str(), &extents);
        double x = rect.left;
        if (format & DT_CENTER)
            x = rect.left + (rect.Width() - extents.x_advance) / 2.0;
        else if (format & DT_RIGHT)
            x = rect.right - extents.x_advance;
        x = std::floor(x);
        const double baseline = std::floor(top + fontExtents.ascent);
        if (m_bkMode == OPAQUE) {
            SetColour(RGB(255, 255, 255));
            cairo_rectangle(cairo, x, top, extents.x_advance, lineHeight);
            cairo_fill(cairo);
        }
        SetColour(m_textColour);
        cairo_move_to(cairo, x, baseline);
        cairo_show_text(cairo, line.c_str());
        if (m_font->GetLogFont().lfUnderline) {
            cairo_rectangle(cairo, x, baseline + 1, extents.x_advance, 1);
            cairo_fill(cairo);
        }
        top += lineHeight;
    }
    cairo_restore(cairo);
    return totalHeight;
}

void CairoDC::BitBlt(const RECT& destination, DeviceContext& source) {
    auto* painted = dynamic_cast<CairoDC*>(&source);
    if (!painted)
        return;
    cairo_surface_flush(painted->Surface());
    cairo_save(m_cairo.get());
    cairo_set_source_surface(m_cairo.get(), painted->Surface(), destination.left, destination.top);
    cairo_rectangle(m_cairo.get(), destination.left, destination.top, destination.Width(),
                    destination.Height());
    cairo_fill(m_cairo.get());
    cairo_restore(m_cairo.get());
}

std::unique_ptr<DeviceContext> CairoDC::CreateCompatibleDC(int width, int height) {
    CairoSurfacePtr memory(
        cairo_image_surface_create(CAIRO_FORMAT_RGB24, std::max(width, 1), std::max(height, 1)));
    return std::make_unique<CairoDC>(memory.get());
}

void CairoDC::SaveDC() {
    DeviceContext::SaveDC();
    cairo_save(m_cairo.get());
}

void CairoDC::RestoreDC() {
    DeviceContext::RestoreDC();
    cairo_restore(m_cairo.get());
}

void CairoDC::IntersectClipRect(const RECT& rect) {
    cairo_rectangle(m_cairo.get(), rect.left, rect.top, rect.Width(), rect.Height());
    cairo_clip(m_cairo.get());
}

} // namespace platform
