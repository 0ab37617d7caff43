#include "platform/ui/DialogFrontEnd.h"

#include "platform/core/Clock.h"

#include <unistd.h>

#include <ctime>
#include <map>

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
    return std::make_shared<TerminalFrontEnd>(stderr, ::isatty(STDERR_FILENO) != 0);
}

void AnnouncePrompt(const std::string& what) {
    if (auto frontEnd = GetDialogFrontEnd())
        frontEnd->TrayLine(what);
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

TerminalFrontEnd::TerminalFrontEnd(std::FILE* out, bool terminal) : m_out(out), m_terminal(terminal) {}

std::string TerminalFrontEnd::FormatStatusLine(const Dialog& dialog) {
    return dialog.StatusLine();
}

void TerminalFrontEnd::DialogChanged(const Dialog& dialog) {
    if (!dialog.GetSafeHwnd() || IsDrawingHeld(dialog))
        return;                                        // not on screen yet, being set up, or gone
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
