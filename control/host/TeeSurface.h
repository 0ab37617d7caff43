// The host's paint surface: every frame is drawn twice, into a display list (RecordingDC) and
// into pixels (CairoDC), so the host can write both of the last frame.
#pragma once

#include "platform/gdi/PaintSurface.h"
#include "platform/gdi/RecordingDC.h"
#include "platform/gdi/cairo/CairoSurface.h"

#include <memory>

// A context that hands every call to two others.
class TeeDC : public platform::DeviceContext {
public:
    TeeDC(std::unique_ptr<platform::DeviceContext> first, std::unique_ptr<platform::DeviceContext> second);

    void FillRect(const platform::RECT& rect, const platform::Brush& brush) override;
    void FillSolidRect(const platform::RECT& rect, platform::COLORREF colour) override;
    void Draw3dRect(const platform::RECT& rect, platform::COLORREF topLeft,
                    platform::COLORREF bottomRight) override;
    platform::POINT GetTextExtent(const std::string& text) override;
    void BitBlt(const platform::RECT& destination, platform::DeviceContext& source) override;
    std::unique_ptr<platform::DeviceContext> CreateCompatibleDC(int width, int height) override;
    void SaveDC() override;
    void RestoreDC() override;
    void IntersectClipRect(const platform::RECT& rect) override;
    const platform::Font* SelectFont(const platform::Font* font) override;
    platform::COLORREF SetTextColor(platform::COLORREF colour) override;
    int SetBkMode(int mode) override;

    std::unique_ptr<platform::DeviceContext> TakeFirst() { return std::move(m_first); }
    std::unique_ptr<platform::DeviceContext> TakeSecond() { return std::move(m_second); }

protected:
    // Both get the text as this context fitted it (measured by the second), so the display list
    // and the pixels hold the same text.
    int DrawTextAsGiven(const std::string& text, platform::RECT& rect, uint32_t format) override;

private:
    std::unique_ptr<platform::DeviceContext> m_first;
    std::unique_ptr<platform::DeviceContext> m_second;
};

class TeeSurface : public platform::PaintSurface {
public:
    std::unique_ptr<platform::DeviceContext> BeginFrame(int width, int height) override;
    void EndFrame(std::unique_ptr<platform::DeviceContext> frame) override;

    platform::RecordingSurface& Recording() { return m_recording; }
    platform::CairoSurface& Pixels() { return m_pixels; }

private:
    platform::RecordingSurface m_recording;
    platform::CairoSurface m_pixels;
};
