/*
 * Paints a push button by hand from three colours and the window's own caption and font. OnCreated
 * switches the window to owner drawing, which makes the system call DrawItem for each repaint;
 * DrawItem composes background, frame and caption in that order, since each is laid over the one
 * before. SetStyle swaps the three colours together.
 */
#include "control/halvyn/CColorButton.h"

#include "control/halvyn/SkinConfig.h"

#include "DovrelBase/cpp/StringFormat.h"

#include "platform/gdi/TextLayout.h"

using platform::DeviceContext;
using platform::RECT;

namespace {

constexpr int kCaptionMargin = 3;

} // namespace

CColorButton::CColorButton(platform::COLORREF border, platform::COLORREF background, platform::COLORREF text)
    : borderColour(border), backColour(background), textColour(text) {}

void CColorButton::SetStyle(const std::string& style, SkinConfig& skin) {
    backColour = skin.GetColor(StringFormat("Color.%sButton.Background", style.c_str()));
    textColour = skin.GetColor(StringFormat("Color.%sButton.Foreground", style.c_str()));
    borderColour = skin.GetColor(StringFormat("Color.%sButton.Border", style.c_str()));
    RedrawParent();
}

// The mask clears the button's type bits before the new type goes in, so the type given to Create
// does not matter. Without this DrawItem would not be called.
void CColorButton::OnCreated() {
    ModifyStyle(platform::BS_TYPEMASK, platform::BS_OWNERDRAW);
}

void CColorButton::DrawBackground(DeviceContext& dc, const RECT& rect) {
    dc.FillRect(rect, platform::Brush(backColour));
}

void CColorButton::DrawFrame(DeviceContext& dc, const RECT& rect) {
    dc.Draw3dRect(rect, borderColour, borderColour);
}

void CColorButton::DrawItem(const platform::DRAWITEMSTRUCT& item) {
    DeviceContext& screen = *item.hDC;
    const RECT rect = item.rcItem;
    // Drawn off-screen and copied in one piece.
    std::unique_ptr<DeviceContext> memory = screen.CreateCompatibleDC(rect.Width(), rect.Height());
    const RECT local{0, 0, rect.Width(), rect.Height()};
    DrawBackground(*memory, local);
    DrawFrame(*memory, local);
    // A button that was never given a font is drawn in the stock system font.
    const std::optional<platform::LOGFONT> attributes = GetFontAttributes();
    const platform::Font font(
        attributes.value_or(platform::GetStockFont(platform::SYSTEM_FONT)->GetLogFont()));
    memory->SelectFont(&font);
    // The caption must not paint its own background box over the fill.
    memory->SetBkMode(platform::TRANSPARENT);
    memory->SetTextColor(textColour);
    // A caption wider than the button (less a few pixels off each edge) ends in "…".
    RECT text = local;
    // The margin counts on both sides: a button 200 pixels wide leaves 194 for the caption.
    memory->DrawText(platform::FitTextToWidth(*memory, GetWindowText(), local.Width() - 2 * kCaptionMargin),
                     text, platform::DT_CENTER | platform::DT_VCENTER | platform::DT_SINGLELINE);
    screen.BitBlt(rect, *memory);
}
