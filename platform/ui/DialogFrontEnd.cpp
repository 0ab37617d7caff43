#include "platform/ui/DialogFrontEnd.h"

#include "platform/ui/TeeFrontEnd.h"

#include "platform/core/Clock.h"
#include "platform/core/DisplayColumns.h"
#include "platform/core/Utf8Text.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <iostream>
#include <map>
#include <string_view>

namespace platform {

namespace {

struct FrontEndSlot {
    std::mutex mutex;
    std::shared_ptr<DialogFrontEnd> frontEnd;
};

FrontEndSlot& Slot() {
    static FrontEndSlot* slot = new FrontEndSlot;
    return *slot;
}

struct HeldDialogs {
    std::mutex mutex;
    std::map<const Dialog*, int> holds; // dialog -> nesting depth
};

HeldDialogs& Held() {
    static HeldDialogs* held = new HeldDialogs;
    return *held;
}

std::string Timestamp() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char text[32];
    std::strftime(text, sizeof text, "%H:%M:%S", &local);
    return text;
}

} // namespace

std::shared_ptr<DialogFrontEnd> SetDialogFrontEnd(std::shared_ptr<DialogFrontEnd> frontEnd) {
    std::lock_guard guard(Slot().mutex);
    std::swap(Slot().frontEnd, frontEnd);
    return frontEnd;
}

std::shared_ptr<DialogFrontEnd> GetDialogFrontEnd() {
    std::lock_guard guard(Slot().mutex);
    return Slot().frontEnd;
}

std::shared_ptr<DialogFrontEnd> MakeStandardErrorFrontEnd() {
    const bool terminal = ::isatty(STDERR_FILENO) != 0;
    auto frontEnd = std::make_shared<TerminalFrontEnd>(
        stderr, terminal, TerminalFrontEnd::WidthSource(),
        TerminalFrontEnd::TerminalTakesEscapes(std::getenv("TERM")), StandardErrorEncoding());
    if (terminal) {
        frontEnd->FollowResizes();
        return frontEnd;
    }
    // Standard error redirected ("2>err.log") from a run on a terminal: the file keeps its lines,
    // and the person who answered the questions there sees the window's progress, its end and how
    // to close it there too.
    if (::isatty(STDIN_FILENO) || ::isatty(STDOUT_FILENO))
        if (std::shared_ptr<DialogFrontEnd> own = MakeOwnTerminalFrontEnd())
            return std::make_shared<TeeFrontEnd>(frontEnd, std::move(own));
    return frontEnd;
}

void WriteToTerminal(const std::string& text) {
    std::cerr << TerminalBytes(STDERR_FILENO, StandardErrorEncoding(), text) << std::flush;
}

const TerminalEncoding& StandardErrorEncoding() {
    static const TerminalEncoding encoding =
        ::isatty(STDERR_FILENO) ? TerminalEncoding::OfEnvironment() : TerminalEncoding();
    return encoding;
}

const TerminalEncoding& OwnTerminalEncoding() {
    static const TerminalEncoding encoding = TerminalEncoding::OfEnvironment();
    return encoding;
}

std::string FittedToTerminal(const std::string& text) {
    return FittedToTerminal(STDERR_FILENO, StandardErrorEncoding(), text);
}

std::string FittedToTerminal(int fd, const TerminalEncoding& encoding, const std::string& text) {
    winsize size{};
    if (::ioctl(fd, TIOCGWINSZ, &size) != 0 || size.ws_col < 2)
        return VisibleText(text);
    return WrappedText(encoding.Showable(VisibleText(text)), size.ws_col - 1u);
}

std::string TerminalBytes(int fd, const TerminalEncoding& encoding, const std::string& text) {
    return encoding.Encode(FittedToTerminal(fd, encoding, text));
}

ScopedDrawingHold::ScopedDrawingHold(const Dialog& dialog) : m_dialog(dialog) {
    std::lock_guard guard(Held().mutex);
    ++Held().holds[&m_dialog];
}

ScopedDrawingHold::~ScopedDrawingHold() {
    {
        std::lock_guard guard(Held().mutex);
        auto found = Held().holds.find(&m_dialog);
        if (found != Held().holds.end() && --found->second > 0)
            return;
        if (found != Held().holds.end())
            Held().holds.erase(found);
    }
    if (auto frontEnd = GetDialogFrontEnd())
        frontEnd->DialogChanged(m_dialog);
}

bool IsDrawingHeld(const Dialog& dialog) {
    std::lock_guard guard(Held().mutex);
    return Held().holds.count(&dialog) != 0;
}

