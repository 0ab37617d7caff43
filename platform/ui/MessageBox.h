// Message boxes: a prompt on the terminal when standard input is one; otherwise the default
// button, logged to standard error; tests queue the answers. While a box waits for its answer,
// messages sent to the calling thread's windows are still handled.
#pragma once

#include "platform/ui/Dialog.h"

#include <cstdint>
#include <string>
#include <vector>

namespace platform {

// Buttons.
inline constexpr uint32_t MB_OK = 0x0;
inline constexpr uint32_t MB_OKCANCEL = 0x1;
inline constexpr uint32_t MB_ABORTRETRYIGNORE = 0x2;
inline constexpr uint32_t MB_YESNOCANCEL = 0x3;
inline constexpr uint32_t MB_YESNO = 0x4;
inline constexpr uint32_t MB_RETRYCANCEL = 0x5;
// Icons.
inline constexpr uint32_t MB_ICONERROR = 0x10;
inline constexpr uint32_t MB_ICONHAND = 0x10;
inline constexpr uint32_t MB_ICONSTOP = 0x10;
inline constexpr uint32_t MB_ICONQUESTION = 0x20;
inline constexpr uint32_t MB_ICONWARNING = 0x30;
inline constexpr uint32_t MB_ICONEXCLAMATION = 0x30;
inline constexpr uint32_t MB_ICONINFORMATION = 0x40;
// Default button.
inline constexpr uint32_t MB_DEFBUTTON1 = 0x000;
inline constexpr uint32_t MB_DEFBUTTON2 = 0x100;
inline constexpr uint32_t MB_DEFBUTTON3 = 0x200;

// Shows a box and returns the button chosen (kIdOk, kIdYes, ...). `owner` may be 0.
int MessageBox(HWND owner, const std::string& text, const std::string& caption, uint32_t type);

// A box with buttons of its own: `choices` are single words whose first letters differ. Returns
// the index of the choice taken: typed as its first letter on a terminal, `defaultChoice` without
// one, `cancelChoice` (the one that does nothing) when prompts are interrupted; a scripted answer
// is taken as the index.
size_t MessageBoxChoice(HWND owner, const std::string& text, const std::string& caption,
                        const std::vector<std::string>& choices, size_t defaultChoice, size_t cancelChoice);

// True when a box can get a person's answer: answers are scripted, or standard input is a
// terminal.
bool CanAskUser();

// Ends every box waiting for a person's answer on the terminal, and answers every box asked
// afterwards, until ResumePrompts: each takes Cancel, else No, else its default button (a choice
// box its cancel choice). A stop signal's cancel path calls it, so that Ctrl-C on a dialog with a
// box open (or about to open) does not wait for an answer. Such an answer is nobody's choice: a
// caller that would act on it asks PromptsInterrupted() first: true from InterruptPrompts until
// ResumePrompts.
void InterruptPrompts();
void ResumePrompts();
bool PromptsInterrupted();

// The buttons of a type, in order, and the one a non-interactive run takes.
std::vector<int> MessageBoxButtons(uint32_t type);
int MessageBoxDefaultButton(uint32_t type);

// One box as it was shown.
struct MessageBoxRecord {
    std::string text;
    std::string caption;
    uint32_t type = 0;
    int answer = 0;
    bool scripted = false;
};

// Installs answers for the lifetime of the object (all threads of the process) and records
// every box shown meanwhile. When the queue is empty the default button is taken. Not nestable.
class ScopedMessageBoxScript {
public:
    explicit ScopedMessageBoxScript(std::vector<int> answers = {});
    ~ScopedMessageBoxScript();
    ScopedMessageBoxScript(const ScopedMessageBoxScript&) = delete;
    ScopedMessageBoxScript& operator=(const ScopedMessageBoxScript&) = delete;

    void Queue(int answer);
    std::vector<MessageBoxRecord> Boxes() const;
};

} // namespace platform
