// The notification-area icon of a progress dialog and its window placement.
#pragma once

#include "platform/ui/Dialog.h"
#include "platform/ui/NotifyIcon.h"

#include <memory>
#include <string>

class CLog;

namespace SystemTrayUtil {

// A new notification record for the window: icon id 1, message and icon flags, callback
// MSGB_SYSTEM_TRAY_NOTIFY.
std::unique_ptr<platform::NOTIFYICONDATA> CreateNotification(platform::HWND window, uint32_t icon);

// Adds the icon when not yet added, then minimises and hides the window.
void OnMinimize(const std::string& where, CLog* logger, platform::Dialog& window, uint32_t icon,
                std::unique_ptr<platform::NOTIFYICONDATA>& notification, bool& iconAdded);

// A minimised window shrinks towards the notification area. Headless, the placement is only
// recorded with the window.
void SetMinimumWindowPlacement(const std::string& where, CLog* logger, platform::Dialog& window);

// Removes the icon when it was added.
void DeleteNotification(CLog* logger, bool& iconAdded, platform::NOTIFYICONDATA* notification);

} // namespace SystemTrayUtil
