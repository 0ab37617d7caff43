/*
 * Paints shapes, text and copied bitmaps on a Cairo surface. All text goes through one Pango
 * layout that measuring and drawing share: ApplyFont loads the selected font into it, then
 * LineWidth loads a line and measures it, and DrawTextAsGiven shows the line that was loaded last.
 * ApplyFont therefore has to run before LineWidth or LineHeight is used. Clip, antialiasing and
 * source colour live in the Cairo context, so code that changes them for a moment does so between
 * cairo_save and cairo_restore.
 */
#include "platform/gdi/cairo/CairoDC.h"

#include "platform/core/Utf8Text.h"
#include "platform/gdi/TextLayout.h"

#include <algorithm>
#include <cmath>

namespace platform {

namespace {

// A face description for `font` at `pixels` per em.
PangoFontDescription* Describe(const LOGFONT& font, double pixels) {
    // The caller owns the description and frees it with pango_font_description_free.
    PangoFontDescription* description = pango_font_description_new();
    pango_font_description_set_family(description,
                                      font.lfFaceName.empty() ? kDefaultFontFace : font.lfFaceName.c_str());
    pango_font_description_set_weight(description,
                                      font.lfWeight >= 600 ? PANGO_WEIGHT_BOLD : PANGO_WEIGHT_NORMAL);
    pango_font_description_set_style(description, font.lfItalic ? PANGO_STYLE_ITALIC : PANGO_STYLE_NORMAL);
    // Pango takes sizes in units of 1/PANGO_SCALE; the absolute size is in device pixels, so the
    // screen's resolution does not scale it.
    pango_font_description_set_absolute_size(description, pixels * PANGO_SCALE);
    return description;
}

// Ascent and descent in pixels of the face `description` names, in `context`.
std::pair<double, double> Metrics(PangoContext* context, const PangoFontDescription* description) {
    // The metrics come back in Pango units and are divided down to pixels. They are a counted
    // reference, released once both numbers are read.
    PangoFontMetrics* metrics = pango_context_get_metrics(context, description, nullptr);
    const double ascent = static_cast<double>(pango_font_metrics_get_ascent(metrics)) / PANGO_SCALE;
    const double descent = static_cast<double>(pango_font_metrics_get_descent(metrics)) / PANGO_SCALE;
    pango_font_metrics_unref(metrics);
    return {ascent, descent};
}

// `text` as Pango takes it: well-formed UTF-8 whose control characters (NUL among them) are
// drawn as their visible signs, as the agent's terminal and logs show them.
std::string Drawable(const std::string& text) {
    return VisibleText(text);
}

} // namespace

// The members are built in the order the class declares them, which matters because the layout is
// created from m_cairo.
CairoDC::CairoDC(cairo_surface_t* surface)
    : m_surface(cairo_surface_reference(surface)), m_cairo(cairo_create(surface)),
      m_layout(pango_cairo_create_layout(m_cairo.get())) {
    // Fills cover whole pixels with hard edges. DrawTextAsGiven turns smoothing on for its glyphs
    // only.
    cairo_set_antialias(m_cairo.get(), CAIRO_ANTIALIAS_NONE);
}

CairoDC::~CairoDC() = default;

void CairoDC::SetColour(COLORREF colour) {
    cairo_set_source_rgb(m_cairo.get(), GetRValue(colour) / 255.0, GetGValue(colour) / 255.0,
                         GetBValue(colour) / 255.0);
}

void CairoDC::FillRect(const RECT& rect, const Brush& brush) {
    // A brush that was not created paints nothing.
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
    // The right and bottom edges own the corners they share with the others. For (0,30)-(120,40)
    // the top edge covers x 0 to 118 and the left edge y 30 to 38, while the right edge is the
    // whole column x 119 and the bottom edge the whole row y 39.
    FillSolidRect({x, y, x + cx - 1, y + 1}, topLeft);
    FillSolidRect({x, y, x + 1, y + cy - 1}, topLeft);
    FillSolidRect({x + cx - 1, y, x + cx, y + cy}, bottomRight);
    FillSolidRect({x, y + cy - 1, x + cx, y + cy}, bottomRight);
}

void CairoDC::ApplyFont() {
    const LOGFONT& font = m_font->GetLogFont();
    // Fonts are compared by value, not by address, so selecting an equal font costs no new
    // description, and a font restored by RestoreDC is noticed at the next text call.
    if (m_appliedFont && font == *m_appliedFont)
        return;
    PangoContext* context = pango_layout_get_context(m_layout.get());
    // This size stands when the font gives a height of zero. A negative height is the em itself
    // and is used with its sign removed.
    double pixels = 13.0;
    if (font.lfHeight < 0) {
        pixels = -font.lfHeight;
    } else if (font.lfHeight > 0) {
        // A positive height is the cell (ascent and descent): the em that gives that cell.
        PangoFontDescription* probe = Describe(font, 100.0);
        const auto [ascent, descent] = Metrics(context, probe);
        pango_font_description_free(probe);
        // The probe at 100 pixels per em gives the face's ratio of cell to em. If ascent and
        // descent come to 117, the ratio is 1.17 and a height of 20 asks for an em of about 17.1
        // pixels. A face without metrics uses the height as the em.
        const double cellPerEm = (ascent + descent) / 100.0;
        pixels = cellPerEm > 0 ? font.lfHeight / cellPerEm : font.lfHeight;
    }
    PangoFontDescription* description = Describe(font, pixels);
    pango_layout_set_font_description(m_layout.get(), description);
    const auto [ascent, descent] = Metrics(context, description);
    pango_font_description_free(description);
    m_ascent = ascent;
    // Rounded up to a whole pixel, so each further line of a text is a whole number of pixels
    // below the one before.
    m_lineHeight = std::ceil(ascent + descent);
    m_appliedFont = font;
}

double CairoDC::LineHeight() {
    return m_lineHeight;
}

double CairoDC::LineWidth(const std::string& line) {
    // The line stays in the layout after the call, and DrawTextAsGiven relies on that to draw it.
    pango_layout_set_text(m_layout.get(), line.data(), static_cast<int>(line.size()));
    int width = 0;
    int height = 0;
    pango_layout_get_pixel_size(m_layout.get(), &width, &height);
    return width;
}

POINT CairoDC::GetTextExtent(const std::string& text) {
    ApplyFont();
    // Measures the same converted text that DrawTextAsGiven draws, so control characters and bad
    // bytes count with the width of their signs.
    return {static_cast<int>(std::ceil(LineWidth(Drawable(text)))), static_cast<int>(LineHeight())};
}

int CairoDC::DrawTextAsGiven(const std::string& text, RECT& rect, uint32_t format) {
    ApplyFont();
    cairo_t* cairo = m_cairo.get();
    const std::vector<std::string> lines = LayOutTextLines(
        Drawable(text), rect.Width(), format, [this](const std::string& line) { return LineWidth(line); });
    const double lineHeight = LineHeight();
    const int totalHeight = static_cast<int>(lineHeight * lines.size());
    if (format & DT_CALCRECT) {
        double widest = 0;
        for (const std::string& line : lines)
            widest = std::max(widest, LineWidth(line));
        rect.right = rect.left + static_cast<int>(std::ceil(widest));
        rect.bottom = rect.top + totalHeight;
        return totalHeight;
    }
    double top = rect.top;
    if ((format & DT_SINGLELINE) && (format & DT_VCENTER))
        top = rect.top + (rect.Height() - lineHeight) / 2.0;
    else if ((format & DT_SINGLELINE) && (format & DT_BOTTOM))
        top = rect.bottom - lineHeight;

    // The clip, the smoothing and the colours set below end with the matching cairo_restore.
    cairo_save(cairo);
    if (!(format & DT_NOCLIP)) {
        cairo_rectangle(cairo, rect.left, rect.top, rect.Width(), rect.Height());
        cairo_clip(cairo);
    }
    cairo_set_antialias(cairo, CAIRO_ANTIALIAS_DEFAULT);
    for (const std::string& line : lines) {
        // Besides measuring, this loads the line into the layout for pango_cairo_show_layout
        // below. Measuring another text in between would draw that text instead.
        const double width = LineWidth(line);
        double x = rect.left;
        if (format & DT_CENTER)
            x = rect.left + (rect.Width() - width) / 2.0;
        else if (format & DT_RIGHT)
            x = rect.right - width;
        // Text starts on a whole pixel: a width of 51 centred in 0 to 120 gives 34.5, drawn at 34.
        x = std::floor(x);
        const double baseline = std::floor(top + m_ascent);
        if (m_bkMode == OPAQUE) {
            SetColour(RGB(255, 255, 255));
            cairo_rectangle(cairo, x, top, width, lineHeight);
            cairo_fill(cairo);
        }
        // Set after the background box, which uses the same Cairo source and would otherwise leave
        // the text white.
        SetColour(m_textColour);
        // The layout's first baseline sits on the line's baseline.
        const double layoutBaseline =
            static_cast<double>(pango_layout_get_baseline(m_layout.get())) / PANGO_SCALE;
        // Cairo places a layout by its top, so its own baseline is subtracted. Glyphs from a
        // fallback font can move that baseline, and the line still sits where m_ascent puts it.
        cairo_move_to(cairo, x, baseline - layoutBaseline);
        pango_cairo_show_layout(cairo, m_layout.get());
        if (m_font->GetLogFont().lfUnderline) {
            cairo_rectangle(cairo, x, baseline + 1, width, 1);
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
    // Cairo may hold back drawing; flushing completes it before the surface is read.
    cairo_surface_flush(painted->Surface());
    cairo_save(m_cairo.get());
    // The source's pixel (0,0) lands on the destination's left top corner, and the rectangle
    // limits what is copied. Nothing is scaled.
    cairo_set_source_surface(m_cairo.get(), painted->Surface(), destination.left, destination.top);
    cairo_rectangle(m_cairo.get(), destination.left, destination.top, destination.Width(),
                    destination.Height());
    cairo_fill(m_cairo.get());
    cairo_restore(m_cairo.get());
}

std::unique_ptr<DeviceContext> CairoDC::CreateCompatibleDC(int width, int height) {
    // A size of zero or less becomes one pixel. The local reference ends on return, and the new
    // context keeps the surface alive with its own.
    CairoSurfacePtr memory(
        cairo_image_surface_create(CAIRO_FORMAT_RGB24, std::max(width, 1), std::max(height, 1)));
    return std::make_unique<CairoDC>(memory.get());
}

void CairoDC::SaveDC() {
    // The base's state and Cairo's are saved and restored as a pair, so the calls must balance for
    // both.
    DeviceContext::SaveDC();
    cairo_save(m_cairo.get());
}

void CairoDC::RestoreDC() {
    DeviceContext::RestoreDC();
    cairo_restore(m_cairo.get());
}

void CairoDC::IntersectClipRect(const RECT& rect) {
    cairo_rectangle(m_cairo.get(), rect.left, rect.top, rect.Width(), rect.Height());
    // cairo_clip can only narrow the current clip; RestoreDC is the way back to a wider one.
    cairo_clip(m_cairo.get());
}

} // namespace platform
