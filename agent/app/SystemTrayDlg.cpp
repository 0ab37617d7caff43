/*
 * Runs the progress dialog's life in the notification area: it starts hidden behind an icon, and
 * WindowProc sorts what arrives into icon events, reports of the transfer's start and system
 * commands, leaving the rest to BaseDlg. Icon events toggle the window or open a short popup with
 * the status text. Derived dialogs supply that text and say through HasEnded when start reports
 * come too late. The icon's data and the flag for its presence live here but are changed by
 * SystemTrayUtil.
 */
#include "app/SystemTrayDlg.h"

#include "DovrelBase/cpp/Log.h"
#include "DovrelBase/cpp/StringFormat.h"
#include "app/CStatusWindow.h"
#include "app/SystemTrayUtil.h"
#include "app/TickCount.h"
#include "platform/ui/DialogFrontEnd.h"
#include "platform/ui/MessageBox.h"

namespace {
constexpr uint32_t kMouseMove = 0x200;
constexpr uint32_t kLeftButtonUp = 0x202;
constexpr int kTarvoStatusGrowth = 25;
} // namespace

SystemTrayDlg::SystemTrayDlg(int templateId, std::string title, int width, int height)
    : BaseDlg(templateId, std::move(title), width, height) {}

SystemTrayDlg::~SystemTrayDlg() {
    GetLogger();
    // Does nothing but log when no icon was ever added, so a dialog that was never initialised can
    // be destroyed as well.
    SystemTrayUtil::DeleteNotification(GetLogger(), m_iconAdded, m_notification.get());
}

bool SystemTrayDlg::OnInitDialog() {
    m_icon = kIcon;
    SystemTrayUtil::SetMinimumWindowPlacement("SystemTrayDlg::OnInitDialog", GetLogger(), *this);
    // Hides the window from the start. m_icon has to be set by now, because the notification data
    // copies it when first created.
    SystemTrayUtil::OnMinimize("SystemTrayDlg::OnInitDialog", GetLogger(), *this, m_icon, m_notification,
                               m_iconAdded);
    return true;
}

void SystemTrayDlg::WaitForThreadCompletion(uint32_t /*threadWaitTimeout*/) {
    Log(kLogInfo, "SystemTrayDlg::WaitForThreadCompletion - Wait For Thread Completion not implemented yet");
}

LRESULT SystemTrayDlg::WindowProc(uint32_t message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
    case MSGB_SYSTEM_TRAY_NOTIFY:
        OnSystemTrayNotify(wParam, lParam);
        return 1;
    case MSGB_IS_TARVO_SERVICE_ENABLED:
    case MSGB_UDP_LISTENER_IS_ENABLED:
        // The report is still answered with 1, as handled, but neither the status text nor the
        // window's size changes once the end is shown.
        if (HasEnded()) {
            Log(kLogInfo, StringFormat("SystemTrayDlg::WindowProc - start report <0x%04x><%d> after the end: "
                                       "not shown",
                                       message, static_cast<int>(lParam)));
            return 1;
        }
        return OnStartReport(message, lParam);
    case WM_SYSCOMMAND:
        OnSysCommand(static_cast<uint32_t>(wParam), lParam);
        return 0;
    default:
        return BaseDlg::WindowProc(message, wParam, lParam);
    }
}

LRESULT SystemTrayDlg::OnStartReport(uint32_t message, LPARAM lParam) {
    switch (message) {
    case MSGB_IS_TARVO_SERVICE_ENABLED:
        // A non-zero lParam means the service is available; zero makes the window grow, become
        // visible and explain itself in a popup.
        if (lParam != 0)
            SetStatusText("Tarvo Service is Enabled");
        else
            ExpandWindowForTarvoStatus(
                "SystemTrayDlg::OnIsTarvoServiceEnabled", "Tarvo Not Enabled",
                "Bandwidth Optimization Available\nClick Here\nTo Learn How To Enable");
        return 1;
    case MSGB_UDP_LISTENER_IS_ENABLED:
        if (lParam != 0) {
            SetStatusText("UDP Configuration Verified");
            SetStatusText("Preparing...");
        } else {
            ExpandWindowForTarvoStatus("SystemTrayDlg::OnUdpListenerIsEnabled", "Unable To Verify UDP",
                                       "UDP is not available");
        }
        return 1;
    default:
        return 1;
    }
}

void SystemTrayDlg::OnMinimize() {
    SystemTrayUtil::OnMinimize("SystemTrayDlg::OnMinimize", GetLogger(), *this, m_icon, m_notification,
                               m_iconAdded);
}

void SystemTrayDlg::OnRestore() {
    // The icon stays in place and m_iconAdded stays true, so the next minimise does not add a
    // second one.
    ShowWindow(platform::SW_RESTORE);
    ShowWindow(platform::SW_SHOWNORMAL);
}

