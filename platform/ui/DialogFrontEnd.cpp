#include "platform/ui/DialogFrontEnd.h"

#include "platform/core/Clock.h"

#include <unistd.h>

#include <ctime>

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
    return std::make_shared<TerminalFrontEnd>(stderr, ::isatty(STDERR_FILENO) != 0);
}

TerminalFrontEnd::TerminalFrontEnd(std::FILE* out, bool terminal) : m_out(out), m_terminal(terminal) {}

std::string TerminalFrontEnd::FormatStatusLine(const Dialog& dialog) {
    return dialog.StatusLine();
}

void TerminalFrontEnd::DialogChanged(const Dialog& dialog) {
    if (!dialog.GetSafeHwnd())
        return;                                        // not on screen yet, or gone
    const std::string line = FormatStatusLine(dialog); // before our own lock: the dialog locks itself
    WriteLine(line, false);
}

void TerminalFrontEnd::DialogClosed(const Dialog& /*dialog*/) {
    std::lock_guard guard(m_mutex);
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

void TerminalFrontEnd::WriteLine(const std::string& line, bool final) {
    std::lock_guard guard(m_mutex);
    if (line == m_lastLine && !final)
        return;
    if (m_terminal) {
        if (final) {
            std::fprintf(m_out, "%s%s\n", m_lineOpen ? "\r\033[K" : "", line.c_str());
            m_lineOpen = false;
            m_lastLine.clear();
        } else {
            std::fprintf(m_out, "\r\033[K%s", line.c_str());
            m_lineOpen = true;
            m_lastLine = line;
        }
    } else {
        std::fprintf(m_out, "%s %s\n", Timestamp().c_str(), line.c_str());
        m_lastLine = final ? std::string() : line;
    }
    std::fflush(m_out);
}

} // namespace platform
