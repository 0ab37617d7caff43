/*
 * Lists the open dialogs in the order they first reported a window, so that the newest living one
 * can be found, and hands each notification on to the next front-end after the mutex is released.
 */
#include "control/host/OpenDialogs.h"

#include <algorithm>

void OpenDialogs::DialogChanged(const platform::Dialog& dialog) {
    // Called while the dialog holds its own lock: only its lock-free identity is read.
    const platform::HWND window = dialog.GetSafeHwnd();
    if (window != 0) {
        std::lock_guard guard(m_mutex);
        // A dialog reports many changes but keeps its first place: with A then B open, a change in
        // A leaves B newest.
        const bool known = std::any_of(m_open.begin(), m_open.end(),
                                       [&dialog](const auto& open) { return open.first == &dialog; });
        if (!known)
            m_open.emplace_back(&dialog, window);
    }
    if (m_next)
        m_next->DialogChanged(dialog);
}

void OpenDialogs::DialogClosed(const platform::Dialog& dialog) {
    {
        std::lock_guard guard(m_mutex);
        std::erase_if(m_open, [&dialog](const auto& open) { return open.first == &dialog; });
    }
    if (m_next)
        m_next->DialogClosed(dialog);
}

void OpenDialogs::TrayLine(const std::string& text) {
    if (m_next)
        m_next->TrayLine(text);
}

platform::HWND OpenDialogs::Newest() const {
    std::lock_guard guard(m_mutex);
    // Skips entries whose window is already gone though their close has not been reported.
    for (auto open = m_open.rbegin(); open != m_open.rend(); ++open)
        if (platform::IsWindow(open->second))
            return open->second;
    return 0;
}
