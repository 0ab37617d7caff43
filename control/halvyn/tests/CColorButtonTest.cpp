/*
 * Tests the colour button against a recording drawing surface and a skin. The first test compares
 * the complete list of drawing calls, so an added, dropped or reordered call fails it; the second
 * follows the colours from the skin's settings into the button's fields.
 */
#include "control/halvyn/CColorButton.h"
#include "control/halvyn/SkinConfig.h"

#include "platform/gdi/RecordingDC.h"

#include <gtest/gtest.h>

namespace {

using namespace platform;

// Declared first in each test, so it is destroyed last and outlives the button.
class Parent {
public:
    Parent() : m_window(CreateWindow([](HWND, uint32_t, WPARAM, LPARAM) -> LRESULT { return 0; })) {}
    ~Parent() { DestroyWindow(m_window); }
    HWND hwnd() const { return m_window; }

private:
    HWND m_window;
};

TEST(CColorButton, BecomesOwnerDrawnAndDrawsFaceFrameAndCaptionOffScreen) {
    Parent parent;
    SkinConfig skin;
    CColorButton button(kButtonBorder, kButtonBackground, kButtonText);
    ASSERT_TRUE(button.Create("Find Image Files", WS_CHILD | WS_VISIBLE | BS_FLAT, {220, 215, 420, 265},
                              parent.hwnd(), 1025));
    // Create was given no owner-draw style; the button must set the type bits itself and keep
    // BS_FLAT.
    EXPECT_EQ(button.GetStyle() & BS_TYPEMASK, BS_OWNERDRAW);
    EXPECT_NE(button.GetStyle() & BS_FLAT, 0u);
    button.SetFont(skin.GetFont("Font.Normal"));

    RecordingDC dc(640, 480);
    button.Paint(dc);
    // Drawing uses the button's own coordinates, 420 - 220 = 200 by 265 - 215 = 50; the final
    // BitBlt moves it to its place.
    const std::vector<std::string> expected = {
        "FillRect (0,0)-(200,50) 0x00464646",
        "Draw3dRect (0,0)-(200,50) 0x00282828 0x00282828",
        "SelectFont height=12 weight=400 underline=0 face='DejaVu Sans'",
        "SetBkMode transparent",
        "SetTextColor 0x00FFFFFF",
        "DrawText (0,0)-(200,50) 0x00000025 'Find Image Files'",
        "BitBlt (220,215)-(420,265)",
    };
    EXPECT_EQ(dc.Lines(), expected);
}

TEST(CColorButton, StyleTakesTheSkinsColoursAndDefaultsEqualTheConstructionColours) {
    Parent parent;
    SkinConfig skin;
    // Colours unlike the defaults, so the checks fail if SetStyle changes nothing.
    CColorButton button(RGB(1, 1, 1), RGB(2, 2, 2), RGB(3, 3, 3));
    button.SetStyle("Normal", skin);
    EXPECT_EQ(button.borderColour, kButtonBorder);
    EXPECT_EQ(button.backColour, kButtonBackground);
    EXPECT_EQ(button.textColour, kButtonText);

    skin.Set("Color.WarnButton.Background", "<rgb>200,0,0</rgb>");
    skin.Set("Color.WarnButton.Foreground", "255,255,0");
    button.SetStyle("Warn", skin);
    EXPECT_EQ(button.backColour, RGB(200, 0, 0));
    EXPECT_EQ(button.textColour, RGB(255, 255, 0));
    EXPECT_EQ(button.borderColour, 0u); // "Color.WarnButton.Border" is not set
}

} // namespace