void SystemTrayDlg::OnSysCommand(uint32_t commandId, LPARAM position) {
    // On Windows the low four bits of a system command are used by the system itself, so they are
    // cleared before the ranges are compared: 0xF012 becomes 0xF010. The masked value only decides
    // whether the command is logged.
    const uint32_t masked = commandId & 0xFFFFFFF0u;
    const bool standard = (masked >= SC_SIZE && masked <= SC_MOUSEMENU) || masked == SC_KEYMENU ||
                          (masked >= SC_ARRANGE && masked <= SC_CONTEXTHELP);
    if (!standard)
        Log(kLogInfo, StringFormat("%s - SysCommand::%s <%04d><0x%08x> masked <0x%08x> -  <%04d><0x%08x>",
                                   "SystemTrayDlg::OnSysCommand", "", commandId, commandId, masked,
                                   static_cast<int>(position), static_cast<unsigned>(position)));
    if (commandId == SC_MINIMIZE)
        OnMinimize();
    else if (commandId == SC_RESTORE)
        OnRestore();
    else
        DefWindowProc(WM_SYSCOMMAND, commandId, position);
}

LRESULT SystemTrayDlg::OnSystemTrayNotify(WPARAM iconId, LPARAM notification) {
    const uint32_t code = static_cast<uint32_t>(notification);
    const std::string name = GetTrayMessageName(code);
    // Mouse codes are kept out of the log, since each movement over the icon would otherwise add a
    // line.
    if (code < 0x200 || code > 0x20E)
        Log(kLogInfo, StringFormat("<%s> - Message <%03d><0x%04x><%s>", "SystemTrayDlg::OnSystemTrayNotify",
                                   code, code, name.c_str()));
    if (code == kMouseMove) {
        // The empty message makes the popup show the dialog's current status text.
        ShowStatusWindow("SystemTrayDlg::OnSystemTrayNotify", "");
    } else if (code == kLeftButtonUp) {
        // A click toggles the window, and acts on the button's release only; the press falls into
        // the ignored range below.
        if (IsWindowVisible())
            OnMinimize();
        else
            OnRestore();
    } else if ((code >= 0x201 && code <= 0x20E) || (code >= 0x400 && code <= 0x407)) {
        // nothing to do
    } else {
        // Only codes outside both ranges get here, so 0x300 is logged twice: by the general line
        // above and here with the icon's id.
        Log(kLogInfo, StringFormat("%s - UNHANDLED EVENT WARNING <%03d><0x%04x>::<%03d><0x%04x><%s>",
                                   "SystemTrayDlg::OnSystemTrayNotify", static_cast<int>(iconId),
                                   static_cast<unsigned>(iconId), code, code, name.c_str()));
    }
    return 1;
}

bool SystemTrayDlg::HasWaitTimedOut(const std::string& where, uint32_t startTick) {
    // Unsigned subtraction stays right when the tick count wraps: from 0xFFFFFFF0 to 0x00000010
    // gives 32 ms.
    const uint32_t elapsed = GetTickCount() - startTick;
    const uint32_t limit = m_threadWaitTimeout == 0 ? kConfirmedCloseWaitTimeout : m_threadWaitTimeout;
    // The limit itself is still within time: with 20000 ms set, 20000 keeps waiting and 20001 ends
    // the wait.
    if (elapsed <= limit)
        return false;
    Log(kLogInfo, StringFormat("%s - thread completion wait loop is exiting after <%6.2f> second timeout",
                               where.c_str(), elapsed / 1000.0));
    return true;
}

void SystemTrayDlg::ExpandWindowForTarvoStatus(const std::string& /*where*/, const std::string& title,
                                               const std::string& message) {
    platform::WindowRect rect = GetWindowRect();
    // The growth adds up: each call makes the window another 25 taller, and nothing here shrinks
    // it again.
    rect.bottom += kTarvoStatusGrowth;
    SetWindowRect(rect);
    ShowWindow(platform::SW_SHOW);
    DisplayBalloon(title, message);
}

void SystemTrayDlg::DisplayBalloon(const std::string& /*title*/, const std::string& message) {
    ShowStatusWindow("SystemTrayDlg::DisplayBalloon", message);
}

void SystemTrayDlg::ShowStatusWindow(const std::string& /*where*/, const std::string& message) {
    // A call made while a popup is up returns at once and its message is dropped, so popups never
    // nest. The flag is a plain bool without a lock, which means calls belong on one thread.
    if (m_showing)
        return;
    m_showing = true;
    CStatusWindow popup(GetSafeHwnd(), "Perovex Transfer Agent");
    popup.SetStatusText(message.empty() ? GetStatusText() : message);
    popup.Show();
    popup.Hide();
    m_showing = false;
}

// Ends the dialog with the OK result when there is nobody to ask; otherwise it returns and leaves
// the dialog open.
void SystemTrayDlg::CloseWhenUnattended() {
    if (platform::CanAskUser())
        return;
    Log(kLogInfo, "SystemTrayDlg::CloseWhenUnattended - nobody can read the dialog: it closes now");
    EndDialog(platform::kIdOk);
}

void SystemTrayDlg::TellHowToClose() {
    if (!platform::CanAskUser())
        return; // the window closes by itself as soon as its work has ended
    if (m_toldHowToClose)
        return;
    // Set only after both checks, so a call made while nobody can be asked does not use up the one
    // announcement.
    m_toldHowToClose = true;
    const std::string text = "Press Ctrl-C to close this window (it closes by itself in 5 minutes).";
    Log(kLogInfo, "SystemTrayDlg::TellHowToClose - " + text);
    // The front end can be null, as it is once the program has cleared it; the line then goes to
    // the log only.
    if (const auto frontEnd = platform::GetDialogFrontEnd())
        frontEnd->TrayLine(text);
}
