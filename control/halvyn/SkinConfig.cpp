/*
 * Keeps the skin settings as text by name and turns them into flags, colours and fonts on request.
 * The constructor enters defaults, and Set replaces or adds values. Flags and colours are parsed
 * anew at each call, whereas a font is built at the first request and then reused, so its setting
 * has to be in place before that. One mutex guards the settings, the font cache and the control
 * pointer inside these methods.
 */
#include "control/halvyn/SkinConfig.h"

#include "control/halvyn/CHalvynCtrl.h"
#include "control/halvyn/SessionText.h"

#include "DovrelBase/cpp/XmlText.h"

#include <cmath>

using platform::COLORREF;
using platform::Font;
using platform::LOGFONT;

// Names without a default here, such as kSkinSearchVideo or kSkinRemoteHost, read as empty until
// Set gives them a value.
SkinConfig::SkinConfig() {
    m_settings[kSkinFontNormal] = "<size>12</size>";
    m_settings[kSkinFontLarge] = "<size>20</size><bold>true</bold>";
    m_settings[kSkinFontBold] = "<size>12</size><bold>true</bold>";
    m_settings[kSkinFontUnderline] = "<size>12</size><underline>true</underline>";
    m_settings[kSkinStatusBarBackground] = "<rgb>240,50,50</rgb>";
    m_settings[kSkinStatusBarShadow] = "<rgb>240,240,240</rgb>";
    m_settings[kSkinStatusBarBorder] = "<rgb>0,0,0</rgb>";
    m_settings[kSkinControlBackground] = "<rgb>255,255,255</rgb>";
    m_settings[kSkinControlShadow] = "<rgb>240,240,240</rgb>";
    m_settings[kSkinControlLight] = "<rgb>190,190,190</rgb>";
    m_settings[kSkinControlForeground] = "<rgb>0,0,0</rgb>";
    m_settings[kSkinNormalButtonBackground] = "<rgb>70,70,70</rgb>";
    m_settings[kSkinNormalButtonForeground] = "<rgb>255,255,255</rgb>";
    m_settings[kSkinNormalButtonBorder] = "<rgb>40,40,40</rgb>";
    m_settings[kSkinSearchDicom] = "true";
    m_settings[kSkinSearchAmicas] = "false";
    m_settings[kSkinSearchDsff] = "false";
    m_settings[kSkinSearchPillCam] = "true";
    m_settings[kSkinSearchOther] = "false";
}

void SkinConfig::Set(const std::string& name, const std::string& text) {
    std::lock_guard guard(m_mutex);
    m_settings[name] = text;
}

// The caller must hold m_mutex even for a read, because `operator[]` inserts an empty entry for an
// unknown name and so may change the map.
std::string SkinConfig::GetSettingLocked(const std::string& name) {
    return m_settings[name];
}

std::string SkinConfig::GetSetting(const std::string& name) {
    std::lock_guard guard(m_mutex);
    return GetSettingLocked(name);
}

bool SkinConfig::IsTrue(const std::string& name) {
    const std::string value = GetSetting(name);
    return value == "true" || value == "t";
}

COLORREF SkinConfig::GetColor(const std::string& name) {
    std::string value = GetSetting(name);
    if (value.compare(0, 5, "<rgb>") == 0) {
        // For "<rgb>240,50,50</rgb>" the closing tag is at 14, so nine characters from 5 remain:
        // "240,50,50". Without a closing tag the text becomes empty and the colour black.
        const int end = FindFrom(value, "</rgb>", 0);
        value = end < 0 ? std::string() : value.substr(5, static_cast<size_t>(end) - 5);
    }
    const int c1 = FindFrom(value, ",", 0);
    const int c2 = FindFrom(value, ",", c1 + 1);
    const long red = LeadingDigits(LeftOf(value, c1));
    const long green = LeadingDigits(MidOf(value, c1 + 1, c2 - c1 - 1));
    const long blue = LeadingDigits(MidOf(value, c2 + 1));
    // Each part keeps only its low eight bits, so 256 becomes 0 rather than 255.
    return platform::RGB(static_cast<uint8_t>(red & 0xFF), static_cast<uint8_t>(green & 0xFF),
                         static_cast<uint8_t>(blue & 0xFF));
}

// The pointer is only stored; the settings do not own the control.
void SkinConfig::SetControl(CHalvynCtrl* owner) {
    std::lock_guard guard(m_mutex);
    control = owner;
}

const Font* SkinConfig::GetFont(const std::string& name) {
    std::lock_guard guard(m_mutex);
    // The cache keeps ownership and no entry is removed or replaced here, so the returned pointer
    // stays valid as long as this SkinConfig does.
    if (const auto it = m_fonts.find(name); it != m_fonts.end())
        return it->second.get();

    // The control's window has no font of its own: start from the stock GUI font.
    LOGFONT attributes = platform::GetStockFont(platform::DEFAULT_GUI_FONT)->GetLogFont();
    const std::string value = GetSettingLocked(name);
    const std::string size = GetXmlValue(value, "size");
    const std::string bold = GetXmlValue(value, "bold");
    const std::string face = GetXmlValue(value, "face");
    const std::string underline = GetXmlValue(value, "underline");
    if (!size.empty()) {
        // A given size goes in unscaled as a positive height; only the stock height below is
        // converted by resolution.
        attributes.lfHeight = static_cast<int>(LeadingDigits(size));
    } else {
        if (logPixelsY == 0)
            logPixelsY = platform::kDotsPerInch;
        // With a stock height of 12 and logPixelsY at 96, 12 * 96 / 72 gives 16, stored as -16.
        attributes.lfHeight =
            -static_cast<int>(std::lround(static_cast<double>(attributes.lfHeight) * logPixelsY / 72.0));
    }
    if (!face.empty())
        attributes.lfFaceName = platform::LimitFaceName(face);
    // Only the exact text "true" counts here, unlike IsTrue, which also takes "t"; other values
    // leave the stock font's weight.
    if (bold == "true")
        attributes.lfWeight = platform::FW_BOLD;
    if (underline == "true")
        attributes.lfUnderline = true;
    auto font = std::make_unique<Font>(attributes);
    // The raw pointer is taken before the move, which leaves `font` empty.
    const Font* made = font.get();
    m_fonts[name] = std::move(font);
    return made;
}
