// The notification-area icon of a window and its popups, shown as status lines by the
// dialog front-end. The icon's callback message reaches its window like any other message.
#pragma once

#include "platform/win/Window.h"

#include <cstdint>
#include <string>
#include <vector>

namespace platform {

inline constexpr uint32_t NIM_ADD = 0;
inline constexpr uint32_t NIM_MODIFY = 1;
inline constexpr uint32_t NIM_DELETE = 2;

inline constexpr uint32_t NIF_MESSAGE = 0x1;
inline constexpr uint32_t NIF_ICON = 0x2;
inline constexpr uint32_t NIF_TIP = 0x4;

// The notification icon's record.
struct NOTIFYICONDATA {
    uint32_t cbSize = 508;
    HWND hWnd = 0;
    uint32_t uID = 0;
    uint32_t uFlags = 0;
    uint32_t uCallbackMessage = 0;
    uint32_t hIcon = 0;
    std::string szTip;
};

// Adds, changes or removes the icon of (window, id). NIM_ADD of an icon that exists and
// NIM_MODIFY / NIM_DELETE of one that does not fail (last error set).
bool Shell_NotifyIcon(uint32_t command, const NOTIFYICONDATA& data);

// True while (window, id) has an icon.
bool HasNotifyIcon(HWND window, uint32_t id);

// Shows a popup next to the notification area: one status line with its title and text.
void ShowTrayPopup(const std::string& title, const std::string& text);

// Lines shown by the notification area since the start of the process (tests).
std::vector<std::string> TrayLines();

} // namespace platform
