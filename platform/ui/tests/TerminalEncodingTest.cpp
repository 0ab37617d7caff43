// What a terminal in a locale other than UTF-8 is given, and the redraw when its size changes.
#include "platform/ui/TerminalEncoding.h"
#include "platform/ui/DialogFrontEnd.h"
#include "platform/ui/TerminalResizeWatch.h"

#include "platform/ui/tests/FrontEndScope.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <mutex>

namespace {

using namespace platform;
using uitest::FrontEndScope;
using uitest::ReadAll;

bool HasC1Byte(const std::string& text) {
    return std::any_of(text.begin(), text.end(), [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return byte >= 0x80 && byte <= 0x9F;
    });
}

// Each text in each encoding: what the encoding holds as it holds it, the signs of controls as
// their codes, the rest transliterated or "?"; never a byte an 8-bit terminal takes as a control.
TEST(TerminalEncoding, TextsAreWrittenInTheTerminalsEncoding) {
    struct Case {
        std::string codeset;
        std::string text;
        std::string written;
    };
    const Case cases[] = {
        {"UTF-8", "M\u00FCller \u241B[2J \u5C71\u7530", "M\u00FCller \u241B[2J \u5C71\u7530"},
        {"utf8", "\u5C71", "\u5C71"},
        {"ISO-8859-1", "M\u00FCller^J\u00FCrgen", "M\xFCller^J\xFCrgen"},
        {"ISO-8859-1", "Evil\u241B[2J\u241B]0;pwned\u2407\u2026",
         "Evil<U+001B>[2J<U+001B>]0;pwned<U+0007>..."},
        {"ISO-8859-1", "\u5C71\u7530^\u0418\u0432\u0430\u043D \uFFFD", "??^Ivan ?"},
        {"ISO-8859-1", "del\u2421 nul\u2400 lf\u240A", "del<U+007F> nul<U+0000> lf<U+000A>"},
        {"ISO-8859-1", "c1 \u0085\u009B", "c1 ??"}, // never a C1 byte, even asked for one
        {"ISO-8859-5", "\u0418\u0432\u0430\u043D", "\xB8\xD2\xD0\xDD"},
        {"ISO-8859-15", "\u20AC \u0152", "\xA4 \xBC"},
        {"ANSI_X3.4-1968", "Evil\u241B[2J \u00AB5\u00BB", "Evil<U+001B>[2J <<5>>"},
        {"ANSI_X3.4-1968", "<U+202E>txt", "<U+202E>txt"},
        {"EUC-JP", "\u5C71\u7530 \u241B", "\xBB\xB3\xC5\xC4 <U+001B>"},
        {"NO-SUCH-CODESET", "M\u00FCller \u241B", "M?ller <U+001B>"},
    };
    for (const Case& c : cases) {
        const TerminalEncoding encoding(c.codeset);
        const std::string written = encoding.Encode(c.text);
        EXPECT_EQ(written, c.written) << c.codeset << ": " << c.text;
        if (c.codeset != "EUC-JP" && !encoding.IsUtf8()) {
            EXPECT_FALSE(HasC1Byte(written)) << c.codeset << ": " << c.text;
        }
    }
}

// What a Latin-1 terminal shows, read back as UTF-8: the columns the line takes are counted on it.
TEST(TerminalEncoding, ShowableIsWhatTheTerminalShows) {
    const TerminalEncoding latin1("ISO-8859-1");
    EXPECT_EQ(latin1.Showable("M\u00FCller \u5C71 \u241B"), "M\u00FCller ? <U+001B>");
    EXPECT_EQ(TerminalEncoding().Showable("\u5C71\xFF"), "\u5C71\uFFFD");
}

class ProgressDialog : public Dialog {
public:
    ProgressDialog() : Dialog(9, "Uploader") {
        AddControl(1, ControlKind::Static, "Preparing...");
        AddControl(3, ControlKind::ProgressBar);
    }
};

// A Latin-1 terminal gets a patient's name in Latin-1, its controls as codes, and no byte that it
// would take as C1; the line is fitted by what it shows. The front-end's own redraw stays.
TEST(TerminalEncoding, TheStatusLineIsWrittenInTheTerminalsEncoding) {
    for (const bool terminal : {true, false}) {
        std::FILE* out = std::tmpfile();
        ASSERT_NE(out, nullptr);
        {
            FrontEndScope scope(std::make_shared<TerminalFrontEnd>(
                out, terminal, [] { return 40; }, true, TerminalEncoding("ISO-8859-1")));
            ProgressDialog dialog;
            ASSERT_TRUE(dialog.Create());
            dialog.SetDlgItemText(
                1, "M\u00FCller \x1B[2J\x1B]0;pwned\x07 \u5C71\u7530 and a long rest of the text");
            dialog.SetProgressPos(3, 20);
            dialog.DestroyWindow();
        }
        const std::string text = ReadAll(out);
        std::fclose(out);
        EXPECT_FALSE(HasC1Byte(text)) << text;
        EXPECT_EQ(text.find("\xE2"), std::string::npos) << text; // no UTF-8
        const std::string shown = terminal ? "M\xFCller <U+001B>[2J<U+001B>]0;... [ 20%]"
                                           : "M\xFCller <U+001B>[2J<U+001B>]0;pwned<U+0007> ?? and a long";
        EXPECT_NE(text.find(shown), std::string::npos) << text;
        if (terminal) {
            size_t escapes = 0;
            for (size_t at = text.find('\x1B'); at != std::string::npos; at = text.find('\x1B', at + 1))
                ++escapes;
            size_t redraws = 0;
            for (size_t at = text.find("\r\x1B[K"); at != std::string::npos;
                 at = text.find("\r\x1B[K", at + 1))
                ++redraws;
            EXPECT_EQ(escapes, redraws) << text; // the front-end's own, no other
        }
    }
}

// A terminal made narrower gets its open line again at the new width, without waiting for the
// next change; with no open line or a question on the screen nothing is drawn. A terminal without
// escapes gets the old line blanked with spaces only as far as the new width.
TEST(TerminalEncoding, ARedrawFitsTheOpenLineToTheNewWidth) {
    for (const bool escapes : {true, false}) {
        std::FILE* out = std::tmpfile();
        ASSERT_NE(out, nullptr);
        std::atomic<int> columns = 80;
        const auto frontEnd = std::make_shared<TerminalFrontEnd>(
            out, true, [&columns] { return columns.load(); }, escapes);
        {
            FrontEndScope scope(frontEnd);
            ProgressDialog dialog;
            ASSERT_TRUE(dialog.Create());
            dialog.SetDlgItemText(1, "Uploading @ 18042 KB/sec with a status text that is rather long");
            dialog.SetProgressPos(3, 20);
            columns = 40;
            frontEnd->Redraw();
            frontEnd->PromptOpened("message box <Question>");
            columns = 30;
            frontEnd->Redraw(); // the question stays
            frontEnd->PromptClosed();
            dialog.DestroyWindow();
            frontEnd->Redraw(); // no open line: nothing
        }
        const std::string text = ReadAll(out);
        std::fclose(out);
        const std::string narrowed =
            std::string(escapes ? "\r\x1B[K" : "\r") + "Uploading @ 18042 KB/sec with... [ 20%]";
        const size_t at = text.find(narrowed);
        ASSERT_NE(at, std::string::npos) << text;
        const size_t row = text.find("Uploading", at);
        const size_t end = text.find_first_of("\r\n", row);
        EXPECT_LT(text.substr(row, end - row).size(), 40u) << text; // fits the 40 columns
        EXPECT_LT(at, text.find("[tray] message box <Question>")) << text;
        EXPECT_EQ(text.find("[ 20%]", text.rfind('\n') + 1), std::string::npos) << text;
    }
}

// SIGWINCH reaches the watch's callback on its thread; the watch puts the handler back when it
// ends.
TEST(TerminalResizeWatch, ASizeChangeCallsBack) {
    std::mutex mutex;
    std::condition_variable called;
    int calls = 0;
    {
        TerminalResizeWatch watch([&] {
            std::lock_guard guard(mutex);
            ++calls;
            called.notify_all();
        });
        ASSERT_TRUE(watch.Watching());
        std::raise(SIGWINCH);
        std::unique_lock lock(mutex);
        called.wait(lock, [&] { return calls > 0; });
    }
    struct sigaction now {};
    ::sigaction(SIGWINCH, nullptr, &now);
    EXPECT_EQ(now.sa_handler, SIG_DFL);
    std::raise(SIGWINCH); // ignored by default, and by nobody's handler
}

} // namespace
