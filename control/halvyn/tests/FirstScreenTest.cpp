/*
 * Checks what a hosted page shows and starts right after it is made, depending on the mode in its
 * session data. The expected frames are put together from small line builders and compared with
 * the recorded frame as a whole, so a changed order of painting fails as surely as a changed text.
 * For sending and downloading, a fake agent writes down its arguments, which the tests read back
 * once the page has started it. The refusals are checked from both sides: the message box or drawn
 * text that gives the reason, and the absence of the agent's argument file.
 */
#include "control/halvyn/tests/ControlTestSupport.h"

#include "control/halvyn/HalvynIds.h"

#include "model/CUADatabase.h"
#include "platform/registry/Registry.h"
#include "tools/testsupport/TestSupport.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

namespace {

using controltest::HostedControl;
using controltest::Session;

class FirstScreen : public controltest::ControlTest {};

// The fill of the whole window comes first in a frame; anything drawn before it would be painted
// over.
const std::vector<std::string> kBackground = {"FillRect (0,0)-(640,480) 0x00FFFFFF"};
const std::string kNormalFont = "SelectFont height=12 weight=400 underline=0 face='DejaVu Sans'";
const std::string kLargeFont = "SelectFont height=20 weight=700 underline=0 face='DejaVu Sans'";

// The lines of one colour button as its parent's paint draws it.
std::vector<std::string> ButtonLines(const platform::RECT& rect, const std::string& caption) {
    // A button draws in its own coordinates, starting at (0,0), while its clipping and its final
    // copy use the parent's. For (220,215)-(420,265) the local box is (0,0)-(200,50).
    const std::string local =
        "(0,0)-(" + std::to_string(rect.Width()) + "," + std::to_string(rect.Height()) + ")";
    // The clipping is set between SaveDC and RestoreDC, so it ends with this button and does not
    // cut what the parent paints next.
    return {"SaveDC",
            "IntersectClipRect " + platform::RectText(rect),
            "FillRect " + local + " 0x00464646",
            "Draw3dRect " + local + " 0x00282828 0x00282828",
            kNormalFont,
            "SetBkMode transparent",
            "SetTextColor 0x00FFFFFF",
            "DrawText " + local + " 0x00000025 '" + caption + "'",
            "BitBlt " + platform::RectText(rect),
            "RestoreDC"};
}

// A text drawn with its shadow one pixel right and down.
std::vector<std::string> ShadowLines(const platform::RECT& rect, const std::string& text) {
    // Works on a copy, because OffsetRect moves the rectangle in place and the unmoved one is
    // still needed for the text itself. The status line (96,200)-(544,220) gets its shadow at
    // (97,201)-(545,221).
    platform::RECT shadow = rect;
    shadow.OffsetRect(1, 1);
    // The light shadow has to come before the black text, which then lies on top of it.
    return {"SetTextColor 0x00F0F0F0",
            "DrawText " + platform::RectText(shadow) + " 0x00000021 '" + text + "'",
            "SetTextColor 0x00000000", "DrawText " + platform::RectText(rect) + " 0x00000021 '" + text + "'"};
}

// Keeps the parts in the order given, which must be the order of painting.
std::vector<std::string> Join(std::initializer_list<std::vector<std::string>> parts) {
    std::vector<std::string> lines;
    for (const std::vector<std::string>& part : parts)
        lines.insert(lines.end(), part.begin(), part.end());
    return lines;
}

// The two text rows shared by the sending and downloading screens. The lower one is painted first,
// in the normal font, and the upper one after it in the large font, so expected frames list them
// in that order.
const platform::RECT kStatusLine{96, 200, 544, 220};
const platform::RECT kDetailLine{96, 255, 544, 270};

TEST_F(FirstScreen, FindImagesShowsTheVersionAndTheFindButton) {
    // Both modes begin on the same screen, so one expected frame serves for both. Each round makes
    // its own page, which is let go at the end of the round.
    for (const char* mode : {"Select", "SelectAndSend"}) {
        HostedControl page({{"SessionDataX", Session(mode)}});
        // The parent's drawing ends with its BitBlt, and the button's lines follow it: the child
        // is painted over the finished background.
        const std::vector<std::string> expected =
            Join({kBackground,
                  {kNormalFont, "SetBkMode transparent", "SetTextColor 0x00BEBEBE",
                   "DrawText (10,10)-(150,30) 0x00000020 '5.0.0.0'", "BitBlt (0,0)-(640,480)"},
                  ButtonLines({220, 215, 420, 265}, "Find Image Files")});
        EXPECT_EQ(page.LastFrame(), expected) << mode;
    }
}

// The numbers show the layout rule: the first text ends at 88 and the next row starts at 98, the
// second ends at 138 and the third starts at 148, so rows stand 10 apart. Each button is 30 high
// and shares the top of its text.
TEST_F(FirstScreen, SelfTestShowsItsMenu) {
    HostedControl page({{"SessionDataX", Session("REQTEST")}});
    // Each text's box grows to hold it, first to the window's edge, then down; the next row and
    // its button start below it.
    const std::vector<std::string> expected = Join({
        kBackground,
        {kNormalFont, "SetBkMode transparent",
         "DrawText (10,10)-(400,30) 0x00000000 'Control Version: 5.0.0.0'",
         "DrawText (170,40)-(630,88) 0x00000010 'This option will run a series of tests designed to ensure "
         "that your "
         "PC/Workstation is ready to interact with the Halvyn. Depending on your bandwidth and other factors "
         "this test "
         "should take between 2 and 5 minutes. You only need to run this test one time.'",
         "DrawText (170,98)-(500,138) 0x00000010 'If you have been asked by the Perovex Support team, click "
         "on this "
         "option to bundle and send the Halvyn logs from your PC/Workstation to the Support Team @ Perovex.'",
         "DrawText (170,148)-(630,188) 0x00000010 'You can force the control to use a proxy server or not. "
         "Use this "
         "only if you control is having connectivity issues or if the settings the control has automatically "
         "selected "
         "are not correct.'",
         "BitBlt (0,0)-(640,480)"},
        ButtonLines({10, 40, 160, 70}, "Start Control Test"),
        ButtonLines({10, 98, 160, 128}, "Send Logs to Perovex"),
        ButtonLines({10, 148, 160, 178}, "Proxy Settings"),
    });
    EXPECT_EQ(page.LastFrame(), expected);
}

TEST_F(FirstScreen, SendStartsTheAgentOnTheTrackingFileAndWaits) {
    // The name is a negative number, which must pass as a tracking file name just like a positive
    // one.
    const std::string tracking = WriteTrackingFile("-1234.dat");
    // The list is preceded by a stray "x" and followed by a second entry. The agent is still
    // started on the first entry alone.
    HostedControl page({{"SessionDataX", Session("Send")},
                        {"ProcessID", "42"},
                        {"OverwriteTags", "1=2"},
                        {"PreloadData", "x<DirectoryList><Entry>" + tracking +
                                            "</Entry><Entry>/other.dat</Entry>"
                                            "</DirectoryList>"}});
    // The last argument is the control's window handle in decimal, which ties this agent to this
    // page.
    EXPECT_EQ(AgentArguments(),
              (std::vector<std::string>{"-transfer", tracking, "-xhwnd", std::to_string(page.window())}));
    controltest::Settle();
    // The progress bar has made no progress yet: its frame starts at 96, the fill starts one pixel
    // inside at 97, and its right edge of 96 lies left of that, so the fill covers nothing. The
    // detail line has no text but is still drawn, with its shadow.
    const std::vector<std::string> expected = Join({
        kBackground,
        {kNormalFont, "SetBkMode transparent", "Draw3dRect (96,235)-(544,245) 0x00F0F0F0 0x00000000",
         "FillRect (97,236)-(96,244) 0x003232F0"},
        ShadowLines(kDetailLine, ""),
        {kLargeFont},
        ShadowLines(kStatusLine, "Waiting..."),
        {"BitBlt (0,0)-(640,480)"},
    });
    EXPECT_EQ(page.LastFrame(), expected);
    // The tracking file now ends with the upload's process record.
    CUADatabase database;
    // Loads the file again from disk, so the checks see what was really saved and not the
    // control's own copy in memory.
    database.Load(tracking);
    std::vector<CUAProcess*> processes;
    database.GetProcessEntries(processes);
    // Exactly one record: starting the upload must not add it twice. The assertion also guards the
    // indexing below.
    ASSERT_EQ(processes.size(), 1u);
    // The ProcessID parameter arrives as text and is stored as a number; host, port, user and code
    // come from the session data.
    EXPECT_EQ(processes[0]->ProcessId, 42);
    EXPECT_EQ(processes[0]->RemoteHost, "transfer.example.org");
    EXPECT_EQ(processes[0]->RemotePort, 443);
    EXPECT_EQ(processes[0]->UserName, "user@example.org");
    EXPECT_EQ(processes[0]->ApiKey, "C0DE42");
    EXPECT_EQ(processes[0]->Tags, "");
    // The search stops before the window handle, which differs from run to run.
    EXPECT_NE(testsupport::ReadText(TempFile("HalvynControl.log.0.log"))
                  .find("Launch String = <" + m_lib + "/Pellum -transfer " + tracking + " -xhwnd "),
              std::string::npos);
}

TEST_F(FirstScreen, DownloadStartsTheAgentAndSaysItRunsInTheBackgroundThenThatItIsComplete) {
    // The agent runs until a line comes through its FIFO, then ends with status 0.
    const std::string fifo = m_lib + "/hold";
    // The FIFO has to exist before the page starts the agent, since the script's redirection could
    // not open it otherwise.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // Replaces the fixture's agent. The arguments go to a partial file that is then renamed, so a
    // test waiting for pellum-args.txt cannot read it half written. The `read` then holds the
    // script until somebody writes to the FIFO.
    testsupport::WriteText(m_lib + "/Pellum", "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"" + m_lib +
                                                  "/pellum-args.partial\"\nmv \"" + m_lib +
                                                  "/pellum-args.partial\" \"" + m_lib +
                                                  "/pellum-args.txt\"\nread line < \"" + fifo + "\"\n");
    ::chmod((m_lib + "/Pellum").c_str(), 0700);
    HostedControl page({{"SessionDataX", Session("Download")}});
    // The agent gets the transfer code before the user name, while the session data has them the
    // other way round.
    EXPECT_EQ(AgentArguments(), (std::vector<std::string>{"-download", "transfer.example.org", "443",
                                                          "C0DE42", "user@example.org"}));
    // Settling returns although the agent is still held at its FIFO, so waiting for the agent must
    // not count as background work.
    controltest::Settle();
    const std::vector<std::string> expected = Join({
        kBackground,
        {kNormalFont, "SetBkMode transparent"},
        ShadowLines(kDetailLine, "Images are being downloaded in the background!"),
        ShadowLines({96, 275, 544, 290}, "You do not need to wait on this page for the download to complete"),
        {kLargeFont},
        ShadowLines(kStatusLine, "Downloading..."),
        {"BitBlt (0,0)-(640,480)"},
    });
    EXPECT_EQ(page.LastFrame(), expected);
    // A download that started well puts up no message box.
    EXPECT_TRUE(page.boxes.Boxes().empty());

    // Once the agent reads its FIFO (an open without a reader fails), a line ends it.
    int writer = -1;
    // Without O_NONBLOCK the open would wait for a reader and hang the test if the agent had died.
    // With it the open fails at once and is tried again until the script has reached its `read`.
    EXPECT_TRUE(testsupport::WaitUntil([&] {
        writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        return writer >= 0;
    }));
    // If the wait ran out, the failure is already recorded and there is no descriptor to write to
    // or close.
    if (writer >= 0) {
        // The newline matters: it completes the line, so `read` succeeds and the script ends with
        // status 0.
        EXPECT_EQ(::write(writer, "end\n", 4), 4);
        ::close(writer);
    }
    // The status line says so where it said "Downloading...", and the page is told nothing.
    const std::vector<std::string> complete = Join({
        kBackground,
        {kNormalFont, "SetBkMode transparent"},
        ShadowLines(kDetailLine, "The images have been downloaded and stored"),
        {kLargeFont},
        ShadowLines(kStatusLine, "Download Complete!"),
        {"BitBlt (0,0)-(640,480)"},
    });
    // The agent's end reaches the page at no fixed moment, so each try handles waiting messages
    // and then compares the whole frame. The hint about not waiting on this page must be gone by
    // then.
    EXPECT_TRUE(testsupport::WaitUntil([&] {
        controltest::Settle();
        return page.LastFrame() == complete;
    })) << ::testing::PrintToString(page.LastFrame());
    EXPECT_EQ(page.events.events.size(), 1u); // the version's ClientStatusUpdate only
    EXPECT_TRUE(page.boxes.Boxes().empty());
}

// The texts a frame draws, one after the other, blank-separated.
std::string DrawnText(const std::vector<std::string>& frame) {
    // Collects the words of a frame regardless of rectangles and line breaks, for tests that care
    // about what is said and not where.
    std::string text;
    for (const std::string& line : frame) {
        const size_t quote = line.find('\'');
        // The first quote opens the text and the line's last character closes it, so the length is
        // the size less the quote's position less 2. With the quote at 30 in a line of 34
        // characters, two characters remain. Quotes inside the text, as in "control's", are kept.
        // The DrawText test leaves out font lines, whose face name is quoted too.
        if (line.rfind("DrawText ", 0) == 0 && quote != std::string::npos)
            text += line.substr(quote + 1, line.size() - quote - 2) + " ";
    }
    return text;
}

TEST_F(FirstScreen, DamagedSessionDataShowsWhyOnTheBackground) {
    HostedControl page({{"SessionDataX", ""}, {"SessionDataZ", "|SE.VID|"}});
    const std::vector<std::string> frame = page.LastFrame();
    // front() on an empty frame would be undefined, so the test stops here if nothing was painted.
    ASSERT_FALSE(frame.empty());
    EXPECT_EQ(frame.front(), "FillRect (0,0)-(640,480) 0x00FFFFFF");
    EXPECT_NE(DrawnText(frame).find("No session data"), std::string::npos) << DrawnText(frame);
    EXPECT_EQ(page.events.Count(halvyn::kEventClientStatusUpdate), 1);
}

TEST_F(FirstScreen, AStepThatEndsWithoutAScreenSaysHowOnTheBackground) {
    // The name is acceptable and the content is not, so this file passes the checks on the name
    // and fails only when it is loaded.
    testsupport::WriteText(m_temp + "/55.dat", "not a tracking file");
    const std::string send = Session("Send");
    auto preload = [](const std::string& path) {
        return "<DirectoryList><Entry>" + path + "</Entry></DirectoryList>";
    };
    // What a page is given and what it must then say. Where `detail` is empty its search succeeds
    // at position 0, so only the status is checked.
    struct Case {
        std::map<std::string, std::string> params;
        std::string status;
        std::string detail;
    };
    // The cases run from a missing tracking file through bad modes to cut-off session data. Mode
    // names are matched by case: "select" is unknown although "Select" is a mode. A fifth field
    // that is there but empty is reported differently from one that is not there, as in the
    // session with three bars and so 4 fields.
    const Case cases[] = {
        {{{"SessionDataX", send}}, "Nothing to send: no tracking file was named", "No upload was started"},
        {{{"SessionDataX", send}, {"PreloadData", ""}}, "Nothing to send: no tracking file was named", ""},
        {{{"SessionDataX", send}, {"PreloadData", "<DirectoryList><Entry></Entry></DirectoryList>"}},
         "Nothing to send: no tracking file was named",
         ""},
        {{{"SessionDataX", send}, {"PreloadData", preload(m_temp + "/55.dat")}},
         "Nothing to send: their tracking file cannot be read",
         "No upload was started"},
        {{{"SessionDataX", send}, {"PreloadData", preload(m_temp + "/notes.dat")}},
         "Nothing to send: the name is not one of the control's tracking files",
         ""},
        {{{"SessionDataX", Session("Bogus")}}, "Unknown mode: Bogus", "REQTEST, Select, SelectAndSend"},
        {{{"SessionDataX", Session("select")}}, "Unknown mode: select", ""},
        {{{"SessionDataX", Session("")}}, "No mode was given", "The fifth field of SessionDataX is empty"},
        {{{"SessionDataX", "transfer.example.org|443|C0DE42|Select"}},
         "Incomplete session data",
         "SessionDataX holds 4 of its 5 fields"},
        {{{"SessionDataX", "C0DE42"}}, "Incomplete session data", "SessionDataX holds 1 of its 5 fields"},
        {{{"SessionDataX", ""}}, "No session data", ""},
    };
    for (const Case& c : cases) {
        const std::string name = c.params.begin()->second + " " +
                                 (c.params.count("PreloadData") ? c.params.at("PreloadData") : "(none)");
        HostedControl page(c.params);
        // No screen was created, so the text below is painted by the control itself.
        EXPECT_EQ(page.ViewName(), "") << name;
        const std::vector<std::string> frame = page.LastFrame();
        ASSERT_FALSE(frame.empty()) << name;
        // The background first (an unfilled window shows black), then how the step ended.
        EXPECT_EQ(frame.front(), "FillRect (0,0)-(640,480) 0x00FFFFFF") << name;
        const std::string drawn = DrawnText(frame);
        EXPECT_NE(drawn.find(c.status), std::string::npos) << name << ": " << drawn;
        EXPECT_NE(drawn.find(c.detail), std::string::npos) << name << ": " << drawn;
        // The code must stay hidden even when it is all the session data holds, as in the "C0DE42"
        // case.
        EXPECT_EQ(drawn.find("C0DE42"), std::string::npos) << name << ": the access code is shown";
        EXPECT_EQ(page.events.Count(halvyn::kEventClientStatusUpdate), 1) << name;
        // Together with the count above this means the status update is the only event: the page
        // is not told of the failure by another one.
        EXPECT_EQ(page.events.events.size(), 1u) << name;
    }
    // The script writes this file as its first act, so its absence after all the cases shows that
    // none of them started an agent.
    EXPECT_FALSE(std::filesystem::exists(m_lib + "/pellum-args.txt"));
}

// The page's user name reaches the agent as one argument, whatever blanks or option words it
// holds; an empty one is left out, and the agent downloads without it.
TEST_F(FirstScreen, DownloadGivesTheUserNameAsOneArgument) {
    struct Case {
        std::string user;
        std::vector<std::string> arguments;
    };
    // Two of the names contain words that look like options after a blank. They must arrive inside
    // the one argument; split at the blank, they would reach the agent as options of their own.
    const Case cases[] = {
        {"Jane Doe", {"-download", "h.example", "443", "C0DE42", "Jane Doe"}},
        {"jane -upgrade", {"-download", "h.example", "443", "C0DE42", "jane -upgrade"}},
        {"x -noupgrade", {"-download", "h.example", "443", "C0DE42", "x -noupgrade"}},
        {"", {"-download", "h.example", "443", "C0DE42"}},
    };
    for (const Case& c : cases) {
        // The wait for the arguments ends as soon as the file is there, so one left from the round
        // before would be read in place of the new one.
        std::filesystem::remove(m_lib + "/pellum-args.txt");
        HostedControl page({{"SessionDataX", "h.example|443|" + c.user + "|C0DE42|Download"}});
        EXPECT_EQ(AgentArguments(), c.arguments) << c.user;
        EXPECT_TRUE(page.boxes.Boxes().empty()) << c.user;
    }
}

TEST_F(FirstScreen, LaunchFailuresAreShownAndNothingStarts) {
    struct Case {
        std::string session;
        std::string message;
    };
    // Each session has one bad field and is otherwise acceptable, so the message must name that
    // field. A leading '-' in the user name is refused because the agent could take the argument
    // for an option; a '-' further in is allowed.
    const Case cases[] = {
        {"h.example|80x|u|c|Download",
         "The download cannot start: the server port is not a number from 1 to 65535."},
        {"h.example|443|u|c d|Download",
         "The download cannot start: the transfer code is empty or holds blanks or "
         "control characters."},
        {"h.example|443|-x y|c|Download", "The download cannot start: the user name begins with '-'."},
        {"h.example|443|x\ty|c|Download",
         "The download cannot start: the user name holds control characters."},
    };
    for (const Case& c : cases) {
        HostedControl page({{"SessionDataX", c.session}});
        const auto boxes = page.boxes.Boxes();
        // One box exactly, which also makes boxes[0] valid below.
        ASSERT_EQ(boxes.size(), 1u) << c.session;
        EXPECT_EQ(boxes[0].caption, "Launch Error!");
        EXPECT_EQ(boxes[0].text, c.message);
        EXPECT_EQ(boxes[0].type, platform::MB_OK | platform::MB_ICONERROR);
        const std::vector<std::string> frame = page.LastFrame();
        // std::find compares whole lines, so the text must stand in the status line's rectangle
        // with these very flags.
        EXPECT_NE(std::find(frame.begin(), frame.end(),
                            "DrawText (96,200)-(544,220) 0x00000021 'Error launch background process!'"),
                  frame.end());
    }
    // Has to be checked for the refused sessions before the registration is removed below, after
    // which no agent could be found anyway.
    EXPECT_FALSE(std::filesystem::exists(m_lib + "/pellum-args.txt"));

    // Without a registered control the agent is missing: the launch error with its number.
    // Clearing: a key that is not there is just as good.
    (void)platform::RegDeleteTree(platform::RegRoot::ClassesRoot, "CLSID");
    HostedControl page({{"SessionDataX", Session("Download")}});
    const auto boxes = page.boxes.Boxes();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].text,
              "Failed to start background application!\n\nError Code: 2\n\n\nPlease contact Perovex "
              "Support via support@perovex.com");
}

