/*
 * Puts a question with a fixed set of buttons to whoever can answer it and returns the button, or
 * for a choice box the index, that was taken. Both kinds of box try the same sources in the same
 * order: the installed script, then the question terminal, then the default, which is reported as
 * a line of text. The script state is one process-wide object behind a mutex, shared by the boxes,
 * CanAskUser and ScopedMessageBoxScript. The terminal path works on names and indexes only, so a
 * typed box turns its buttons into names first and maps the index back afterwards.
 */
#include "platform/ui/MessageBox.h"

#include "platform/ui/DialogFrontEnd.h"
#include "platform/ui/TerminalPrompt.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <iostream>

namespace platform {

namespace {

// The flag is separate from the queue because an installed script with no answers left still
// answers, with the default, and still records the box.
struct Script {
    std::mutex mutex;
    std::condition_variable changed;
    bool installed = false;
    std::deque<int> answers;
    std::vector<MessageBoxRecord> boxes;
};

// Allocated once and never deleted, so the mutex stays usable for boxes asked while static objects
// are being destroyed at exit.
Script& TheScript() {
    static Script* script = new Script;
    return *script;
}

// The terminal matches an answer by first letter, so the names within one set of buttons must
// start differently, as Abort, Retry and Ignore do.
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

// Asks until one of `names` is chosen by its first letter; an empty line or the end of the input
// takes the default, an interrupted prompt `whenInterrupted`. The index of the name.
size_t AskOnTerminal(const std::string& text, const std::string& caption,
                     const std::vector<std::string>& names, size_t fallback, size_t whenInterrupted) {
    if (PromptsInterrupted())
        return whenInterrupted; // asked after the stop: nobody is to answer it
    ScopedTerminalPrompt prompt("message box <" + caption + ">");
    std::string choices;
    for (const std::string& name : names)
        choices += (choices.empty() ? "" : "/") + name;
    // An answer that matches no name asks the whole question again, without a limit on the tries.
    for (;;) {
        WriteQuestion("\n== " + caption + " ==\n" + text + "\n[" + choices + "] (default " + names[fallback] +
                      "): ");
        std::string line;
        const PromptRead read = ReadPromptLine(line);
        if (read == PromptRead::Interrupted)
            return whenInterrupted;
        if (read == PromptRead::End)
            return fallback;
        if (line.empty())
            return fallback;
        for (size_t i = 0; i < names.size(); ++i) {
            // Only the first character counts, so "n", "No" and "nothing" all take No. The casts
            // matter because tolower is undefined for a negative char.
            if (std::tolower(static_cast<unsigned char>(line[0])) ==
                std::tolower(static_cast<unsigned char>(names[i][0])))
                return i;
        }
    }
}

// Maps the type to names and indexes, asks, and maps the index back to a button. For
// MB_YESNOCANCEL with MB_DEFBUTTON2 the names are Yes, No, Cancel, the default index is 1 and the
// interrupted index is 2.
int AskOnTerminal(const std::string& text, const std::string& caption, uint32_t type) {
    const std::vector<int> buttons = MessageBoxButtons(type);
    const int fallback = MessageBoxDefaultButton(type);
    std::vector<std::string> names;
    size_t fallbackIndex = 0;
    for (size_t i = 0; i < buttons.size(); ++i) {
        names.push_back(ButtonName(buttons[i]));
        if (buttons[i] == fallback)
            fallbackIndex = i;
    }
    // Interrupted: the button that stops rather than goes on.
    size_t interruptedIndex = fallbackIndex;
    // Cancel is looked up last so that it wins over No: Yes/No/Cancel ends at index 2, Yes/No at
    // index 1. A set with neither, such as Abort/Retry/Ignore, keeps the default.
    for (const int stopping : {kIdNo, kIdCancel}) {
        const auto found = std::find(buttons.begin(), buttons.end(), stopping);
        if (found != buttons.end())
            interruptedIndex = static_cast<size_t>(found - buttons.begin());
    }
    return buttons[AskOnTerminal(text, caption, names, fallbackIndex, interruptedIndex)];
}

// The line a box writes when nobody can answer it.
void ReportUnanswered(const std::string& text, const std::string& caption, const std::string& answer) {
    // Line breaks become blanks so that the report stays on one line of the log.
    std::string flat = text;
    for (char& c : flat)
        if (c == '\n' || c == '\r')
            c = ' ';
    WriteToTerminal("message box <" + caption + "> <" + flat + "> answered " + answer + " (no terminal)\n");
}

// Takes the next scripted answer (or `fallback`) and records the box, when answers are scripted.
bool TakeScripted(MessageBoxRecord& record, int fallback) {
    // The lock is held from the check to the recording, so boxes of several threads are recorded
    // in the order in which they took their answers.
    std::lock_guard guard(TheScript().mutex);
    if (!TheScript().installed)
        return false;
    if (!TheScript().answers.empty()) {
        record.answer = TheScript().answers.front();
        TheScript().answers.pop_front();
        record.scripted = true;
    } else {
        // `scripted` stays false here, which lets a test tell a default from a queued answer.
        record.answer = fallback;
    }
    TheScript().boxes.push_back(record);
    TheScript().changed.notify_all();
    return true;
}

} // namespace

std::vector<int> MessageBoxButtons(uint32_t type) {
    // The low four bits select the set; icon and default-button bits are masked off. MB_YESNO |
    // MB_ICONQUESTION | MB_DEFBUTTON2 is 0x124, and 0x124 & 0xF is 4, so Yes/No.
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
    // MB_DEFBUTTON2 is 0x100, which shifts down to index 1, the second button. An index past the
    // set takes the first button: MB_DEFBUTTON3 with MB_YESNO gives 2 of 2 buttons, hence Yes.
    const size_t index = (type >> 8) & 0xF;
    return index < buttons.size() ? buttons[index] : buttons.front();
}

int MessageBox(HWND /*owner*/, const std::string& text, const std::string& caption, uint32_t type) {
    MessageBoxRecord record{text, caption, type, 0, false};
    // The script comes before the terminal, so a test run from a terminal does not stop to ask. A
    // queued answer is returned as it stands, without a check that the type has that button.
    if (TakeScripted(record, MessageBoxDefaultButton(type)))
        return record.answer;
    if (HasQuestionTerminal())
        return AskOnTerminal(text, caption, type);
    const int answer = MessageBoxDefaultButton(type);
    ReportUnanswered(text, caption, ButtonName(answer));
    return answer;
}

size_t MessageBoxChoice(HWND /*owner*/, const std::string& text, const std::string& caption,
                        const std::vector<std::string>& choices, size_t defaultChoice, size_t cancelChoice) {
    // With no choices the returned 0 is not a valid index, so a caller must not use it to look up
    // a choice.
    if (choices.empty())
        return 0;
    // Both indexes are brought into range before use, since they subscript `choices` later; a
    // cancel index out of range falls back to the default.
    const size_t fallback = defaultChoice < choices.size() ? defaultChoice : 0;
    const size_t whenInterrupted = cancelChoice < choices.size() ? cancelChoice : fallback;
    MessageBoxRecord record{text, caption, 0, 0, false};
    // A queued -1, or 3 with three choices, yields the default, while the recorded box keeps the
    // number that was queued.
    if (TakeScripted(record, static_cast<int>(fallback)))
        return record.answer >= 0 && static_cast<size_t>(record.answer) < choices.size()
                   ? static_cast<size_t>(record.answer)
                   : fallback;
    if (HasQuestionTerminal())
        return AskOnTerminal(text, caption, choices, fallback, whenInterrupted);
    ReportUnanswered(text, caption, choices[fallback]);
    return fallback;
}

bool CanAskUser() {
    {
        // The inner block releases the script's lock before the terminal is examined.
        std::lock_guard guard(TheScript().mutex);
        if (TheScript().installed)
            return true;
    }
    return HasQuestionTerminal();
}

ScopedMessageBoxScript::ScopedMessageBoxScript(std::vector<int> answers) {
    std::lock_guard guard(TheScript().mutex);
    TheScript().installed = true;
    TheScript().answers.assign(answers.begin(), answers.end());
    TheScript().boxes.clear();
}

// The recorded boxes go too, so a test must read Boxes() before the object ends.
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

// Returns a copy made under the lock, which later boxes do not change.
std::vector<MessageBoxRecord> ScopedMessageBoxScript::Boxes() const {
    std::lock_guard guard(TheScript().mutex);
    return TheScript().boxes;
}

} // namespace platform
