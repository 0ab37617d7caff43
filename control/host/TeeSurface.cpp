/*
 * Draws a frame into two contexts at once. TeeSurface::BeginFrame joins a recording context and a
 * pixel context in one TeeDC, whose drawing calls go to the first and then to the second; EndFrame
 * takes them apart and gives each back to its surface. Where one answer is needed, such as the
 * size of a text, the pixel context supplies it.
 */
#include "control/host/TeeSurface.h"

using platform::DeviceContext;
using platform::RECT;

TeeDC::TeeDC(std::unique_ptr<DeviceContext> first, std::unique_ptr<DeviceContext> second)
    : m_first(std::move(first)), m_second(std::move(second)) {}

void TeeDC::FillRect(const RECT& rect, const platform::Brush& brush) {
    m_first->FillRect(rect, brush);
    m_second->FillRect(rect, brush);
}

void TeeDC::FillSolidRect(const RECT& rect, platform::COLORREF colour) {
    m_first->FillSolidRect(rect, colour);
    m_second->FillSolidRect(rect, colour);
}

void TeeDC::Draw3dRect(const RECT& rect, platform::COLORREF topLeft, platform::COLORREF bottomRight) {
    m_first->Draw3dRect(rect, topLeft, bottomRight);
    m_second->Draw3dRect(rect, topLeft, bottomRight);
}

int TeeDC::DrawTextAsGiven(const std::string& text, RECT& rect, uint32_t format) {
    // DrawText may change the rectangle, so the first context gets a copy: both start from the
    // same values, and the caller sees the second's changes.
    RECT copy = rect;
    m_first->DrawText(text, copy, format);
    return m_second->DrawText(text, rect, format);
}

platform::POINT TeeDC::GetTextExtent(const std::string& text) {
    return m_second->GetTextExtent(text);
}

// Each half copies from its counterpart, so the source has to be a TeeDC, as CreateCompatibleDC
// returns; for another kind nothing is drawn.
void TeeDC::BitBlt(const RECT& destination, DeviceContext& source) {
    auto* tee = dynamic_cast<TeeDC*>(&source);
    if (!tee)
        return;
    m_first->BitBlt(destination, *tee->m_first);
    m_second->BitBlt(destination, *tee->m_second);
}

std::unique_ptr<DeviceContext> TeeDC::CreateCompatibleDC(int width, int height) {
    return std::make_unique<TeeDC>(m_first->CreateCompatibleDC(width, height),
                                   m_second->CreateCompatibleDC(width, height));
}

void TeeDC::SaveDC() {
    // The base takes part because SelectFont, SetTextColor and SetBkMode also go to it and return
    // its answer; the three states are saved and restored in step.
    DeviceContext::SaveDC();
    m_first->SaveDC();
    m_second->SaveDC();
}

void TeeDC::RestoreDC() {
    DeviceContext::RestoreDC();
    m_first->RestoreDC();
    m_second->RestoreDC();
}

void TeeDC::IntersectClipRect(const RECT& rect) {
    m_first->IntersectClipRect(rect);
    m_second->IntersectClipRect(rect);
}

const platform::Font* TeeDC::SelectFont(const platform::Font* font) {
    m_first->SelectFont(font);
    m_second->SelectFont(font);
    return DeviceContext::SelectFont(font);
}

platform::COLORREF TeeDC::SetTextColor(platform::COLORREF colour) {
    m_first->SetTextColor(colour);
    m_second->SetTextColor(colour);
    return DeviceContext::SetTextColor(colour);
}

int TeeDC::SetBkMode(int mode) {
    m_first->SetBkMode(mode);
    m_second->SetBkMode(mode);
    return DeviceContext::SetBkMode(mode);
}

std::unique_ptr<DeviceContext> TeeSurface::BeginFrame(int width, int height) {
    return std::make_unique<TeeDC>(m_recording.BeginFrame(width, height), m_pixels.BeginFrame(width, height));
}

void TeeSurface::EndFrame(std::unique_ptr<DeviceContext> frame) {
    auto* tee = dynamic_cast<TeeDC*>(frame.get());
    if (!tee)
        return;
    // The halves are moved out, which leaves `frame` with two null pointers.
    m_recording.EndFrame(tee->TakeFirst());
    m_pixels.EndFrame(tee->TakeSecond());
}
