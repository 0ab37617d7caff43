// Keeps track of the control's dialogs that are open (the series picker), so that the host's
// script can reach the one a user would see: the most recent. It passes every call on to the
// front-end that was there before it.
#pragma once

#include "platform/ui/DialogFrontEnd.h"

#include <memory>
#include <mutex>
#include <utility>
#include <vector>

class OpenDialogs : public platform::DialogFrontEnd {
public:
    explicit OpenDialogs(std::shared_ptr<platform::DialogFrontEnd> next) : m_next(std::move(next)) {}

    void DialogChanged(const platform::Dialog& dialog) override;
    void DialogClosed(const platform::Dialog& dialog) override;
    void TrayLine(const std::string& text) override;

    // The window of the dialog opened last and still open; 0 when none.
    platform::HWND Newest() const;
    const std::shared_ptr<platform::DialogFrontEnd>& Next() const { return m_next; }

private:
    std::shared_ptr<platform::DialogFrontEnd> m_next;
    mutable std::mutex m_mutex;
    std::vector<std::pair<const platform::Dialog*, platform::HWND>> m_open;
};
