// The questions asked on the terminal (message boxes, the folder picker): one line read from
// standard input while the asking thread goes on serving the messages that other threads and
// processes send to its windows, as they come; and the interruption that a stop signal brings.
#pragma once

#include <memory>
#include <string>

namespace platform {

class DialogFrontEnd;

enum class PromptRead { Line, End, Interrupted };

// Whether a person at a terminal can be asked: one of the standard streams is a terminal (a run
// from a shell, with some of them redirected), and the answer can be read from standard input or
// the process's own terminal (/dev/tty). A run with none of them on a terminal is a script's.
bool HasQuestionTerminal();

// Writes a question's text where its person sees it: standard error when that is the terminal,
// otherwise the process's own terminal (/dev/tty), so that a redirected standard error
// ("2>err.log") hides no question. Either way it is shown as WriteToTerminal shows it: controls as
// their signs, broken at blanks to the width of the terminal it goes to, in that terminal's
// encoding.
void WriteQuestion(const std::string& text);

// Reads one line typed on standard input, or on the process's own terminal when standard input is
// none (without its line end). End: the input ended before a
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
