/*
 * Creates a window whose callback appends each message to a list and then answers it, so the
 * traffic can be read back in order of arrival.
 */
#include "tools/testsupport/RecordingWindow.h"

namespace testsupport {

RecordingWindow::RecordingWindow(const std::string& name, CarriesText carriesText, Answer answer)
    : m_carriesText(std::move(carriesText)), m_answer(std::move(answer)) {
    m_window = platform::CreateWindow(
        [this](platform::HWND, uint32_t message, platform::WPARAM wParam, platform::LPARAM lParam) {
            Message record{message, wParam, lParam, {}};
            if (m_carriesText && m_carriesText(message, wParam)) {
                const char* text = reinterpret_cast<const char*>(lParam);
                record.text = text ? text : "<null>";
            }
            // Stored before answering, so an answer callback that reads the list finds this
            // message in it.
            m_messages.push_back(std::move(record));
            return m_answer ? m_answer(message) : platform::LRESULT{0};
        },
        name);
}

RecordingWindow::~RecordingWindow() {
    // The callback holds this object's address, so the window goes first, while the members still
    // exist.
    platform::DestroyWindow(m_window);
}

std::vector<RecordingWindow::Message> RecordingWindow::Of(uint32_t message) const {
    std::vector<Message> found;
    for (const Message& m : m_messages)
        if (m.message == message)
            found.push_back(m);
    return found;
}

} // namespace testsupport
