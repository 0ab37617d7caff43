/*
 * Shared behaviour of the agent's dialogs: logging under the category of the derived dialog,
 * readable names for tray notifications, and handling of the upgrade check's answers. WindowProc
 * is the entry for those answers; it sends an available upgrade to OnUpgradeMessage and the other
 * results to OnProductUpToDateMessage, and leaves the rest to the platform's default handling. The
 * logger exists only after the first GetLogger() call, and Log() depends on that call having been
 * made.
 */
#include "app/BaseDlg.h"

#include "DovrelBase/cpp/BaseSettings.h"
#include "DovrelBase/cpp/Log.h"
#include "DovrelBase/cpp/StringFormat.h"
#include "DovrelBase/cpp/SysUtil.h"
#include "app/CUpgradeInfo.h"
#include "app/SupportContacts.h"
#include "app/TransferDlgSupport.h"
#include "platform/ui/DialogFrontEnd.h"
#include "platform/ui/MessageBox.h"

BaseDlg::BaseDlg(int templateId, std::string title, int width, int height)
    : platform::Dialog(templateId, std::move(title), width, height) {}

BaseDlg::~BaseDlg() = default;

// The logger cannot be made in the constructor, because its category comes from a pure virtual
// that only the derived dialog supplies. m_logger owns it; callers get a borrowed pointer.
CLog* BaseDlg::GetLogger() {
    if (!m_logger)
        m_logger.reset(::GetLogger(GetLogCategory()));
    return m_logger.get();
}

// Tests the field instead of calling GetLogger(), so a line logged before the first GetLogger()
// call is dropped and the answer is false.
bool BaseDlg::Log(int level, const std::string& text) {
    if (!m_logger)
        return false;
    return m_logger->LogMessage(level, text);
}

std::string BaseDlg::GetTrayMessageName(uint32_t notification) {
    static const char* const mouse[] = {
        "WM_MOUSEMOVE",  "WM_LBUTTONDOWN",   "WM_LBUTTONUP",   "WM_LBUTTONDBLCLK", "WM_RBUTTONDOWN",
        "WM_RBUTTONUP",  "WM_RBUTTONDBLCLK", "WM_MBUTTONDOWN", "WM_MBUTTONUP",     "WM_MBUTTONDBLCLK",
        "WM_MOUSEWHEEL", "WM_XBUTTONDOWN",   "WM_XBUTTONUP",   "WM_XBUTTONDBLCLK", "WM_MOUSEHWHEEL"};
    static const char* const codes[] = {"NIN_SELECT",      "NON_KEYSELECT",      "NIN_BALLOONSHOW",
                                        "NIN_BALLOONHIDE", "NIN_BALLOONTIMEOUT", "NIN_BALLOONUSERCLICK",
                                        "NIN_POPUPOPEN",   "NIN_POPUPCLOSE"};
    // The bounds match the table's 15 entries: 0x205 gives index 5, WM_RBUTTONUP. A new name must
    // go in at its numeric place, and the upper bound must move with it.
    if (notification >= 0x200 && notification <= 0x20E)
        return mouse[notification - 0x200];
    if (notification >= 0x400 && notification <= 0x407)
        return codes[notification - 0x400];
    return "-UNKNOWN-";
}

LRESULT BaseDlg::WindowProc(uint32_t message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
    case platform::WM_INITDIALOG: {
        // Until OnInitDialog has filled the controls they hold the template's placeholder texts:
        // the dialog is drawn once it is set up.
        platform::ScopedDrawingHold hold(*this);
        return DefWindowProc(message, wParam, lParam);
    }
    case MSGB_PRODUCT_UPGRADE:
        return OnUpgradeMessage(lParam);
    case MSGB_PRODUCT_UP_TO_DATE:
        OnProductUpToDateMessage(wParam, lParam);
        return 0;
    default:
        return DefWindowProc(message, wParam, lParam);
    }
}

LRESULT BaseDlg::OnUpgradeMessage(LPARAM lParam) {
    // Ownership is taken before anything else, so the record is freed on each way out of the
    // method.
    std::unique_ptr<UpgradeInformation> upgrade(reinterpret_cast<UpgradeInformation*>(lParam));
    if (!upgrade) {
        LogTo(GetLogger(), kLogError, "BaseDlg::OnUpgradeMessage - Upgrade information is NULL");
        return 0;
    }
    CUpgradeInfo dialog(std::move(*upgrade));
    dialog.DoModal();
    return 1;
}

void BaseDlg::OnProductUpToDateMessage(WPARAM cause, LPARAM lParam) {
    const char* caption = "Upgrade Status";
    switch (lParam) {
    case 0:
        platform::MessageBox(GetSafeHwnd(), "Product is up-to-date!", caption, platform::MB_ICONWARNING);
        break;
    case 1: {
        // The check asks the site's server: the reason names it.
        BaseSettings settings(GetLogger());
        const std::string server = transfer_dlg::ServerText(settings.GetRemoteHost(),
                                                            static_cast<int32_t>(settings.GetRemotePort()));
        // The reason is added only for a nonzero cause; with 0 the server did reply, and the text
        // goes straight on to the advice to try later.
        platform::MessageBox(
            GetSafeHwnd(),
            "An error occurred while checking for a production upgrade." +
                (cause != 0
                     ? "\n\nReason: " + transfer_dlg::NetworkCause(static_cast<uint32_t>(cause)) + server
                     : std::string()) +
                "\n\nPlease try again later.",
            caption, platform::MB_ICONERROR);
        break;
    }
    case 2:
        // The box is the fallback for a line that the log did not take.
        if (!Log(kLogWarn, "Checking for Product Upgrades Not Supported!"))
            platform::MessageBox(GetSafeHwnd(), "Checking for Product Upgrades Not Supported!", caption,
                                 platform::MB_ICONWARNING);
        break;
    // Logged without a box, so a server that has no upgrade page does not interrupt the user.
    case 404:
        Log(kLogInfo,
            "BaseDlg::OnProductUpToDateMessage - HTTP 404 encountered while checking for product update");
        break;
    default:
        platform::MessageBox(GetSafeHwnd(),
                             StringFormat("An unexpected error <%d> occurred while checking for a production "
                                          "upgrade.\n\nPlease contact %s for assistance.",
                                          static_cast<int>(lParam), kSupportEmail),
                             caption, platform::MB_ICONERROR);
        break;
    }
}
