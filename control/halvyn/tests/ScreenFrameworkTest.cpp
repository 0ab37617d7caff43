/*
 * Drives a hosted control through its screens and checks which screen shows, what it painted and
 * which events reached the page. The cases make a HostedControl from page properties, send window
 * messages to its window, and mostly let the control settle before they read the view name, the
 * last frame or the event counts. ScriptedView takes the place of a real screen where only its
 * name and reported result matter. The volume scan is set through a static function, so a case
 * installs its scan before it makes the page, and the fixture clears it afterwards.
 */
#include "control/halvyn/CFindImagesView.h"
#include "control/halvyn/tests/ControlTestSupport.h"

#include "control/halvyn/HalvynIds.h"

#include "DovrelBase/cpp/WindowMessages.h"
#include "platform/gdi/ChildWindow.h"
#include "tools/testsupport/TestSupport.h"

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <fstream>

namespace {

using controltest::HostedControl;
using controltest::Session;

class ScreenFramework : public controltest::ControlTest {
protected:
    // A scan set by one test would outlast it, and one of the scans below holds references to its
    // test's local variables. Passing {} drops it before the base class tears down.
    void TearDown() override {
        CFindImagesView::SetVolumeScan({});
        controltest::ControlTest::TearDown();
    }
    // Matches a part of a drawing line, so callers need not know the coordinates. Callers include
    // the opening quote in the text: "'2% Percent Complete'" then does not match a line that shows
    // 12%.
    static bool FrameHas(const std::vector<std::string>& frame, const std::string& text) {
        return std::any_of(frame.begin(), frame.end(),
                           [&](const std::string& line) { return line.find(text) != std::string::npos; });
    }
};

TEST_F(ScreenFramework, ModeChoosesTheFirstScreen) {
    const std::string tracking = WriteTrackingFile();
    // All cases get the same preload, so the session text alone decides which screen comes up.
    const std::string preload = "<DirectoryList><Entry>" + tracking + "</Entry></DirectoryList>";
    struct Case {
        std::string session;
        const char* screen;
    };
    // The last three rows expect no screen, seen as an empty view name: the mode in lower case, a
    // mode with a further bar and text behind it, and a session of only three fields.
    const Case cases[] = {
        {Session("REQTEST"), "TestControlView"},
        {Session("Select"), "FindImageView"},
        {Session("SelectAndSend"), "FindImageView"},
        {Session("Send"), "ImagePrepView"},
        {Session("Download"), "ImageDLPrepView"},
        {Session("select"), ""},
        {Session("Select|x"), ""},
        {"h|443|Select", ""},
    };
    for (const Case& c : cases) {
        HostedControl page({{"SessionDataX", c.session}, {"PreloadData", preload}});
        EXPECT_EQ(page.ViewName(), c.screen) << c.session;
    }
}

// A screen with any name that reports a result when it gets command 4242, and then still writes
// one of its own members.
class ScriptedView : public CHalvynView {
public:
    ScriptedView(std::string name, std::string result)
        : m_name(std::move(name)), m_result(std::move(result)) {}
    // Notes whether the screen is destroyed while its own HandleMessage is still on the stack. The
    // note is static because the object is gone by the time the test reads it.
    ~ScriptedView() override {
        if (s_inHandler)
            s_deletedInsideItsSend = true;
    }
    // The control tells screens apart by this name: "Refind" from "DataSelectView" leads to the
    // find screen, while the same result from "FindImageView" changes nothing.
    std::string GetName() override { return m_name; }
    void HandleMessage(uint32_t id, int, void*, void*) override {
        if (id != 4242)
            return;
        // Set around the report and the write after it, so the destructor can tell a deletion
        // inside the handler from one after it.
        s_inHandler = true;
        // The report can make the control choose another screen while this function is still
        // running. The old screen has to live until the function returns, or the increment below
        // would write to freed memory.
        ReportResult(m_result);
        m_reports++; // still this screen's own member
        s_inHandler = false;
    }
    // Makes no controls and only counts the calls, which is how the reload test sees that the
    // control asked again.
    void CreateControls() override { ++s_controlsMade; }

