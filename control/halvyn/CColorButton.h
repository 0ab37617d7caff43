// The flat push button of the control's screens: owner-drawn in three colours that the skin
// settings choose, the same in every state (no pressed, focused or disabled look).
#pragma once

#include "platform/controls/CButton.h"

#include <string>

class SkinConfig;

class CColorButton : public platform::CButton {
public:
    CColorButton(platform::COLORREF border, platform::COLORREF background, platform::COLORREF text);

    // The colours of "Color.<style>Button.Background", ".Foreground" and ".Border".
    void SetStyle(const std::string& style, SkinConfig& skin);
    void DrawItem(const platform::DRAWITEMSTRUCT& item) override;

    platform::COLORREF borderColour;
    platform::COLORREF backColour;
    platform::COLORREF textColour;

protected:
    // The subclassing hook: the button becomes owner-drawn.
    void OnCreated() override;
    void DrawBackground(platform::DeviceContext& dc, const platform::RECT& rect);
    void DrawFrame(platform::DeviceContext& dc, const platform::RECT& rect);
};

// The colours the screens give their buttons before the skin's style.
inline constexpr platform::COLORREF kButtonBorder = platform::RGB(40, 40, 40);
inline constexpr platform::COLORREF kButtonBackground = platform::RGB(70, 70, 70);
inline constexpr platform::COLORREF kButtonText = platform::RGB(255, 255, 255);
