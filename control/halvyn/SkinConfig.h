// The skin settings of the browser control: colours, fonts, the server address and the search
// switches, by name. The values are the defaults below plus what the control's start-up writes;
// the screens and buttons read them while they draw. Safe to use from several threads.
#pragma once

#include "platform/gdi/Gdi.h"

#include <map>
#include <memory>
#include <mutex>
#include <string>

class CHalvynCtrl;

// Names of the settings.
inline constexpr const char* kSkinMode = "Mode";
inline constexpr const char* kSkinRemoteHost = "RemoteHost";
inline constexpr const char* kSkinRemotePort = "RemotePort";
inline constexpr const char* kSkinControlBackground = "Color.Control.Background";
inline constexpr const char* kSkinControlShadow = "Color.Control.Shadow";
inline constexpr const char* kSkinControlForeground = "Color.Control.Foreground";
inline constexpr const char* kSkinControlLight = "Color.Control.Light";
inline constexpr const char* kSkinStatusBarShadow = "Color.StatusBar.Shadow";
inline constexpr const char* kSkinStatusBarBackground = "Color.StatusBar.Background";
inline constexpr const char* kSkinStatusBarBorder = "Color.StatusBar.Border";
inline constexpr const char* kSkinNormalButtonBackground = "Color.NormalButton.Background";
inline constexpr const char* kSkinNormalButtonForeground = "Color.NormalButton.Foreground";
inline constexpr const char* kSkinNormalButtonBorder = "Color.NormalButton.Border";
inline constexpr const char* kSkinFontNormal = "Font.Normal";
inline constexpr const char* kSkinFontLarge = "Font.Large";
inline constexpr const char* kSkinFontBold = "Font.Bold";
inline constexpr const char* kSkinFontUnderline = "Font.Underline";
inline constexpr const char* kSkinSearchDicom = "Search.DICOM";
inline constexpr const char* kSkinSearchAmicas = "Search.AMICAS";
inline constexpr const char* kSkinSearchDsff = "Search.DSFF";
inline constexpr const char* kSkinSearchPillCam = "Search.PillCam";
inline constexpr const char* kSkinSearchVideo = "Search.Video";
inline constexpr const char* kSkinSearchOther = "Search.Other";

class SkinConfig {
public:
    SkinConfig();
    SkinConfig(const SkinConfig&) = delete;
    SkinConfig& operator=(const SkinConfig&) = delete;

    void Set(const std::string& name, const std::string& text);
    // The value; a name without a value is entered with an empty value.
    std::string GetSetting(const std::string& name);
    // True when the value is exactly "true" or "t".
    bool IsTrue(const std::string& name);
    // "<rgb>r,g,b</rgb>" or "r,g,b" as 0x00BBGGRR.
    platform::COLORREF GetColor(const std::string& name);
    // The font a setting describes ("<size>", "<bold>", "<face>", "<underline>" elements), made
    // once and kept by the settings.
    const platform::Font* GetFont(const std::string& name);

    // The owning control (its window's resolution is read for fonts without a size).
    void SetControl(CHalvynCtrl* owner);

    int32_t logPixelsY = 0;
    int32_t unused = 0;
    CHalvynCtrl* control = nullptr;

private:
    std::string GetSettingLocked(const std::string& name);

    std::recursive_mutex m_mutex;
    std::map<std::string, std::string> m_settings;
    std::map<std::string, std::unique_ptr<platform::Font>> m_fonts;
};
