// Front-ends that render the dialog model, the notification-area icon and its popups.
//
// The terminal front-end keeps one status line per dialog (title, main text, progress): on a
// terminal it is redrawn in place; when the output is not a terminal every changed line is
// written once as a plain timestamped line.
#pragma once

#include "platform/ui/Dialog.h"
#include "platform/ui/TerminalEncoding.h"
#include "platform/ui/TerminalResizeWatch.h"

#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace platform {

class DialogFrontEnd {
public:
    virtual ~DialogFrontEnd() = default;
    // The dialog's state changed (any thread).
    virtual void DialogChanged(const Dialog& dialog) = 0;
    // The dialog's window went away.
    virtual void DialogClosed(const Dialog& dialog) = 0;
    // A line of the notification area (icon added or removed, popup text).
    virtual void TrayLine(const std::string& text) = 0;
    // A line of its own under the dialog's status line, which stays as it is: what a finished
    // dialog has to say beyond its status ("DICOMDIR: 31 of 81 images; ..."). By default a tray
    // line.
    virtual void DialogNote(const Dialog& /*dialog*/, const std::string& text) { TrayLine(text); }
    // A question (`what`: "message box <caption>", ...) is being asked on the terminal, until
    // PromptClosed; the two nest. By default the question gets a line of its own.
    virtual void PromptOpened(const std::string& what) { TrayLine(what); }
    virtual void PromptClosed() {}
};

class TerminalFrontEnd : public DialogFrontEnd {
public:
    // The terminal's width in columns (0: unknown, nothing is cut).
    using WidthSource = std::function<int()>;

    // `terminal`: redraw in place (true) or write timestamped lines (false). On a terminal the
    // line is fitted to the width `width` gives, asked at every redraw so that a resized window
    // is followed; without one it is the width of `out`'s terminal.
    // `escapes`: the terminal takes the sequence that clears the rest of the line; without it
    // (TERM=dumb) the line is redrawn after a carriage return and padded with spaces instead.
    // `encoding`: what the terminal shows (its locale's); every line is written in it.
    TerminalFrontEnd(std::FILE* out, bool terminal, WidthSource width = {}, bool escapes = true,
                     TerminalEncoding encoding = {});
    void DialogChanged(const Dialog& dialog) override;
    void DialogClosed(const Dialog& dialog) override;
    void TrayLine(const std::string& text) override;
    // The open status line is ended where it is and the note written under it; the same status
    // line is not drawn again below it.
    void DialogNote(const Dialog& dialog, const std::string& text) override;
    // While a question waits for its answer nothing is written over it: the last status line and
    // the tray lines that came meanwhile are written once it has its answer.
    void PromptOpened(const std::string& what) override;
    void PromptClosed() override;

    // The open status line drawn again, fitted to the width the terminal has now.
    void Redraw();
    // From now on the open status line is drawn again whenever the terminal's size changes.
    void FollowResizes();

    // False for a terminal that takes no escape sequences: TERM "dumb".
    static bool TerminalTakesEscapes(const char* term);

    // "[title] text [ 42%]" of one dialog.
    static std::string FormatStatusLine(const Dialog& dialog);
    // The line made to fit in fewer than `columns` columns (so that it never wraps), cutting the
    // least useful part first: the title, then the texts from the last one on, then the end of
    // the first text; the progress stays. 0 columns: the whole line.
    static std::string FitStatusLine(const Dialog::StatusLineParts& parts, int columns);

private:
    // The parts in what the terminal's encoding shows, for counting their columns.
    Dialog::StatusLineParts ShowableParts(Dialog::StatusLineParts parts) const;
    void WriteLine(const std::string& line, bool final);
    void WriteLineLocked(const std::string& text, bool final);
    // The open status line replaced by `line`.
    std::string OverwriteOpenLine(const std::string& line) const;
    // The columns `line` takes as the terminal shows it, in its encoding.
    size_t ShownColumns(const std::string& line) const;
    // A final line as it is written: broken at blanks to the terminal's width.
    std::string FittedFinalLine(const std::string& line) const;
    std::mutex m_mutex;
    int m_openPrompts = 0;
    std::string m_heldLine;              // the status line that came while a question waited
    std::vector<std::string> m_heldTray; // and the tray lines
    std::FILE* m_out;
    bool m_terminal;
    bool m_escapes;
    WidthSource m_width;
    std::string m_lastLine;
    bool m_lineOpen = false;
    size_t m_shownLength = 0; // of the open status line
    TerminalEncoding m_encoding;
    std::mutex m_partsMutex;
    Dialog::StatusLineParts m_lastParts;                // of the last status line, fitted again on a resize
    std::unique_ptr<TerminalResizeWatch> m_resizeWatch; // last: it ends before what it redraws
};

// The front-end that renders every dialog of the process; null (the default) renders nothing.
// Returns the previous one.
std::shared_ptr<DialogFrontEnd> SetDialogFrontEnd(std::shared_ptr<DialogFrontEnd> frontEnd);
std::shared_ptr<DialogFrontEnd> GetDialogFrontEnd();

// A terminal front-end on standard error, redrawing in place when standard error is a terminal.
std::shared_ptr<DialogFrontEnd> MakeStandardErrorFrontEnd();

// Writes `text` to standard error, where the questions are asked, as VisibleText shows it: a
// control character of a text from outside (a file's name, a DICOM value, a server's reply) is
// shown, never obeyed. The status lines of the terminal front-end are written the same way. On a
// terminal the text is broken at blanks to its width (FittedToTerminal) and written in its
// locale's encoding.
void WriteToTerminal(const std::string& text);

// What standard error's terminal shows: its locale's encoding; UTF-8 when it is no terminal.
const TerminalEncoding& StandardErrorEncoding();

// What the process's own terminal (/dev/tty) shows: its locale's encoding.
const TerminalEncoding& OwnTerminalEncoding();

// `text` as WriteToTerminal shows it: VisibleText(text), on a terminal in what its encoding shows
// and broken at blanks to fit its width (before its last column, which wraps on many terminals).
std::string FittedToTerminal(const std::string& text);

// The same for the terminal open on `fd`, which shows `encoding`: VisibleText(text) as it is when
// `fd` is no terminal (a file keeps one line per message).
std::string FittedToTerminal(int fd, const TerminalEncoding& encoding, const std::string& text);

// The bytes written to the terminal open on `fd` for `text`: FittedToTerminal in `encoding`.
std::string TerminalBytes(int fd, const TerminalEncoding& encoding, const std::string& text);

// Keeps a dialog off the front-end while it is being set up: until then its controls still hold
// the placeholder texts of its template, which are no status. Changes made meanwhile are not
// drawn; when the hold ends the dialog is drawn once as it then stands. Holds may nest.
class ScopedDrawingHold {
public:
    explicit ScopedDrawingHold(const Dialog& dialog);
    ~ScopedDrawingHold();
    ScopedDrawingHold(const ScopedDrawingHold&) = delete;
    ScopedDrawingHold& operator=(const ScopedDrawingHold&) = delete;

private:
    const Dialog& m_dialog;
};

// True while a ScopedDrawingHold keeps the dialog off the front-end.
bool IsDrawingHeld(const Dialog& dialog);

} // namespace platform