    static inline bool s_inHandler = false;
    static inline bool s_deletedInsideItsSend = false;
    // Runs on through all tests of the process and is not reset, so a test compares it with an
    // earlier reading.
    static inline int s_controlsMade = 0;

private:
    std::string m_name;
    std::string m_result;
    int m_reports = 0;
};

TEST_F(ScreenFramework, ResultPairsSwitchScreensAndAScreenOutlivesItsOwnSend) {
    struct Case {
        const char* name;
        const char* result;
        const char* next; // "*" the same screen
        int transferComplete;
    };
    // Two pairs swap the find and select screens, two end a screen and tell the page once, and the
    // last three are results that do not belong to the named screen and leave it in place.
    const Case cases[] = {
        {"FindImageView", "ImagesFound", "DataSelectView", 0},
        {"DataSelectView", "Refind", "FindImageView", 0},
        {"ImagePrepView", "PellumPrepared", "", 1},
        {"ImageDLPrepView", "PellumPrepared", "", 1},
        {"FindImageView", "Refind", "*", 0},
        {"DataSelectView", "ImagesFound", "*", 0},
        {"HalvynViewBase", "PellumPrepared", "*", 0},
    };
    for (const Case& c : cases) {
        HostedControl page({{"SessionDataX", Session("Select")}});
        page.ctrl().SetView(std::make_unique<ScriptedView>(c.name, c.result));
        // Kept for comparing addresses only. After a switch the screen it points to may be gone,
        // so it must not be dereferenced.
        CHalvynView* scripted = page.ctrl().GetView();
        // The flag is static, so without this reset one failing case would make the later ones
        // fail too.
        ScriptedView::s_deletedInsideItsSend = false;
        // Sent rather than posted: the handler has run to its end when the call returns, and
        // Settle then lets what it set off finish.
        platform::SendMessage(page.window(), platform::WM_COMMAND, 4242, 0);
        controltest::Settle();
        // Compares the object and not the name, since a fresh screen of the same name would also
        // pass a name check.
        if (std::string(c.next) == "*")
            EXPECT_EQ(page.ctrl().GetView(), scripted) << c.name << " " << c.result;
        else
            EXPECT_EQ(page.ViewName(), c.next) << c.name << " " << c.result;
        EXPECT_EQ(page.events.Count(halvyn::kEventImageTransferComplete), c.transferComplete);
        EXPECT_FALSE(ScriptedView::s_deletedInsideItsSend) << c.name << " " << c.result;
    }
}

TEST_F(ScreenFramework, ReloadMeMakesTheScreensControlsAgain) {
    HostedControl page({{"SessionDataX", Session("REQTEST")}});
    page.ctrl().SetView(std::make_unique<ScriptedView>("TestControlView", "ReloadMe"));
    controltest::Settle();
    // Taken after SetView has settled, so controls made for the first showing are not counted as a
    // reload.
    const int before = ScriptedView::s_controlsMade;
    platform::SendMessage(page.window(), platform::WM_COMMAND, 4242, 0);
    // Read straight after the send, without settling: the controls are made again within the
    // report itself, and exactly once.
    EXPECT_EQ(ScriptedView::s_controlsMade, before + 1);
    EXPECT_EQ(page.ViewName(), "TestControlView");
}

TEST_F(ScreenFramework, PreparationReportsFollowTheAgentAndEndTheScreenOnce) {
    const std::string tracking = WriteTrackingFile();
    HostedControl page({{"SessionDataX", Session("Send")},
                        {"PreloadData", "<DirectoryList><Entry>" + tracking + "</Entry></DirectoryList>"}});
    ASSERT_EQ(page.ViewName(), "ImagePrepView");
    // Sends one agent report and checks that it is answered with 0, which holds even when no
    // screen is left to take it. Kind 1 carries a percentage in its value, kind 0 brings back
    // "Preparing..." and kind 2 ends the screen.
    auto report = [&](platform::WPARAM kind, platform::LPARAM value) {
        EXPECT_EQ(platform::SendMessage(page.window(), MSG_PELLUM_EXCH, kind, value), 0);
        controltest::Settle();
    };
    report(1, 2);
    EXPECT_TRUE(FrameHas(page.LastFrame(), "'2% Percent Complete'"));
    report(1, 37);
    EXPECT_TRUE(FrameHas(page.LastFrame(), "'37% Percent Complete'"));
    // The filled part runs from 97 to 261, so it is 164 pixels wide, which at 37 percent fits a
    // whole bar of about 443 pixels.
    EXPECT_TRUE(
        FrameHas(page.LastFrame(), "FillRect (97,236)-(261,244) 0x003232F0")); // 37 percent of the bar
    // The 5 must not be taken for a percentage: the text changes to "Preparing..." while the 37
    // from the report before stays.
    report(0, 5);
    EXPECT_TRUE(FrameHas(page.LastFrame(), "'Preparing...'"));
    EXPECT_TRUE(FrameHas(page.LastFrame(), "'37% Percent Complete'"));
    report(2, 0);
    EXPECT_EQ(page.ViewName(), "");
    EXPECT_EQ(page.events.Count(halvyn::kEventImageTransferComplete), 1);
    // Later reports find no screen and are dropped.
    report(2, 0);
    EXPECT_EQ(platform::SendMessage(page.window(), MSG_POST_ERROR, 1, 1), 0);
    EXPECT_EQ(platform::SendMessage(page.window(), MSGB_LOG_TRANSFER_STATUS, 1, 1), 0);
    // Still one event after the second report of kind 2, so the page is not told twice that the
    // transfer is complete.
    EXPECT_EQ(page.events.Count(halvyn::kEventImageTransferComplete), 1);
    // Without a screen the window still shows how the preparation ended, on its background.
    const std::vector<std::string> frame = page.LastFrame();
    // Stops the test here if nothing was painted, because front() on an empty vector is undefined.
    ASSERT_FALSE(frame.empty());
    EXPECT_EQ(frame.front(), "FillRect (0,0)-(640,480) 0x00FFFFFF");
    EXPECT_TRUE(FrameHas(frame, "'Preparation Complete!'"));
    EXPECT_TRUE(FrameHas(frame, "'Transfer will complete in the background'"));
}

TEST_F(ScreenFramework, AHundredPercentFinishesWithTheNextReport) {
    const std::string tracking = WriteTrackingFile();
    HostedControl page({{"SessionDataX", Session("Send")},
                        {"PreloadData", "<DirectoryList><Entry>" + tracking + "</Entry></DirectoryList>"}});
    // A value of 100 changes the layout to the finished one but leaves the screen up, and the page
    // hears nothing yet.
    platform::SendMessage(page.window(), MSG_TRANSFER_UPDATE, 1, 100);
    controltest::Settle();
    EXPECT_TRUE(FrameHas(page.LastFrame(), "'100% Percent Complete'"));
    EXPECT_FALSE(FrameHas(page.LastFrame(), "Draw3dRect")); // the finished layout has no bar
    EXPECT_EQ(page.ViewName(), "ImagePrepView");
    // An ordinary report of 5 percent, sent through the other message, ends the screen: the 100
    // seen before decides, not the new value.
    platform::SendMessage(page.window(), MSG_PELLUM_EXCH, 1, 5);
    controltest::Settle();
    EXPECT_EQ(page.ViewName(), "");
    EXPECT_EQ(page.events.Count(halvyn::kEventImageTransferComplete), 1);
}

TEST_F(ScreenFramework, DownloadScreenWarnsOfReportsItDoesNotKnow) {
    // The agent runs on while the report comes: one that had ended would have ended the screen.
    WriteFakeAgent(m_lib, true);
    // The agent has to be written before this line, since the page starts it while it opens in
    // Download mode. The guard below is declared after the page because locals are destroyed in
    // reverse order, which lets the agent go first.
    HostedControl page({{"SessionDataX", Session("Download")}});
    // Released before the page closes: the closing page waits for the agent it watches.
    const std::shared_ptr<void> release(nullptr, [this](void*) { ReleaseFakeAgent(); });
    // Arguments on record prove that the agent was started, without which the rest would say
    // nothing about a running download.
    ASSERT_FALSE(AgentArguments().empty());
    platform::SendMessage(page.window(), MSG_PELLUM_EXCH, 7, 3);
    controltest::Settle();
    EXPECT_EQ(page.ViewName(), "ImageDLPrepView");
    EXPECT_NE(testsupport::ReadText(TempFile("HalvynControl.log.0.log"))
                  .find("CImageDLPrepView::PellumUpdate - WPARAM <7> LPARAM <3> not supported"),
              std::string::npos);
    // An unknown report costs a log line only: the screen stays and its text is the one from
    // before.
    EXPECT_TRUE(FrameHas(page.LastFrame(), "'Downloading...'"));
}

TEST_F(ScreenFramework, ClosingThePageStopsAndJoinsAWorkerThatIsStillRunning) {
    std::mutex mutex;
    // The _any kind is needed because only it can wait with a stop token, which wakes the wait on
    // a stop request without anyone calling notify.
    std::condition_variable_any changed;
    bool started = false;
    bool sawStop = false;
    // Takes the locals by reference, so they are declared outside the inner block: closing the
    // page there has to join the worker before they go.
    CFindImagesView::SetVolumeScan([&](std::stop_token stop) {
        std::unique_lock lock(mutex);
        started = true;
        changed.notify_all();
        // A slow drive: the scan lasts until it is told to stop.
        changed.wait(lock, stop, [] { return false; });
        // The wait's condition is never true, so getting here means that a stop was requested.
        sawStop = stop.stop_requested();
        return std::vector<std::string>{"/media/disc/ [CDROM]"};
    });
    {
        HostedControl page({{"SessionDataX", Session("Select")}}, false);
        page.Show(false);
        {
            // The lock lives in a block of its own. The worker needs this mutex again to leave its
            // wait, so holding it during Release would keep the worker from ending and the page
            // from closing.
            std::unique_lock lock(mutex);
            // The condition covers a worker that started before this wait began, and the guard
            // time keeps a worker that never starts from hanging the test.
            ASSERT_TRUE(changed.wait_for(lock, testsupport::kWaitGuard, [&] { return started; }));
        }
        EXPECT_EQ(page.ctrl().Workers().Running(), 1);
        page.Release();
    }
    // Read without the mutex, which relies on Release having joined the worker that writes it.
    EXPECT_TRUE(sawStop);
    EXPECT_EQ(platform::com::BackgroundWorkCount(), 0);
}

TEST_F(ScreenFramework, VolumesWithADicomdirGetAtMostSixButtons) {
    std::vector<std::string> labels;
    // Seven volumes, one more than the screen has buttons for.
    for (int index = 0; index < 7; ++index)
        labels.push_back("/media/v" + std::to_string(index) + "/ [Removable Drive]");
    // The labels are copied into the scan, so it does not depend on the test's own vector while it
    // runs.
    CFindImagesView::SetVolumeScan([labels](std::stop_token) { return labels; });
    HostedControl page({{"SessionDataX", Session("Select")}});
    std::vector<platform::ChildDescription> children;
    for (platform::ChildWindow* child : platform::ChildWindow::ChildrenOf(page.window()))
        children.push_back(child->Describe());
    // One find button and six volume buttons. It has to hold before the indexing below, which goes
    // up to children[6].
    ASSERT_EQ(children.size(), 7u);
    // The find button moves up for the six volume buttons below it, but not out of the window.
    EXPECT_EQ(children[0].text, "Find Image Files");
    EXPECT_EQ(children[0].rect, (platform::RECT{220, 5, 420, 55}));
    for (int index = 0; index < 6; ++index) {
        const platform::ChildDescription& button = children[static_cast<size_t>(index) + 1];
        EXPECT_EQ(button.id, 1039 + index);
        EXPECT_EQ(button.text, labels[static_cast<size_t>(index)]);
        // Buttons are 50 high and start 60 apart: index 0 spans 65 to 115 and index 5 spans 305 to
        // 355, inside a window 480 high.
        EXPECT_EQ(button.rect, (platform::RECT{220, 5 + 60 * (index + 1), 420, 55 + 60 * (index + 1)}));
        EXPECT_EQ(button.kind, "owner-drawn button");
    }
}

TEST_F(ScreenFramework, MountedRemovableAndOpticalVolumesWithADicomdirAreFound) {
    const std::string disc = m_root + "/disc one";
    const std::string stick = m_root + "/stick";
    const std::string fixed = m_root + "/fixed";
    // The fixed folder gets a DICOMDIR as well, so only its kind of mount can keep it out of the
    // result.
    for (const std::string& folder : {disc, stick, fixed}) {
        std::filesystem::create_directories(folder);
        std::ofstream(folder + "/DICOMDIR") << "x";
    }
    std::filesystem::create_directories(m_root + "/nodicomdir");
    // A mount table writes a blank in a path as the four characters \040, and the scan has to turn
    // them back. Only the first blank is replaced, which is enough for "disc one" if m_root has
    // none.
    auto escaped = [](std::string path) {
        const size_t blank = path.find(' ');
        return blank == std::string::npos ? path : path.replace(blank, 1, "\\040");
    };
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before the scan reads it.
    std::ofstream(m_root + "/mounts") << "proc /proc proc rw 0 0\n"
                                      << "/dev/sr0 " << escaped(disc) << " iso9660 ro 0 0\n"
                                      << "/dev/loop7 " << stick << " udf ro 0 0\n"
                                      << "/dev/sr1 " << m_root << "/nodicomdir iso9660 ro 0 0\n"
                                      << "tmpfs " << fixed << " tmpfs rw 0 0\n";
    std::stop_source stop;
    // The result follows the order of the mount table and carries the unescaped path with a slash
    // added. The udf mount on a loop device counts as a disc too, and the optical mount without a
    // DICOMDIR is left out.
    EXPECT_EQ(CFindImagesView::ScanMountedVolumes(m_root + "/mounts", stop.get_token()),
              (std::vector<std::string>{disc + "/ [CDROM]", stick + "/ [CDROM]"}));
    // The same table now gives nothing, which shows that the scan looks at its token.
    stop.request_stop();
    EXPECT_TRUE(CFindImagesView::ScanMountedVolumes(m_root + "/mounts", stop.get_token()).empty());
}

} // namespace
