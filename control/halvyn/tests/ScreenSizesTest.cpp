// Every screen of the control at the smallest window it supports (400 by 300) and at the usual
// 640 by 480: no text cut (a text too long for its place ends in "…"), no control outside the
// window, columns at least as wide as their headings, and the self-test menu's rows one below
// the other.
#include "control/halvyn/CDataSelectView.h"
#include "control/halvyn/CFindImagesView.h"
#include "control/halvyn/tests/ControlTestSupport.h"

#include "model/CUAStudyEntry.h"
#include "platform/controls/CXListCtrl.h"
#include "platform/gdi/RecordingDC.h"
#include "platform/ui/FolderPicker.h"
#include "tools/testsupport/TestSupport.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>

namespace {

using controltest::Click;
using controltest::HostedControl;
using controltest::Session;

struct Size {
    int width;
    int height;
};
// The select screen's cases refer to these by index, so the smaller size has to stay first.
const Size kSizes[] = {{400, 300}, {640, 480}};

std::string SizeText(const Size& size) {
    return std::to_string(size.width) + "x" + std::to_string(size.height);
}

// A study whose first file has long texts, as real studies have.
std::unique_ptr<CUAStudyEntry>
LongStudy(int index, const std::string& name = "Lastnameofgreatlength^Firstname Middlename") {
    auto study = std::make_unique<CUAStudyEntry>();
    study->StudyInstanceUID = "1.2.3." + std::to_string(index);
    auto file = std::make_unique<CUADICOMEntry>();
    // Copied from the study so that the file and the study holding it name the same identifier.
    file->StudyInstanceUID = study->StudyInstanceUID;
    file->SeriesInstanceUID = study->StudyInstanceUID + ".1";
    file->SOPInstanceUID = study->StudyInstanceUID + ".1.1";
    file->PatientName = name;
    file->StudyDate = "Mar 5, 2010";
    file->StudyDescription = "CT, HEAD/BRAIN WO CONTRAST AND MORE";
    file->Modality = "RTPLAN";
    // The study owns the file from here on and the local pointer is empty, so the fields are
    // filled in before.
    study->AddDICOMEntry(std::move(file));
    return study;
}

class ScreenSizes : public controltest::ControlTest {
protected:
    void SetUp() override {
        controltest::ControlTest::SetUp();
        // With a scan that finds nothing, the find screen has no volume buttons, whatever drives
        // the machine running the tests has. It must be in place before a test makes its page.
        CFindImagesView::SetVolumeScan([](std::stop_token) { return std::vector<std::string>{}; });
    }
    void TearDown() override {
        // The scan is static and would otherwise carry over into tests of other fixtures.
        CFindImagesView::SetVolumeScan({});
        controltest::ControlTest::TearDown();
    }
    // Every text of the last frame whole, every shown control inside the window.
    static void ExpectLegible(HostedControl& page, const Size& size, const std::string& screen) {
        const std::vector<std::string> frame = page.LastFrame();
        // Leaves only this helper when it fails. The calling test goes on with its next check.
        ASSERT_FALSE(frame.empty()) << screen;
        // The first drawing step has to fill the whole window in white at the size asked for,
        // which shows that the page really was laid out at that size.
        EXPECT_EQ(frame.front(), "FillRect (0,0)-(" + std::to_string(size.width) + "," +
                                     std::to_string(size.height) + ") 0x00FFFFFF")
            << screen;
        // Compared with an empty list rather than tested with empty(), so a failure prints the
        // texts that were cut.
        EXPECT_EQ(controltest::CutTexts(frame, size.width, size.height), std::vector<std::string>{})
            << screen << " at " << SizeText(size);
        const platform::RECT window{0, 0, size.width, size.height};
        for (platform::ChildWindow* child : platform::ChildWindow::ChildrenOf(page.window())) {
            const platform::RECT rect = child->GetWindowRect();
            // Hidden controls are passed over, since where they lie does not matter to the user.
            if (!child->IsWindowVisible())
                continue;
            // Right and bottom lie one past the last pixel, so a control that ends at 400 in a
            // window 400 wide is still inside.
            EXPECT_TRUE(rect.left >= 0 && rect.top >= 0 && rect.right <= window.right &&
                        rect.bottom <= window.bottom)
                << screen << " at " << SizeText(size) << ": " << child->GetWindowText() << " at "
                << platform::RectText(rect);
        }
    }
};

TEST_F(ScreenSizes, TheSelectScreenKeepsEveryHeadingCellAndButtonInside) {
    struct Case {
        Size size;
        std::string name;
        bool scrolls; // the columns are wider together than the list
    };
    // The long name has 42 characters, two more than the 40 that the column must show whole. At
    // the small size even "Doe^Peter" leaves the columns wider than the list, while at the usual
    // size only the long name does.
    const Case cases[] = {
        {kSizes[0], "Lastnameofgreatlength^Firstname Middlename", true},
        {kSizes[1], "Lastnameofgreatlength^Firstname Middlename", true}, // 40 characters shown
        {kSizes[0], "Doe^Peter", true},
        {kSizes[1], "Doe^Peter", false},
    };
    for (const auto& [size, name, scrolls] : cases) {
        HostedControl page({{"SessionDataX", Session("Select")}}, true, size.width, size.height);
        // The studies go into the database before the select screen is made, because its list is
        // filled from there.
        for (int index = 0; index < 3; ++index)
            page.ctrl().GetDatabase().Entries.push_back(LongStudy(index, name));
        page.ctrl().SetView(std::make_unique<CDataSelectView>());
        controltest::Settle();
        ExpectLegible(page, size, "select");
        auto* view = dynamic_cast<CDataSelectView*>(page.ctrl().GetView());
        ASSERT_NE(view, nullptr);
        platform::CXListCtrl& list = view->studyList;
        // Measures text the way the recorded frames do, so needed widths and drawn widths can be
        // compared.
        platform::RecordingDC measure;
        int sum = 0;
        for (int column = 0; column < list.GetColumnCount(); ++column) {
            // The last argument asks for the heading's width alone: cells may be cut here,
            // headings may not. Cells that must stay whole are checked further down.
            EXPECT_GE(list.GetColumnWidth(column), list.NeededColumnWidth(measure, column, true))
                << SizeText(size) << " column " << list.GetColumnHeading(column);
            sum += list.GetColumnWidth(column);
        }
        // A name's first 40 characters and the dates are whole at every size.
        ASSERT_EQ(list.GetColumnHeading(2), "Patient Name");
        ASSERT_EQ(list.GetColumnHeading(3), "Study Date");
        // Counts no more than 40 characters of each cell, so the 42 of the long name need not fit
        // completely.
        EXPECT_GE(list.GetColumnWidth(2), list.NeededColumnWidth(measure, 2, false, 40)) << SizeText(size);
        EXPECT_GE(list.GetColumnWidth(3), list.NeededColumnWidth(measure, 3)) << SizeText(size);
        // Columns wider together than the list make it scroll sideways; at the usual size they fit
        // unless a name needs the room.
        EXPECT_EQ(list.HasHorizontalScrollBar(),
                  sum > list.GetWindowRect().Width() - 2 -
                            (list.HasVerticalScrollBar() ? platform::kListScrollBarWidth : 0))
            << SizeText(size);
        // The check above only ties the bar to the widths. This one fixes which sizes and names
        // should need it.
        EXPECT_EQ(list.HasHorizontalScrollBar(), scrolls) << SizeText(size) << " " << name;
    }
}

// A name that draws far wider than its characters (direction marks, each shown as "<U+200F>") is
// cut with "…" inside its column's bound: the study date stays on the screen.
TEST_F(ScreenSizes, ANameShownAsCodesIsCutAndTheDateStaysOnTheScreen) {
    // Each mark is drawn as the eight characters of its code, so 60 of them take 480 characters
    // before "Doe^Jane" begins. A limit of 40 characters alone would still let 320 through, which
    // is why the column also needs a bound in pixels.
    std::string name;
    for (int mark = 0; mark < 60; ++mark)
        name += "\u200F";
    name += "Doe^Jane";
    for (const Size size : {Size{400, 300}, Size{800, 600}}) {
        HostedControl page({{"SessionDataX", Session("Select")}}, true, size.width, size.height);
        for (int index = 0; index < 3; ++index)
            page.ctrl().GetDatabase().Entries.push_back(LongStudy(index, name));
        page.ctrl().SetView(std::make_unique<CDataSelectView>());
        controltest::Settle();
        auto* view = dynamic_cast<CDataSelectView*>(page.ctrl().GetView());
        ASSERT_NE(view, nullptr);
        platform::CXListCtrl& list = view->studyList;
        ASSERT_EQ(list.GetColumnHeading(2), "Patient Name");
        ASSERT_EQ(list.GetColumnHeading(3), "Study Date");
        // The vertical bar is taken off whether it shows or not, which gives the narrower of the
        // two possible rooms.
        const int inside = list.GetWindowRect().Width() - 2 - platform::kListScrollBarWidth;
        EXPECT_LT(list.GetColumnWidth(2), inside) << SizeText(size);
        platform::RecordingDC measure;
        if (size.width >= 640) { // a list that need not scroll sideways for its fixed columns
            // Adds up columns 0 to 3, which gives the right edge of the study date counted from
            // the left edge of the columns.
            int dateEnd = 0;
            for (int column = 0; column <= 3; ++column)
                dateEnd += list.GetColumnWidth(column);
            EXPECT_LE(dateEnd, inside) << SizeText(size);
            EXPECT_FALSE(list.HasHorizontalScrollBar()) << SizeText(size);
        }
        EXPECT_GE(list.GetColumnWidth(3), list.NeededColumnWidth(measure, 3)) << SizeText(size);
        const std::vector<std::string> frame = page.LastFrame();
        // Both the code and the "…" must be in the same drawing line, so a cut in some other cell
        // does not count.
        const bool cut = std::any_of(frame.begin(), frame.end(), [](const std::string& line) {
            return line.find("<U+200F>") != std::string::npos && line.find("\u2026") != std::string::npos;
        });
        EXPECT_TRUE(cut) << SizeText(size);
    }
}

TEST_F(ScreenSizes, TheSelfTestMenuStacksItsRowsByTheirHeights) {
    for (const Size& size : kSizes) {
        HostedControl page({{"SessionDataX", Session("REQTEST")}}, true, size.width, size.height);
        ExpectLegible(page, size, "self-test menu");
        // The three explanations, each beside its button, one below the other.
        std::vector<platform::RECT> texts;
        // The explanations are picked out of the recorded frame by their drawing flags, since they
        // are painted text and not child windows.
        for (const std::string& line : page.LastFrame()) {
            // Holds no values until sscanf fills it, so it is used only when all four numbers were
            // read.
            platform::RECT rect;
            if (line.rfind("DrawText ", 0) == 0 && line.find(" 0x00000010 ") != std::string::npos &&
                std::sscanf(line.c_str(), "DrawText (%d,%d)-(%d,%d)", &rect.left, &rect.top, &rect.right,
                            &rect.bottom) == 4)
                texts.push_back(rect);
        }
        // Makes sure of three rows before texts[row] is read, and catches other texts that happen
        // to match the filter.
        ASSERT_EQ(texts.size(), 3u) << SizeText(size);
        // In the order of the rows from top to bottom, since each button is compared with the text
        // of the same index.
        const int buttons[] = {1025, 1026, 1029};
        platform::RECT above{};
        for (size_t row = 0; row < 3; ++row) {
            const platform::RECT button = controltest::Child(page, buttons[row])->GetWindowRect();
            EXPECT_EQ(button.top, texts[row].top) << SizeText(size) << " row " << row;
            if (row > 0) {
                // A row starts below the taller of the two things in the row above. If the text
                // there ended at 120 and its button at 110, this row could not start before 120.
                EXPECT_GE(texts[row].top, std::max(texts[row - 1].bottom, above.bottom))
                    << SizeText(size) << " row " << row;
            }
            // Kept for the next row. The first row has none above it, so the zero rectangle from
            // the start is not used.
            above = button;
        }
    }
}

TEST_F(ScreenSizes, FindDownloadAndEndedScreensStayInside) {
    const std::string empty = m_root + "/empty";
    std::filesystem::create_directories(empty);
    // Six volumes: as many buttons as the screen offers.
    CFindImagesView::SetVolumeScan([](std::stop_token) {
        // Takes the place of the empty scan from SetUp, which is why both find screens below are
        // checked with their volume buttons. The long names test whether a button's text still
        // fits.
        std::vector<std::string> labels;
        for (int volume = 0; volume < 6; ++volume)
            labels.push_back("/media/a-volume-with-a-rather-long-name-" + std::to_string(volume) +
                             "/ [CDROM]");
        return labels;
    });
    for (const Size& size : kSizes) {
        {
            HostedControl find({{"SessionDataX", Session("Select")}}, true, size.width, size.height);
            ExpectLegible(find, size, "find with volumes");
            // Has to be in place before the click, because it answers the folder picker that the
            // click opens. The folder holds no files, which leads to the "nothing found" state.
            platform::ScopedFolderPickerScript picker({{platform::FolderPickerAnswer::Kind::Choose, empty}});
            Click(find, 1025);
            ExpectLegible(find, size, "nothing found");
        }
        // These screens are judged as they open, so they share one loop. The find screen stands
        // apart because it needs a click between its two checks.
        const std::pair<std::string, std::string> pages[] = {
            {"download", Session("Download")},
            {"unknown mode", "transfer.example.org|443|user@example.org|C0DE42|AModeNoControlHasEverHeardOf"},
            {"nothing to send", Session("Send")},
        };
        for (const auto& [screen, session] : pages) {
            HostedControl page({{"SessionDataX", session}}, true, size.width, size.height);
            ExpectLegible(page, size, screen);
        }
    }
}

} // namespace