bool TerminalFrontEnd::TerminalTakesEscapes(const char* term) {
    return !(term && std::string_view(term) == "dumb");
}

TerminalFrontEnd::TerminalFrontEnd(std::FILE* out, bool terminal, WidthSource width, bool escapes,
                                   TerminalEncoding encoding)
    : m_out(out), m_terminal(terminal), m_escapes(escapes), m_width(std::move(width)),
      m_encoding(std::move(encoding)) {
    if (!m_width && m_terminal) {
        const int fd = ::fileno(out);
        m_width = [fd] {
            winsize size{};
            return ::ioctl(fd, TIOCGWINSZ, &size) == 0 ? static_cast<int>(size.ws_col) : 0;
        };
    }
}

std::string TerminalFrontEnd::FormatStatusLine(const Dialog& dialog) {
    return dialog.StatusLine();
}

std::string TerminalFrontEnd::FitStatusLine(const Dialog::StatusLineParts& parts, int columns) {
    // One row, as it will be shown: line breaks become blanks, other controls their visible signs
    // (one column each), and the columns are counted on that.
    auto shown = [](std::string text) {
        for (char& c : text)
            if (c == '\n' || c == '\r' || c == '\t')
                c = ' ';
        return VisibleText(text);
    };
    std::vector<std::string> texts;
    for (const std::string& text : parts.texts)
        texts.push_back(shown(text));
    std::string title = shown(parts.title);
    const std::string progress = shown(parts.progress);
    auto join = [&] {
        std::string line = title;
        for (const std::string& text : texts)
            line += (line.empty() ? "" : " ") + text;
        return line + progress;
    };
    std::string line = join();
    // Fewer columns than the width: a line that fills the last column wraps on many terminals.
    const size_t room = columns > 0 ? static_cast<size_t>(columns - 1) : 0;
    auto fits = [room](const std::string& text) { return DisplayColumns(text) <= room; };
    if (columns <= 0 || fits(line))
        return line;
    title.clear();
    for (line = join(); !fits(line) && texts.size() > 1; line = join())
        texts.pop_back();
    if (fits(line))
        return line;
    // The first text alone is still too long: its end goes.
    const size_t progressColumns = DisplayColumns(progress);
    const size_t keep = room > progressColumns + 3 ? room - progressColumns - 3 : 0;
    if (!texts.empty() && keep > 0)
        return FirstColumns(texts.front(), keep) + "..." + progress;
    return FirstColumns(line, room);
}

void TerminalFrontEnd::DialogChanged(const Dialog& dialog) {
    if (!dialog.GetSafeHwnd() || IsDrawingHeld(dialog))
        return; // not on screen yet, being set up, or gone
    // Before our own lock: the dialog locks itself.
    if (!(m_terminal && m_width)) {
        WriteLine(FormatStatusLine(dialog), false);
        return;
    }
    Dialog::StatusLineParts parts = ShowableParts(dialog.StatusParts());
    {
        std::lock_guard guard(m_partsMutex);
        m_lastParts = parts;
    }
    WriteLine(FitStatusLine(parts, m_width()), false);
}

Dialog::StatusLineParts TerminalFrontEnd::ShowableParts(Dialog::StatusLineParts parts) const {
    if (m_encoding.IsUtf8())
        return parts;
    // Controls as their signs first: the encoding shows a sign it lacks otherwise (its code).
    for (std::string* text : {&parts.title, &parts.progress})
        *text = m_encoding.Showable(VisibleText(*text));
    for (std::string& text : parts.texts)
        text = m_encoding.Showable(VisibleText(text));
    return parts;
}

void TerminalFrontEnd::FollowResizes() {
    if (m_terminal && m_width && !m_resizeWatch)
        m_resizeWatch = std::make_unique<TerminalResizeWatch>([this] { Redraw(); });
}

void TerminalFrontEnd::Redraw() {
    if (!m_width)
        return;
    Dialog::StatusLineParts parts;
    {
        std::lock_guard guard(m_partsMutex);
        parts = m_lastParts;
    }
    const int columns = m_width();
    const std::string line = FitStatusLine(parts, columns);
    std::lock_guard guard(m_mutex);
    if (!m_terminal || !m_lineOpen || m_openPrompts > 0)
        return;         // no open status line, or a question on the screen
    m_lastLine.clear(); // the same text is drawn again, at the new width
    // Without escapes the old line is blanked with spaces: no more than the new width holds.
    if (columns > 0)
        m_shownLength = std::min(m_shownLength, static_cast<size_t>(columns - 1));
    WriteLineLocked(line, false);
}

