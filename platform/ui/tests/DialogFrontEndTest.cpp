#include "platform/ui/DialogFrontEnd.h"
#include "platform/core/DisplayColumns.h"
#include "platform/ui/TerminalPrompt.h"

#include "platform/ui/NotifyIcon.h"

#include "platform/core/FileDescriptor.h"

#include "platform/ui/tests/FrontEndScope.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <cstdio>
#include <regex>

namespace {

using namespace platform;
using uitest::FrontEndScope;
using uitest::ReadAll;

class ProgressDialog : public Dialog {
public:
    ProgressDialog() : Dialog(9, "Uploader") {
        AddControl(1, ControlKind::Static, "Preparing...");
        AddControl(2, ControlKind::Static, "hidden detail", false);
        AddControl(3, ControlKind::ProgressBar);
    }
};

TEST(TerminalFrontEnd, PlainOutputWritesEachChangedLineOnceWithATimestamp) {
    std::FILE* out = std::tmpfile();
    ASSERT_NE(out, nullptr);
    {
        FrontEndScope scope(std::make_shared<TerminalFrontEnd>(out, false));
        ProgressDialog dialog;
        ASSERT_TRUE(dialog.Create());
        dialog.SetProgressPos(3, 50);
        dialog.SetProgressPos(3, 50); // unchanged: nothing new
        dialog.SetDlgItemText(1, "Uploading");
        ShowTrayPopup("Perovex Transfer Agent", "UDP is not\navailable");
        dialog.DestroyWindow();
    }
    const std::string text = ReadAll(out);
    std::fclose(out);
    EXPECT_TRUE(
        std::regex_search(text, std::regex(R"(\d\d:\d\d:\d\d \[Uploader\] Preparing\.\.\. \[ 50%\]\n)")))
        << text;
    EXPECT_NE(text.find("[Uploader] Uploading [ 50%]\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("hidden detail"), std::string::npos);
    EXPECT_NE(text.find("[tray] Perovex Transfer Agent: UDP is not available\n"), std::string::npos) << text;
    EXPECT_EQ(text.find('\r'), std::string::npos);
}

TEST(TerminalFrontEnd, TerminalOutputRedrawsOneLineInPlace) {
    std::FILE* out = std::tmpfile();
    ASSERT_NE(out, nullptr);
    {
        FrontEndScope scope(std::make_shared<TerminalFrontEnd>(out, true));
        ProgressDialog dialog;
        ASSERT_TRUE(dialog.Create());
        dialog.SetProgressPos(3, 10);
        dialog.SetProgressPos(3, 20);
        dialog.DestroyWindow();
    }
    const std::string text = ReadAll(out);
    std::fclose(out);
    EXPECT_NE(text.find("\r\033[K[Uploader] Preparing... [ 10%]\r\033[K[Uploader] Preparing... [ 20%]"),
              std::string::npos);
    EXPECT_EQ(text.back(), '\n');
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1);
}

// A terminal that takes no escape sequences (TERM=dumb) gets the line redrawn after a carriage
// return, a shorter line padded with spaces over the longer one before it.
TEST(TerminalFrontEnd, ADumbTerminalGetsNoEscapeSequences) {
    EXPECT_FALSE(TerminalFrontEnd::TerminalTakesEscapes("dumb"));
    EXPECT_TRUE(TerminalFrontEnd::TerminalTakesEscapes("xterm-256color"));
    EXPECT_TRUE(TerminalFrontEnd::TerminalTakesEscapes(nullptr));
    std::FILE* out = std::tmpfile();
    ASSERT_NE(out, nullptr);
    {
        FrontEndScope scope(std::make_shared<TerminalFrontEnd>(
            out, true, [] { return 0; }, false));
        ProgressDialog dialog;
        ASSERT_TRUE(dialog.Create());
        dialog.SetProgressPos(3, 10);
        dialog.SetDlgItemText(1, "Up");
        ShowTrayPopup("Perovex Transfer Agent", "done");
        dialog.SetProgressPos(3, 20);
        dialog.DestroyWindow();
    }
    const std::string text = ReadAll(out);
    std::fclose(out);
    EXPECT_EQ(text.find('\033'), std::string::npos) << text;
    EXPECT_NE(text.find("\r[Uploader] Preparing... [ 10%]\r[Uploader] Up [ 10%]          \r"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("\r[tray] Perovex Transfer Agent: done\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\n\r[Uploader] Up [ 20%]\n"), std::string::npos) << text;
}

// On a dumb terminal (no escapes) the rest of a longer line before is blanked by what the terminal
// shows, in its encoding: a character it lacks takes the column of its "?", not the two of the
// ideograph. A final line wider than the terminal is broken at blanks before its last column.
TEST(TerminalFrontEnd, ADumbTerminalBlanksAndBreaksLinesByTheColumnsItShows) {
    struct Case {
        const char* codeset;
        int columns;
        std::string tray;
        std::string written; // what follows the status line "[Uploader] Sending files [ 10%]"
    };
    const std::string ideographs = "\xE5\xB1\xB1\xE7\x94\xB0\xE5\xB1\xB1\xE7\x94\xB0"; // 山田山田
    const Case cases[] = {
        // 31 columns shown before: "[tray] ????" takes 11 of them, 20 blanks follow.
        {"ISO-8859-1", 80, ideographs, "\r[tray] ????" + std::string(20, ' ') + "\n"},
        {"ANSI_X3.4-1968", 80, ideographs, "\r[tray] ????" + std::string(20, ' ') + "\n"},
        // In UTF-8 the four ideographs take eight columns.
        {"UTF-8", 80, ideographs, "\r[tray] " + ideographs + std::string(16, ' ') + "\n"},
        // 41 columns at 40: broken at the last blank that fits, as a usage error is.
        {"UTF-8", 40, "message box <Send Images - Halvyn>", "\r[tray] message box <Send Images -\nHalvyn>\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.codeset) + " at " + std::to_string(c.columns) + ": " + c.tray);
        std::FILE* out = std::tmpfile();
        ASSERT_NE(out, nullptr);
        {
            const int columns = c.columns;
            FrontEndScope scope(std::make_shared<TerminalFrontEnd>(
                out, true, [columns] { return columns; }, false, TerminalEncoding(c.codeset)));
            ProgressDialog dialog;
            ASSERT_TRUE(dialog.Create());
            dialog.SetDlgItemText(1, "Sending files");
            dialog.SetProgressPos(3, 10);
            GetDialogFrontEnd()->TrayLine(c.tray);
            dialog.DestroyWindow();
        }
        const std::string text = ReadAll(out);
        std::fclose(out);
        const std::string status = "[Uploader] Sending files [ 10%]";
        const size_t at = text.rfind(status);
        ASSERT_NE(at, std::string::npos) << text;
        EXPECT_EQ(text.substr(at + status.size(), c.written.size()), c.written) << text;
    }
}

// Texts from outside (a patient's name, a window title made of it, a tray text) never drive the
// terminal: their controls are shown as visible signs on every kind of output; the front-end's own
// redraw stays the only escape sequence.
TEST(TerminalFrontEnd, ControlCharactersOfATextAreShownNotObeyed) {
    const std::string evil = "Evil \x1B[2J \x1B]0;PWNED\x07 ^Name \xC2\x9B"
                             "31m\x7F";
    const std::string shown = "Evil \u241B[2J \u241B]0;PWNED\u2407 ^Name \uFFFD31m\u2421";
    for (const bool terminal : {false, true}) {
        std::FILE* out = std::tmpfile();
        ASSERT_NE(out, nullptr);
        {
            FrontEndScope scope(std::make_shared<TerminalFrontEnd>(
                out, terminal, [] { return 0; }, true));
            ProgressDialog dialog;
            ASSERT_TRUE(dialog.Create());
            dialog.SetWindowText("50% complete - " + evil);
            dialog.SetDlgItemText(1, evil);
            ShowTrayPopup("Perovex Transfer Agent", evil);
            dialog.DestroyWindow();
        }
        std::string text = ReadAll(out);
        std::fclose(out);
        EXPECT_NE(text.find("[50% complete - " + shown + "] " + shown), std::string::npos) << text;
        EXPECT_NE(text.find("[tray] Perovex Transfer Agent: " + shown), std::string::npos) << text;
        for (size_t at = text.find("\r\033[K"); at != std::string::npos; at = text.find("\r\033[K"))
            text.erase(at, 4);
        EXPECT_EQ(text.find_first_of("\x1B\x07\x7F\r"), std::string::npos) << terminal << text;
        EXPECT_EQ(text.find("\xC2\x9B"), std::string::npos) << terminal;
    }
}

TEST(TerminalFrontEnd, APromptStartsOnALineOfItsOwn) {
    std::FILE* out = std::tmpfile();
    ASSERT_NE(out, nullptr);
    {
        FrontEndScope scope(std::make_shared<TerminalFrontEnd>(out, true));
        ProgressDialog dialog;
        ASSERT_TRUE(dialog.Create());
        {
            ScopedTerminalPrompt prompt("folder picker <Pick a Directory>");
            std::fputs("Pick a Directory\n", out);
        }
        dialog.DestroyWindow();
    }
    const std::string text = ReadAll(out);
    std::fclose(out);
    EXPECT_NE(text.find("[Uploader] Preparing... [  0%]\r\033[K[tray] folder picker <Pick a Directory>\n"
                        "Pick a Directory\n"),
              std::string::npos)
        << text;
}

// The workers go on while a question waits on the terminal: their redraws must not wipe it. The
// last status line and the tray lines come once the question has its answer.
TEST(TerminalFrontEnd, NothingIsWrittenOverAQuestionThatWaits) {
    std::FILE* out = std::tmpfile();
    ASSERT_NE(out, nullptr);
    {
        auto frontEnd = std::make_shared<TerminalFrontEnd>(out, true);
        FrontEndScope scope(frontEnd);
        ProgressDialog dialog;
        ASSERT_TRUE(dialog.Create());
        frontEnd->PromptOpened("message box <Upgrade Status>");
        std::fputs("Upgrade now?\n[Yes/No] (default No): ", out);
        dialog.SetProgressPos(3, 40);
        ShowTrayPopup("Perovex Transfer Agent", "still sending");
        dialog.SetProgressPos(3, 60);
        const std::string waiting = ReadAll(out);
        EXPECT_TRUE(waiting.ends_with("Upgrade now?\n[Yes/No] (default No): ")) << waiting;
        std::fputs("y\n", out); // the answer as the terminal echoes it
        frontEnd->PromptClosed();
        dialog.DestroyWindow();
    }
    const std::string text = ReadAll(out);
    std::fclose(out);
    EXPECT_NE(text.find("(default No): y\n[tray] Perovex Transfer Agent: still sending\n"
                        "\r\033[K[Uploader] Preparing... [ 60%]\n"),
              std::string::npos)
        << text;
    EXPECT_EQ(text.find("[ 40%]"), std::string::npos) << text;
}

// A finished dialog's note goes under its status line, which stays as it was: on a terminal, in
// plain output and after a question that waited; the same status line is not drawn again below it.
TEST(TerminalFrontEnd, ANoteGoesUnderTheStatusLineThatStays) {
    struct Case {
        bool terminal;
        bool question;
        const char* expected; // after the first status line
    };
    for (const Case& c :
         {Case{true, false, "\r\033[K[Uploader] Done [100%]\nDICOMDIR: 3 of 5 images\n"},
          Case{false, false, " [Uploader] Done [100%]\n"},
          Case{true, true, "(default No): \n[Uploader] Done [100%]\nDICOMDIR: 3 of 5 images\n"}}) {
        std::FILE* out = std::tmpfile();
        ASSERT_NE(out, nullptr);
        {
            auto frontEnd = std::make_shared<TerminalFrontEnd>(out, c.terminal);
            FrontEndScope scope(frontEnd);
            ProgressDialog dialog;
            ASSERT_TRUE(dialog.Create());
            if (c.question) {
                frontEnd->PromptOpened("message box <Upgrade Status>");
                std::fputs("[Yes/No] (default No): \n", out);
            }
            dialog.SetProgressPos(3, 100);
            dialog.SetDlgItemText(1, "Done");
            frontEnd->DialogNote(dialog, "DICOMDIR: 3 of 5 images");
            if (c.question)
                frontEnd->PromptClosed();
            dialog.SetProgressPos(3, 100); // a redraw of the same line
            dialog.DestroyWindow();
        }
        const std::string text = ReadAll(out);
        std::fclose(out);
        EXPECT_NE(text.find(c.expected), std::string::npos) << c.terminal << c.question << text;
        EXPECT_NE(text.find("DICOMDIR: 3 of 5 images\n"), std::string::npos) << text;
        EXPECT_EQ(text.find("Done"), text.rfind("Done")) << "drawn again under the note: " << text;
        if (c.terminal) {
            EXPECT_TRUE(text.ends_with("DICOMDIR: 3 of 5 images\n")) << text;
        }
    }
}

// A dialog that fills its placeholder controls while it is being set up, as the agent's do.
class PlaceholderDialog : public Dialog {
public:
    PlaceholderDialog() : Dialog(9, "Uploader") {
        AddControl(1, ControlKind::Static, "STATUS LINE");
        AddControl(2, ControlKind::Static, "EXTRA STATUS LINE");
    }
    LRESULT WindowProc(uint32_t message, WPARAM wParam, LPARAM lParam) override {
        if (message != WM_INITDIALOG)
            return DefWindowProc(message, wParam, lParam);
        ScopedDrawingHold hold(*this);
        ScopedDrawingHold nested(*this);
        return DefWindowProc(message, wParam, lParam);
    }
    bool OnInitDialog() override {
        SetWindowText("");
        SetDlgItemText(1, "Preparing...");
        SetDlgItemText(2, "");
        SetWindowText("Uploader");
        return true;
    }
};

TEST(TerminalFrontEnd, ADialogBeingSetUpIsDrawnOnceItStandsReady) {
    std::FILE* out = std::tmpfile();
    ASSERT_NE(out, nullptr);
    {
        FrontEndScope scope(std::make_shared<TerminalFrontEnd>(out, false));
        PlaceholderDialog dialog;
        ASSERT_TRUE(dialog.Create());
        EXPECT_FALSE(IsDrawingHeld(dialog));
        dialog.SetDlgItemText(2, "detail");
        dialog.DestroyWindow();
    }
    const std::string text = ReadAll(out);
    std::fclose(out);
    EXPECT_EQ(text.find("STATUS LINE"), std::string::npos) << text;
    EXPECT_EQ(text.find("[]"), std::string::npos) << text;
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2) << text;
    EXPECT_NE(text.find(" [Uploader] Preparing...\n"), std::string::npos) << text;
    EXPECT_NE(text.find(" [Uploader] Preparing... detail\n"), std::string::npos) << text;
}

// The upload's line at the widths of common terminals: every redraw stays on one row (fewer
// columns than the width, as a line that fills the last column wraps), the least useful part goes
// first and the percentage always stays.
TEST(TerminalFrontEnd, TheLineFitsTheTerminalCuttingTheLeastUsefulPartFirst) {
    const Dialog::StatusLineParts upload{
        "[Halvyn - Uploader]",
        {"Uploading @ 18042 KB/sec", "DOE^JOHN", "42.1% complete, 120 MB remaining"},
        " [ 42%]"};
    struct Case {
        int columns;
        std::string expected;
    };
    const Case cases[] = {
        {0, "[Halvyn - Uploader] Uploading @ 18042 KB/sec DOE^JOHN 42.1% complete, 120 MB remaining [ 42%]"},
        {200,
         "[Halvyn - Uploader] Uploading @ 18042 KB/sec DOE^JOHN 42.1% complete, 120 MB remaining [ 42%]"},
        {80, "Uploading @ 18042 KB/sec DOE^JOHN 42.1% complete, 120 MB remaining [ 42%]"},
        {60, "Uploading @ 18042 KB/sec DOE^JOHN [ 42%]"},
        {40, "Uploading @ 18042 KB/sec [ 42%]"},
        {30, "Uploading @ 18042 K... [ 42%]"},
    };
    for (const Case& c : cases) {
        const std::string line = TerminalFrontEnd::FitStatusLine(upload, c.columns);
        EXPECT_EQ(line, c.expected) << c.columns << " columns";
        if (c.columns > 0) {
            EXPECT_LT(line.size(), static_cast<size_t>(c.columns)) << line;
        }
    }
    // A text with line breaks (a failure text) still takes one row.
    EXPECT_EQ(TerminalFrontEnd::FitStatusLine({"[D]", {"failed\nwith an error"}, ""}, 80),
              "[D] failed with an error");
}

// Columns, not bytes: a name in another script fits as its ASCII twin of the same length does, a
// wide one takes two columns a character, and a control character is measured as its visible sign.
TEST(TerminalFrontEnd, TheLineIsFittedByTheColumnsItTakes) {
    struct Case {
        Dialog::StatusLineParts parts;
        int columns;
        std::string expected;
    };
    const std::string search = "Searching /data/incoming/2026-12-14 for the studies of patient";
    const Case cases[] = {
        {{"[Finder]", {search, "Ivanov^Petr"}, ""}, 80, search + " Ivanov^Petr"},
        {{"[Finder]", {search, "Иванов^Пётр"}, ""}, 80, search + " Иванов^Пётр"},
        {{"[Finder]", {search, "山田^太郎"}, ""}, 80, search + " 山田^太郎"},
        {{"[Finder]", {search, "山田^太郎太郎太郎"}, ""}, 80, search},
        {{"[Finder]", {search, "Ivanov\x1B[2J"}, ""}, 80, search + " Ivanov\xE2\x90\x9B[2J"},
        {{"[0.0% complete - Müller^Jürgen Ñoño - Halvyn - Uploader]",
          {"Uploading @ 903 KB/sec", "Müller^Jürgen Ñoño", "0.0% complete"},
          " [  0%]"},
         120,
         "[0.0% complete - Müller^Jürgen Ñoño - Halvyn - Uploader] Uploading @ 903 KB/sec Müller^Jürgen "
         "Ñoño 0.0% complete [  0%]"},
        {{"[U]", {"山田太郎山田太郎山田太郎山田太郎"}, " [ 42%]"}, 30, "山田太郎山田太郎山... [ 42%]"},
    };
    for (const Case& c : cases) {
        const std::string line = TerminalFrontEnd::FitStatusLine(c.parts, c.columns);
        EXPECT_EQ(line, c.expected) << c.columns << " columns";
        EXPECT_LT(platform::DisplayColumns(line), static_cast<size_t>(c.columns)) << line;
    }
}

// On a terminal the front-end asks the width at every redraw: a narrowed window gets lines that fit.
TEST(TerminalFrontEnd, ARedrawFollowsTheTerminalsWidth) {
    std::FILE* out = std::tmpfile();
    ASSERT_NE(out, nullptr);
    int columns = 80;
    {
        FrontEndScope scope(std::make_shared<TerminalFrontEnd>(out, true, [&columns] { return columns; }));
        ProgressDialog dialog;
        ASSERT_TRUE(dialog.Create());
        dialog.SetDlgItemText(1, "Uploading @ 18042 KB/sec with a status text that is rather long");
        columns = 40;
        dialog.SetProgressPos(3, 20);
        dialog.DestroyWindow();
    }
    const std::string text = ReadAll(out);
    std::fclose(out);
    size_t start = 0;
    int redraws = 0;
    for (size_t at = text.find("\r\033[K"); at != std::string::npos; at = text.find("\r\033[K", start)) {
        start = at + 4;
        const size_t end = std::min(text.find("\r\033[K", start), text.find('\n', start));
        const std::string row =
            text.substr(start, end == std::string::npos ? std::string::npos : end - start);
        EXPECT_LT(row.size(), static_cast<size_t>(redraws < 2 ? 80 : 40)) << row;
        ++redraws;
    }
    EXPECT_EQ(redraws, 3) << text;
    EXPECT_NE(text.find("Uploading @ 18042 KB/sec with... [ 20%]"), std::string::npos) << text;
}

// What is written to a terminal fits the width of that terminal and is in its encoding; a file gets
// the text as it is, one line per message, its controls as signs.
TEST(TerminalText, ATerminalGetsItsOwnWidthAndEncodingAFileTheTextAsItIs) {
    const FileDescriptor master(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
    ASSERT_TRUE(master.Valid());
    ASSERT_EQ(::grantpt(master.Get()), 0);
    ASSERT_EQ(::unlockpt(master.Get()), 0);
    const FileDescriptor terminal(::open(::ptsname(master.Get()), O_RDWR | O_NOCTTY | O_CLOEXEC));
    ASSERT_TRUE(terminal.Valid());
    winsize size{};
    size.ws_col = 20;
    size.ws_row = 24;
    ASSERT_EQ(::ioctl(terminal.Get(), TIOCSWINSZ, &size), 0);
    const std::string text = "M\u00FCller\x1B[2J is not a folder that exists\n";
    EXPECT_EQ(TerminalBytes(terminal.Get(), TerminalEncoding("ISO-8859-1"), text),
              "M\xFCller<U+001B>[2J\nis not a folder\nthat exists\n");
    EXPECT_EQ(TerminalBytes(terminal.Get(), TerminalEncoding(), text),
              "M\u00FCller\u241B[2J is not a\nfolder that exists\n");
    std::FILE* file = std::tmpfile();
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(TerminalBytes(::fileno(file), TerminalEncoding(), text),
              "M\u00FCller\u241B[2J is not a folder that exists\n");
    std::fclose(file);
}

TEST(NotifyIcon, AddModifyDeleteFollowTheIconsExistence) {
    const HWND window = CreateWindow([](HWND, uint32_t, WPARAM, LPARAM) -> LRESULT { return 0; });
    NOTIFYICONDATA data;
    data.hWnd = window;
    data.uID = 1;
    EXPECT_FALSE(Shell_NotifyIcon(NIM_MODIFY, data));
    EXPECT_TRUE(Shell_NotifyIcon(NIM_ADD, data));
    EXPECT_FALSE(Shell_NotifyIcon(NIM_ADD, data));
    EXPECT_TRUE(HasNotifyIcon(window, 1));
    EXPECT_TRUE(Shell_NotifyIcon(NIM_DELETE, data));
    EXPECT_FALSE(Shell_NotifyIcon(NIM_DELETE, data));
    EXPECT_FALSE(HasNotifyIcon(window, 1));
    DestroyWindow(window);
}

} // namespace
