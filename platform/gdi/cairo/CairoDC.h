// The Cairo backend: a device context that paints pixels into a Cairo image surface, so that a
// person can look at a screen as a PNG. Text is laid out and drawn by Pango with the face the font
// names (the default face when it names none); fontconfig supplies the glyphs that face lacks
// from the other fonts on the machine, so every script they cover is drawn. A text that is not
// UTF-8 is drawn with a replacement character for each bad byte; no text ends a frame.
#pragma once

#include "platform/gdi/DeviceContext.h"

#include <cairo.h>
#include <pango/pangocairo.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace platform {

struct CairoSurfaceDeleter {
    void operator()(cairo_surface_t* surface) const { cairo_surface_destroy(surface); }
};
struct CairoContextDeleter {
    void operator()(cairo_t* cairo) const { cairo_destroy(cairo); }
};
using CairoSurfacePtr = std::unique_ptr<cairo_surface_t, CairoSurfaceDeleter>;
using CairoContextPtr = std::unique_ptr<cairo_t, CairoContextDeleter>;
struct GObjectDeleter {
    void operator()(void* object) const { g_object_unref(object); }
};
using PangoLayoutPtr = std::unique_ptr<PangoLayout, GObjectDeleter>;

class CairoDC : public DeviceContext {
public:
    // Paints on `surface` (a reference is taken).
    explicit CairoDC(cairo_surface_t* surface);
    ~CairoDC() override;

    void FillRect(const RECT& rect, const Brush& brush) override;
    void FillSolidRect(const RECT& rect, COLORREF colour) override;
    void Draw3dRect(const RECT& rect, COLORREF topLeft, COLORREF bottomRight) override;
    POINT GetTextExtent(const std::string& text) override;
    void BitBlt(const RECT& destination, DeviceContext& source) override;
    std::unique_ptr<DeviceContext> CreateCompatibleDC(int width, int height) override;
    void SaveDC() override;
    void RestoreDC() override;
    void IntersectClipRect(const RECT& rect) override;

    cairo_surface_t* Surface() const { return m_surface.get(); }

protected:
    int DrawTextAsGiven(const std::string& text, RECT& rect, uint32_t format) override;

private:
    void ApplyFont();
    double LineHeight();
    // The width in pixels of one line of (well-formed) text in the current font.
    double LineWidth(const std::string& line);
    void SetColour(COLORREF colour);

    CairoSurfacePtr m_surface;
    CairoContextPtr m_cairo;
    PangoLayoutPtr m_layout;
    std::optional<LOGFONT> m_appliedFont;
    double m_ascent = 0;
    double m_lineHeight = 0;
};

} // namespace platform