TEST_F(FirstScreen, SendAcceptsOnlyATrackingFileOfTheControlsOwnFolder) {
    // Carries a valid tracking file name, so only its place outside the temporary folder can be
    // the reason to refuse it.
    const std::string outside = m_root + "/12345.dat";
    testsupport::WriteText(outside, "a user's file");
    // The link lies in the right folder under a valid name but leads to the file outside. It must
    // be refused as a link and not followed.
    std::filesystem::create_symlink(outside, m_temp + "/999.dat");
    testsupport::WriteText(m_temp + "/notes.dat", "x");
    testsupport::WriteText(m_temp + "/55.dat", "not a tracking file");
    // A folder with a valid name, to show that existing under the right name is not enough.
    std::filesystem::create_directory(m_temp + "/77.dat");
    struct Case {
        std::string path;
        std::string reason;
    };
    // Each path is meant to fall at one particular check. "55.dat/1.dat" counts as missing because
    // 55.dat is a file and can hold nothing. The path with ".." begins like the temporary folder
    // but leads out of it, so comparing beginnings would not do. The last path passes the checks
    // on place, name and kind and fails only on reading.
    const Case cases[] = {
        {outside, "it does not lie in the control's temporary folder"},
        {m_temp + "/999.dat", "it is not a plain file"},
        {m_temp + "/notes.dat", "the name is not one of the control's tracking files"},
        // Gone, most often because it was sent and removed; a folder in its place is no file.
        {m_temp + "/4242.dat",
         "their tracking file is missing (were they sent already? A sent tracking file is removed); choose "
         "the images again to send them"},
        {m_temp + "/55.dat/1.dat",
         "their tracking file is missing (were they sent already? A sent tracking file is removed); choose "
         "the images again to send them"},
        {m_temp + "/77.dat", "it is not a plain file"},
        {m_temp + "/../12345.dat", "it does not lie in the control's temporary folder"},
        {"", "no tracking file was named"},
        {m_temp + "/55.dat", ""},
    };
    for (const Case& c : cases) {
        HostedControl page({{"SessionDataX", Session("Send")},
                            {"PreloadData", "<DirectoryList><Entry>" + c.path + "</Entry></DirectoryList>"}});
        EXPECT_EQ(page.ViewName(), "") << c.path;
        const auto boxes = page.boxes.Boxes();
        ASSERT_EQ(boxes.size(), 1u) << c.path;
        // A reason is set between the fixed beginning and a full stop. The case without one stands
        // for the file that was accepted but could not be loaded, which has its own wording.
        const std::string expected =
            c.reason.empty() ? "The selected images cannot be sent: their tracking file cannot be read."
                             : "The selected images cannot be sent: " + c.reason + ".";
        EXPECT_EQ(boxes[0].text, expected) << c.path;
    }
    // A started upload adds a record to its tracking file, so unchanged contents show that neither
    // the user's file, reachable by path and by link, nor the unreadable one was written to.
    EXPECT_EQ(testsupport::ReadText(outside), "a user's file");
    EXPECT_EQ(testsupport::ReadText(m_temp + "/55.dat"), "not a tracking file");
    EXPECT_FALSE(std::filesystem::exists(m_lib + "/pellum-args.txt"));
}

} // namespace
