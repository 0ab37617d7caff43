// The questions asked on the terminal (message boxes, the folder picker): one line read from
// standard input while the asking thread goes on serving the messages that other threads and
// processes send to its windows, as they come; and the interruption that a stop signal brings.
#pragma once

#include <memory>
#include <string>

namespace platform {

class DialogFrontEnd;

enum class PromptRead { Line, End, Interrupted };

// Reads one line typed on standard input (without its line end). End: the input ended before a
// line. Interrupted: prompts are interrupted (InterruptPrompts, MessageBox.h), before or while it
// waited; nothing typed counts then.
PromptRead ReadPromptLine(std::string& line);

// A question on the terminal, from its first line to its answer: the front-end, when there is one,
// closes its open status line with a line naming the question (`what`) and holds its redraws until
// the question has its answer, so that the question stays on the screen. Nests.
class ScopedTerminalPrompt {
public:
    explicit ScopedTerminalPrompt(const std::string& what);
    ~ScopedTerminalPrompt();
    ScopedTerminalPrompt(const ScopedTerminalPrompt&) = delete;
    ScopedTerminalPrompt& operator=(const ScopedTerminalPrompt&) = delete;

private:
    std::shared_ptr<DialogFrontEnd> m_frontEnd;
};

} // namespace platform
