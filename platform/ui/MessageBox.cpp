#include "platform/ui/MessageBox.h"

#include "platform/ui/DialogFrontEnd.h"

#include <poll.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <iostream>
#include <thread>

namespace platform {

namespace {

struct Script {
    std::mutex mutex;
    std::condition_variable changed;
    bool installed = false;
    std::deque<int> answers;
    std::vector<MessageBoxRecord> boxes;
};

Script& TheScript() {
    static Script* script = new Script;
    return *script;
}

const char* ButtonName(int button) {
    switch (button) {
    case kIdOk:
        return "OK";
    case kIdCancel:
        return "Cancel";
    case kIdAbort:
        return "Abort";
    case kIdRetry:
        return "Retry";
    case kIdIgnore:
        return "Ignore";
    case kIdYes:
        return "Yes";
    case kIdNo:
        return "No";
    default:
        return "?";
    }
}

// Reads one line from standard input while the thread's windows go on handling sent messages.
bool ReadLineHandlingSends(std::string& line) {
    line.clear();
    for (;;) {
        pollfd input{STDIN_FILENO, POLLIN, 0};
        const int ready = ::poll(&input, 1, 50);
        if (ready > 0) {
            char c = 0;
            const ssize_t got = ::read(STDIN_FILENO, &c, 1);
            if (got <= 0)
                return !line.empty();
            if (c == '\n')
                return true;
            line += c;
            continue;
        }
        PumpSentMessages();
    }
}

int AskOnTerminal(const std::string& text, const std::string& caption, uint32_t type) {
    const std::vector<int> buttons = MessageBoxButtons(type);
    const int fallback = MessageBoxDefaultButton(type);
    std::string choices;
    for (int button : buttons)
        choices += std::string(choices.empty() ? "" : "/") + ButtonName(button);
    for (;;) {
        std::cerr << "\n== " << caption << " ==\n"
                  << text << "\n[" << choices << "] (default " << ButtonName(fallback) << "): " << std::flush;
        std::string line;
        if (!ReadLineHandlingSends(line))
            return fallback;
        if (line.empty())
            return fallback;
        for (int button : buttons) {
            const std::string name = ButtonName(button);
            if (std::tolower(static_cast<unsigned char>(line[0])) ==
                std::tolower(static_cast<unsigned char>(name[0])))
                return button;
        }
    }
}

} // namespace

std::vector<int> MessageBoxButtons(uint32_t type) {
    switch (type & 0xF) {
    case MB_OKCANCEL:
        return {kIdOk, kIdCancel};
    case MB_ABORTRETRYIGNORE:
        return {kIdAbort, kIdRetry, kIdIgnore};
    case MB_YESNOCANCEL:
        return {kIdYes, kIdNo, kIdCancel};
    case MB_YESNO:
        return {kIdYes, kIdNo};
    case MB_RETRYCANCEL:
        return {kIdRetry, kIdCancel};
    default:
        return {kIdOk};
    }
}

int MessageBoxDefaultButton(uint32_t type) {
    const std::vector<int> buttons = MessageBoxButtons(type);
    const size_t index = (type >> 8) & 0xF;
    return index < buttons.size() ? buttons[index] : buttons.front();
}

int MessageBox(HWND /*owner*/, const std::string& text, const std::string& caption, uint32_t type) {
    MessageBoxRecord record{text, caption, type, 0, false};
    {
        std::lock_guard guard(TheScript().mutex);
        if (TheScript().installed) {
            if (!TheScript().answers.empty()) {
                record.answer = TheScript().answers.front();
                TheScript().answers.pop_front();
                record.scripted = true;
            } else {
                record.answer = MessageBoxDefaultButton(type);
            }
            TheScript().boxes.push_back(record);
            TheScript().changed.notify_all();
            return record.answer;
        }
    }
    AnnouncePrompt("message box <" + caption + ">");
    if (::isatty(STDIN_FILENO))
        return AskOnTerminal(text, caption, type);
    const int answer = MessageBoxDefaultButton(type);
    std::string flat = text;
    for (char& c : flat)
        if (c == '\n' || c == '\r')
            c = ' ';
    std::cerr << "message box <" << caption << "> <" << flat << "> answered " << ButtonName(answer)
              << " (no terminal)\n";
    return answer;
}

ScopedMessageBoxScript::ScopedMessageBoxScript(std::vector<int> answers) {
    std::lock_guard guard(TheScript().mutex);
    TheScript().installed = true;
    TheScript().answers.assign(answers.begin(), answers.end());
    TheScript().boxes.clear();
}

ScopedMessageBoxScript::~ScopedMessageBoxScript() {
    std::lock_guard guard(TheScript().mutex);
    TheScript().installed = false;
    TheScript().answers.clear();
    TheScript().boxes.clear();
}

void ScopedMessageBoxScript::Queue(int answer) {
    std::lock_guard guard(TheScript().mutex);
    TheScript().answers.push_back(answer);
}

std::vector<MessageBoxRecord> ScopedMessageBoxScript::Boxes() const {
    std::lock_guard guard(TheScript().mutex);
    return TheScript().boxes;
}

bool ScopedMessageBoxScript::WaitForBoxes(size_t count, uint32_t timeoutMs) const {
    std::unique_lock lock(TheScript().mutex);
    return TheScript().changed.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                                        [count] { return TheScript().boxes.size() >= count; });
}

} // namespace platform
