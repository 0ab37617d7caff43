// A window of the thread that makes it, standing for a dialog: it records every message sent to it.
#pragma once

#include "platform/win/Window.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace testsupport {

class RecordingWindow {
public:
    struct Message {
        uint32_t message = 0;
        platform::WPARAM wParam = 0;
        platform::LPARAM lParam = 0;
        // For a message whose lParam points to a text only while it is sent (see CarriesText): a
        // copy of the text, "<null>" for none.
        std::string text;
        bool operator==(const Message&) const = default;
    };
    // Whether the message's lParam is a text pointer to copy.
    using CarriesText = std::function<bool(uint32_t message, platform::WPARAM wParam)>;
    // What the window answers (0 when not given).
    using Answer = std::function<platform::LRESULT(uint32_t message)>;

    explicit RecordingWindow(const std::string& name = "recording-window", CarriesText carriesText = {},
                             Answer answer = {});
    ~RecordingWindow();
    RecordingWindow(const RecordingWindow&) = delete;
    RecordingWindow& operator=(const RecordingWindow&) = delete;

    platform::HWND handle() const { return m_window; }
    const std::vector<Message>& messages() const { return m_messages; }
    // The messages of one kind, in the order they came.
    std::vector<Message> Of(uint32_t message) const;
    // Forgets the messages recorded so far.
    void Clear() { m_messages.clear(); }

private:
    CarriesText m_carriesText;
    Answer m_answer;
    std::vector<Message> m_messages;
    platform::HWND m_window = 0;
};

} // namespace testsupport
