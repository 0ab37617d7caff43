/*
 * Keeps the set of notification icons and turns each change or popup into a line of text.
 * Shell_NotifyIcon checks and updates the set, and it and ShowTrayPopup hand their line to Show,
 * which stores it and passes it to the current dialog front-end if there is one. The set and the
 * lines share one mutex, which is released before the front-end is called.
 */
#include "platform/ui/NotifyIcon.h"

#include "platform/core/Win32Error.h"
#include "platform/ui/DialogFrontEnd.h"

#include <mutex>
#include <set>
#include <utility>

namespace platform {

namespace {

struct Tray {
    std::mutex mutex;
    std::set<std::pair<HWND, uint32_t>> icons;
    std::vector<std::string> lines;
};

Tray& TheTray() {
    static Tray* tray = new Tray;
    return *tray;
}

// The front-end is called outside the lock, so it may itself use the functions here without a
// deadlock.
void Show(const std::string& line) {
    {
        std::lock_guard guard(TheTray().mutex);
        TheTray().lines.push_back(line);
    }
    if (auto frontEnd = GetDialogFrontEnd())
        frontEnd->TrayLine(line);
}

} // namespace

bool Shell_NotifyIcon(uint32_t command, const NOTIFYICONDATA& data) {
    const auto key = std::make_pair(data.hWnd, data.uID);
    // Filled under the lock but shown after it, because Show locks the same mutex, which is not
    // recursive.
    std::string line;
    {
        std::lock_guard guard(TheTray().mutex);
        auto& icons = TheTray().icons;
        switch (command) {
        case NIM_ADD:
            // The window is tested first, so a dead one never enters the set; insert then reports
            // a duplicate through `second`.
            if (!IsWindow(data.hWnd) || !icons.insert(key).second) {
                SetLastError(kErrorInvalidWindowHandle);
                return false;
            }
            line = "icon added" + (data.szTip.empty() ? std::string() : ": " + data.szTip);
            break;
        case NIM_MODIFY:
            if (!icons.count(key)) {
                SetLastError(kErrorInvalidWindowHandle);
                return false;
            }
            line = "icon changed" + (data.szTip.empty() ? std::string() : ": " + data.szTip);
            break;
        case NIM_DELETE:
            // No window check here: an icon can still be removed after its window is gone.
            if (!icons.erase(key)) {
                SetLastError(kErrorInvalidWindowHandle);
                return false;
            }
            line = "icon removed";
            break;
        default:
            SetLastError(87);
            return false;
        }
    }
    Show(line);
    SetLastError(0);
    return true;
}

bool HasNotifyIcon(HWND window, uint32_t id) {
    std::lock_guard guard(TheTray().mutex);
    return TheTray().icons.count({window, id}) != 0;
}

void ShowTrayPopup(const std::string& title, const std::string& text) {
    std::string flat = text;
    for (char& c : flat)
        if (c == '\n' || c == '\r')
            c = ' ';
    Show(title + ": " + flat);
}

// The lines are never cleared, so a test sees those of earlier tests too.
std::vector<std::string> TrayLines() {
    std::lock_guard guard(TheTray().mutex);
    return TheTray().lines;
}

} // namespace platform