void TerminalFrontEnd::DialogClosed(const Dialog& /*dialog*/) {
    std::lock_guard guard(m_mutex);
    if (m_openPrompts > 0 && !m_heldLine.empty()) {
        m_heldTray.push_back(m_heldLine); // the dialog's last line, written whole after the question
        m_heldLine.clear();
    }
    if (m_terminal && m_lineOpen) {
        std::fputc('\n', m_out);
        std::fflush(m_out);
    }
    m_lineOpen = false;
    m_lastLine.clear();
}

void TerminalFrontEnd::TrayLine(const std::string& text) {
    WriteLine("[tray] " + text, true);
}

void TerminalFrontEnd::DialogNote(const Dialog& /*dialog*/, const std::string& text) {
    std::lock_guard guard(m_mutex);
    if (m_openPrompts > 0) {
        // After the question: the held status line first, then the note under it.
        if (!m_heldLine.empty())
            m_heldTray.push_back(m_heldLine);
        m_heldLine.clear();
        m_heldTray.push_back(text);
        return;
    }
    const std::string shown = m_lastLine;
    if (m_terminal && m_lineOpen) {
        std::fputc('\n', m_out);
        m_lineOpen = false;
    }
    WriteLineLocked(text, true);
    m_lastLine = shown;
}

void TerminalFrontEnd::PromptOpened(const std::string& what) {
    std::lock_guard guard(m_mutex);
    if (m_openPrompts++ == 0)
        WriteLineLocked("[tray] " + what, true);
}

void TerminalFrontEnd::PromptClosed() {
    std::lock_guard guard(m_mutex);
    if (m_openPrompts == 0 || --m_openPrompts > 0)
        return;
    for (const std::string& line : m_heldTray)
        WriteLineLocked(line, true);
    m_heldTray.clear();
    if (!m_heldLine.empty())
        WriteLineLocked(m_heldLine, false);
    m_heldLine.clear();
}

void TerminalFrontEnd::WriteLine(const std::string& line, bool final) {
    std::lock_guard guard(m_mutex);
    if (m_openPrompts > 0) {
        if (final)
            m_heldTray.push_back(line);
        else
            m_heldLine = line;
        return;
    }
    WriteLineLocked(line, final);
}

std::string TerminalFrontEnd::OverwriteOpenLine(const std::string& line) const {
    if (m_escapes)
        return "\r\033[K" + line;
    // Spaces over what is left of the longer line before, counted as the terminal shows the
    // first row (a character its encoding lacks takes the columns of what stands for it).
    const size_t columns = ShownColumns(line.substr(0, line.find('\n')));
    return "\r" + line + std::string(m_shownLength > columns ? m_shownLength - columns : 0, ' ');
}

size_t TerminalFrontEnd::ShownColumns(const std::string& line) const {
    return DisplayColumns(m_encoding.Showable(line));
}

std::string TerminalFrontEnd::FittedFinalLine(const std::string& line) const {
    // A line that ends (not redrawn) is broken at blanks before the last column, as the questions
    // are: none is wider than the terminal.
    const int columns = m_width ? m_width() : 0;
    if (columns < 2)
        return line;
    return WrappedText(m_encoding.Showable(line), static_cast<size_t>(columns - 1));
}

void TerminalFrontEnd::WriteLineLocked(const std::string& text, bool final) {
    // Every line of the front-end passes here: what would drive the terminal is shown instead.
    const std::string line = VisibleText(text);
    if (line == m_lastLine && !final)
        return;
    if (m_terminal) {
        if (!m_lineOpen)
            m_shownLength = 0;
        if (final) {
            const std::string fitted = FittedFinalLine(line);
            std::fprintf(m_out, "%s\n",
                         m_encoding.Encode(m_lineOpen ? OverwriteOpenLine(fitted) : fitted).c_str());
            m_lineOpen = false;
            m_lastLine.clear();
        } else {
            std::fprintf(m_out, "%s", m_encoding.Encode(OverwriteOpenLine(line)).c_str());
            m_lineOpen = true;
            m_lastLine = line;
            m_shownLength = ShownColumns(line);
        }
    } else {
        std::fprintf(m_out, "%s %s\n", Timestamp().c_str(), m_encoding.Encode(line).c_str());
        m_lastLine = final ? std::string() : line;
    }
    std::fflush(m_out);
}

} // namespace platform
