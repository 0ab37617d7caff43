// The find-images screen in a hosted control: the folder picker, the search and its result, the
// "nothing found" state, the volume buttons, and a page closed in the middle of a search.
#include "control/halvyn/CFindImagesView.h"
#include "control/halvyn/tests/ControlTestSupport.h"

#include "DovrelBase/cpp/BaseSettings.h"
#include "platform/gdi/ChildWindow.h"
#include "platform/ui/FolderPicker.h"
#include "tools/testsupport/TestSupport.h"

#include <algorithm>
#include <filesystem>

namespace {

namespace fs = std::filesystem;
using controltest::Child;
using controltest::Click;
using controltest::HostedControl;
using controltest::kSamples;
using controltest::Session;
using Kind = platform::FolderPickerAnswer::Kind;

// Fixture that controls which volumes the screen offers. The scan is set through a static call and
// so is shared by all pages, which means a test that wants its own volumes must set them before it
// makes its page.
class FindImagesScreen : public controltest::ControlTest {
protected:
    void SetUp() override {
        controltest::ControlTest::SetUp();
        // A scan that returns no labels keeps the discs and sticks mounted on the test machine
        // from adding buttons to the screen.
        CFindImagesView::SetVolumeScan([](std::stop_token) { return std::vector<std::string>{}; });
    }
    void TearDown() override {
        // The scan would otherwise outlive this test, as it does not belong to the fixture object.
        // It is put back before the base class takes down its part.
        CFindImagesView::SetVolumeScan({});
        controltest::ControlTest::TearDown();
    }
    // Matches a piece of a recorded line, so a caller may give only the start of a long text, or a
    // whole line with its rectangle and flags.
    static bool FrameHas(const std::vector<std::string>& frame, const std::string& text) {
        return std::any_of(frame.begin(), frame.end(),
                           [&](const std::string& line) { return line.find(text) != std::string::npos; });
    }
    std::string Images() {
        const std::string folder = m_root + "/images";
        fs::create_directories(folder);
        // With skip_existing a second call in the same test leaves the first copy in place instead
        // of throwing.
        fs::copy_file(kSamples + "/CT_small.dcm", folder + "/CT_small.dcm", fs::copy_options::skip_existing);
        return folder;
    }
};

TEST_F(FindImagesScreen, PickedFolderIsSearchedRememberedAndLeadsToTheSelectScreen) {
    const std::string images = Images();
    const std::string start = m_root + "/start";
    fs::create_directories(start);
    // Stored before the page is made, so that the first pick has a remembered folder to start
    // from.
    BaseSettings(nullptr).SetUploadDirectory(start);
    // The answers are used up in order: the first pick takes the folder the picker preselects, the
    // second names the folder with the image.
    platform::ScopedFolderPickerScript picker({{Kind::AcceptDefault, {}}, {Kind::Choose, images}});
    HostedControl page({{"SessionDataX", Session("Select")}});

    // The first pick confirms the remembered folder, which holds no image here.
    Click(page, 1025);
    EXPECT_EQ(page.ViewName(), "FindImageView");
    Click(page, 1025);

    // Stops the test here if a pick is missing, because the next lines index both runs.
    ASSERT_EQ(picker.Runs().size(), 2u);
    EXPECT_EQ(picker.Runs()[0].title, "Pick a Directory");
    EXPECT_EQ(picker.Runs()[0].preselected, start);
    // The folder of the first search stays the start of the next pick.
    EXPECT_EQ(picker.Runs()[1].preselected, start + "/");
    // The setting has moved on from the start folder to the one whose search found an image.
    EXPECT_EQ(BaseSettings(nullptr).GetUploadDirectory(), images);
    EXPECT_EQ(page.ViewName(), "DataSelectView");
    ASSERT_EQ(page.ctrl().GetDatabase().Entries.size(), 1u);
}

TEST_F(FindImagesScreen, NothingFoundShowsWhyAndOffersTheButtonAgain) {
    fs::create_directories(m_root + "/empty");
    // The folder is not quite empty: the search meets a file and has to turn it down as no image.
    testsupport::WriteText(m_root + "/empty/notes.txt", "no image");
    platform::ScopedFolderPickerScript picker({{Kind::Choose, m_root + "/empty"}, {Kind::Cancel, {}}});
    HostedControl page({{"SessionDataX", Session("Select")}});
    Click(page, 1025);

    EXPECT_EQ(page.ViewName(), "FindImageView");
    const std::vector<std::string> frame = page.LastFrame();
    EXPECT_TRUE(FrameHas(frame,
                         "DrawText (0,10)-(640,480) 0x00000021 'The image search did not find any images in "
                         "the supported formats.'"));
    // Only the beginning of this longer text is compared, hence no closing quote after "please".
    EXPECT_TRUE(
        FrameHas(frame, "DrawText (96,35)-(544,480) 0x00000011 'If your images are on a CD-ROM please"));
    // The button is looked up anew, since the click before may have replaced the screen's
    // children.
    EXPECT_TRUE(Child(page, 1025)->IsWindowVisible());
    // A cancelled pick changes nothing.
    Click(page, 1025);
    EXPECT_EQ(page.ViewName(), "FindImageView");
    EXPECT_TRUE(page.ctrl().GetDatabase().Entries.empty());
}

TEST_F(FindImagesScreen, AVolumeButtonSearchesTheVolumesRoot) {
    const std::string disc = m_root + "/disc";
    fs::create_directories(disc + "/IMAGES");
    fs::copy_file(kSamples + "/MR_small.dcm", disc + "/IMAGES/IM1");
    int made = -1;
    // dcmmkdir writes the DICOMDIR for IMAGES/IM1, taken relative to the disc folder; --invent
    // lets it make up attributes the sample lacks. Its exit status lands in `made`.
    testsupport::RunTool({"dcmmkdir", "-q", "--invent", "+id", disc, "+D", disc + "/DICOMDIR", "IMAGES/IM1"},
                         &made);
    ASSERT_EQ(made, 0);
    const std::string mounts = m_root + "/mounts";
    // One line in the layout of a Linux mount table: device, mount point, file system, options and
    // two numbers. The scan turns it into the mount point with a slash and "[CDROM]".
    testsupport::WriteText(mounts, "/dev/sr0 " + disc + " iso9660 ro 0 0\n");
    const std::vector<std::string> labels = CFindImagesView::ScanMountedVolumes(mounts, {});
    ASSERT_EQ(labels, (std::vector<std::string>{disc + "/ [CDROM]"}));
    // The labels are captured by value, so the scan does not depend on this function's local
    // variable.
    CFindImagesView::SetVolumeScan([labels](std::stop_token) { return labels; });

    HostedControl page({{"SessionDataX", Session("Select")}});
    platform::ChildWindow* volume = Child(page, 1039);
    ASSERT_NE(volume, nullptr);
    EXPECT_EQ(volume->GetWindowText(), disc + "/ [CDROM]");
    Click(page, 1039);
    EXPECT_EQ(page.ViewName(), "DataSelectView");
    // The disc holds both the image and its DICOMDIR, yet the study is listed once.
    ASSERT_EQ(page.ctrl().GetDatabase().Entries.size(), 1u);
}

TEST_F(FindImagesScreen, ClosingThePageDuringASearchStopsIt) {
    // Enough folders and files that the search is still walking when the page goes.
    const std::string tree = m_root + "/many";
    const std::string sample = testsupport::ReadText(kSamples + "/rtplan.dcm");
    // 40 folders of 50 files make 2000 copies of the sample.
    for (int folder = 0; folder < 40; ++folder)
        for (int file = 0; file < 50; ++file)
            testsupport::WriteText(tree + "/" + std::to_string(folder) + "/" + std::to_string(file) + ".dcm",
                                   sample);
    platform::ScopedFolderPickerScript picker({{Kind::Choose, tree}});
    HostedControl page({{"SessionDataX", Session("Select")}});
    platform::ChildWindow* find = Child(page, 1025);
    ASSERT_NE(find, nullptr);
    // Clicked directly rather than through the Click helper, which settles by default and would
    // let the search run to its end.
    ASSERT_TRUE(find->Click());
    // Shows that the search is really under way; otherwise the count after the release would prove
    // nothing.
    EXPECT_EQ(page.ctrl().Workers().Running(), 1);
    page.Release();
    // Checked with no settling in between, so the release itself must have ended the work by the
    // time it returns.
    EXPECT_EQ(platform::com::BackgroundWorkCount(), 0);
}

} // namespace
