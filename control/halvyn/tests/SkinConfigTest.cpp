/*
 * Pins down how SkinConfig answers for a setting: as text, as a colour, as a switch and as a font.
 * Set stores a text under a name, and GetSetting, GetColor, IsTrue and GetFont each read that text
 * in their own form. The tables pair an input with its exact result, and the tests start from new
 * objects, so that no setting of one test reaches another.
 */
#include "control/halvyn/SkinConfig.h"

#include <gtest/gtest.h>

namespace {

using platform::RGB;

TEST(SkinConfig, DefaultsOfEverySetting) {
    SkinConfig skin;
    const std::pair<const char*, const char*> defaults[] = {
        {"Font.Normal", "<size>12</size>"},
        {"Font.Large", "<size>20</size><bold>true</bold>"},
        {"Font.Bold", "<size>12</size><bold>true</bold>"},
        {"Font.Underline", "<size>12</size><underline>true</underline>"},
        {"Color.StatusBar.Background", "<rgb>240,50,50</rgb>"},
        {"Color.StatusBar.Shadow", "<rgb>240,240,240</rgb>"},
        {"Color.StatusBar.Border", "<rgb>0,0,0</rgb>"},
        {"Color.Control.Background", "<rgb>255,255,255</rgb>"},
        {"Color.Control.Shadow", "<rgb>240,240,240</rgb>"},
        {"Color.Control.Light", "<rgb>190,190,190</rgb>"},
        {"Color.Control.Foreground", "<rgb>0,0,0</rgb>"},
        {"Color.NormalButton.Background", "<rgb>70,70,70</rgb>"},
        {"Color.NormalButton.Foreground", "<rgb>255,255,255</rgb>"},
        {"Color.NormalButton.Border", "<rgb>40,40,40</rgb>"},
        {"Search.DICOM", "true"},
        {"Search.AMICAS", "false"},
        {"Search.DSFF", "false"},
        {"Search.PillCam", "true"},
        {"Search.Other", "false"},
        // No default: entered empty on first read.
        {"Mode", ""},
        {"RemoteHost", ""},
        {"RemotePort", ""},
        {"Search.Video", ""},
    };
    for (const auto& [name, value] : defaults)
        EXPECT_EQ(skin.GetSetting(name), value) << name;
}

TEST(SkinConfig, OverridesReplaceDefaults) {
    SkinConfig skin;
    // The first name has a default that must give way; the second has none, so Set must also work
    // for a name without a value of its own.
    skin.Set("Color.Control.Background", "<rgb>1,2,3</rgb>");
    skin.Set("RemoteHost", "h.example");
    EXPECT_EQ(skin.GetColor("Color.Control.Background"), RGB(1, 2, 3));
    EXPECT_EQ(skin.GetSetting("RemoteHost"), "h.example");
}

TEST(SkinConfig, GetColorReadsBothFormsAndTheFindRules) {
    struct Case {
        const char* value;
        platform::COLORREF colour;
    };
    const Case cases[] = {
        {"<rgb>240,50,50</rgb>", RGB(240, 50, 50)},
        {"1,2,3", RGB(1, 2, 3)},
        {"12,34", RGB(12, 0, 12)},       // no second comma: blue is the whole text from index 0
        {"<rgb>7,8,9", RGB(0, 0, 0)},    // no "</rgb>": an empty value
        {"300,256,-1", RGB(44, 0, 255)}, // only the low 8 bits count
        {"a,b,c", RGB(0, 0, 0)},         // no digits
        {"  5, 6,7x", RGB(5, 6, 7)},     // leading blanks and trailing letters
        {"", RGB(0, 0, 0)},
    };
    for (const Case& c : cases) {
        // A new object for each row, so that a colour read from an earlier value cannot answer for
        // this one.
        SkinConfig skin;
        skin.Set("Colour", c.value);
        EXPECT_EQ(skin.GetColor("Colour"), c.colour) << c.value;
    }
    SkinConfig skin;
    // A name that was never set reads as black, not as an error. The text is read after the
    // colour, so it must still be empty once GetColor has asked for the name.
    EXPECT_EQ(skin.GetColor("Color.Unset"), 0u);
    EXPECT_EQ(skin.GetSetting("Color.Unset"), "");
}

TEST(SkinConfig, IsTrueOnlyForTrueAndT) {
    const std::pair<const char*, bool> cases[] = {{"true", true},  {"t", true},  {"True", false},
                                                  {"TRUE", false}, {"1", false}, {"", false},
                                                  {"yes", false}};
    for (const auto& [value, expected] : cases) {
        SkinConfig skin;
        skin.Set("Switch", value);
        // The comparison is exact and heeds case: "True" and "1" both count as false.
        EXPECT_EQ(skin.IsTrue("Switch"), expected) << value;
    }
}

TEST(SkinConfig, FontsAreMadeFromTheirElementsOnceAndKept) {
    SkinConfig skin;
    const platform::Font* large = skin.GetFont("Font.Large");
    EXPECT_EQ(large->GetLogFont(), (platform::LOGFONT{20, platform::FW_BOLD, false, false, "DejaVu Sans"}));
    // The pointers are compared, not the fonts' contents: the second call must hand out the very
    // object made by the first.
    EXPECT_EQ(skin.GetFont("Font.Large"), large);
    EXPECT_EQ(skin.GetFont("Font.Underline")->GetLogFont(),
              (platform::LOGFONT{12, platform::FW_NORMAL, false, true, "DejaVu Sans"}));

    // Without a size the stock font's height is scaled to the window's 96 dots per inch.
    skin.Set("Font.Custom", "<face>Serif Face</face><BOLD>true</BOLD>");
    // The upper-case BOLD element still makes the font bold, so the case of an element's name does
    // not matter here, unlike the case of a switch's value.
    EXPECT_EQ(skin.GetFont("Font.Custom")->GetLogFont(),
              (platform::LOGFONT{15, platform::FW_BOLD, false, false, "Serif Face"}));
    EXPECT_EQ(skin.logPixelsY, 96);
    // A face name is cut to 31 characters, so 31 of the 40 letters stay. The bold element holds
    // "yes", which is not a true value, so the weight stays normal.
    skin.Set("Font.Long", "<size>9</size><face>" + std::string(40, 'x') + "</face><bold>yes</bold>");
    EXPECT_EQ(skin.GetFont("Font.Long")->GetLogFont(),
              (platform::LOGFONT{9, platform::FW_NORMAL, false, false, std::string(31, 'x')}));
}

} // namespace
