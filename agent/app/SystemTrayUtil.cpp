/*
 * Adds, keeps and removes a dialog's notification-area icon on state that the caller owns: the
 * notification data and a flag telling whether the icon is in place. OnMinimize creates the data
 * on first use, adds the icon if the flag is false and hides the window; DeleteNotification undoes
 * the adding. The flag ties them together, so repeated minimising adds one icon and deleting twice
 * is harmless.
 */
#include "app/SystemTrayUtil.h"

#include "DovrelBase/cpp/Log.h"
#include "DovrelBase/cpp/StringFormat.h"
#include "DovrelBase/cpp/SysUtil.h"
#include "DovrelBase/cpp/WindowMessages.h"
#include "platform/core/Win32Error.h"

namespace SystemTrayUtil {

std::unique_ptr<platform::NOTIFYICONDATA> CreateNotification(platform::HWND window, uint32_t icon) {
    auto data = std::make_unique<platform::NOTIFYICONDATA>();
    data->cbSize = 508;
    data->hWnd = window;
    data->uID = 1;
    data->uFlags = platform::NIF_MESSAGE | platform::NIF_ICON;
    // Events on the icon reach the window as this message, which SystemTrayDlg::WindowProc passes
    // to OnSystemTrayNotify.
    data->uCallbackMessage = MSGB_SYSTEM_TRAY_NOTIFY;
    data->hIcon = icon;
    return data;
}

void OnMinimize(const std::string& where, CLog* logger, platform::Dialog& window, uint32_t icon,
                std::unique_ptr<platform::NOTIFYICONDATA>& notification, bool& iconAdded) {
    SetMinimumWindowPlacement("SystemTrayUtil::OnMinimize", logger, window);
    // Created once and then reused, so the icon argument counts only on the first call. Deleting
    // needs the same window and id as adding, which is why the data is kept.
    if (!notification)
        notification = CreateNotification(window.GetSafeHwnd(), icon);
    // The flag turns true only when adding succeeds, so after a failure the next minimise tries
    // again, with the window handle and title read afresh. The window is hidden in either case.
    if (!iconAdded) {
        notification->hWnd = window.GetSafeHwnd();
        notification->szTip = window.GetWindowText();
        if (platform::Shell_NotifyIcon(platform::NIM_ADD, *notification))
            iconAdded = true;
        else
            LogTo(logger, kLogInfo,
                  StringFormat("%s - Shell_NotifyICon failed for <%s> with error %s",
                               "SystemTrayUtil::OnMinimize", where.c_str(),
                               SysUtil::GetErrorText(platform::GetLastError()).c_str()));
    }
    window.ShowWindow(platform::SW_MINIMIZE);
    window.ShowWindow(platform::SW_HIDE);
}

void SetMinimumWindowPlacement(const std::string& /*where*/, CLog* /*logger*/, platform::Dialog& /*window*/) {
    // There is no task bar to shrink towards; the window's own rectangle stays as it is.
}

void DeleteNotification(CLog* logger, bool& iconAdded, platform::NOTIFYICONDATA* notification) {
    const char* where = "SystemTrayDlg::~SystemTrayDlg";
    // Null means the window was never minimised through OnMinimize, so there is nothing to remove.
    if (!notification) {
        LogTo(logger, kLogInfo,
              StringFormat("%s - called for %s.  No action taken, NOTIFYICONDATA is NULL",
                           "SystemTrayUtil::DeleteNotification", where));
        return;
    }
    // The data can exist without an icon, namely when adding it failed.
    if (!iconAdded) {
        LogTo(logger, kLogInfo,
              StringFormat("%s - called for %s.  No action taken, Tray has not been initialized",
                           "SystemTrayUtil::DeleteNotification", where));
        return;
    }
    if (!platform::Shell_NotifyIcon(platform::NIM_DELETE, *notification))
        LogTo(logger, kLogInfo,
              StringFormat("%s - Shell_NotifyICon failed for <%s> with error %s",
                           "SystemTrayUtil::DeleteNotification", where,
                           SysUtil::GetErrorText(platform::GetLastError()).c_str()));
    // Cleared even if the removal failed, so a second call stops at the check above. The data
    // itself is not freed here; it stays with the caller.
    iconAdded = false;
}

} // namespace SystemTrayUtil
