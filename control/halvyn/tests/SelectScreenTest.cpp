// The select screen and its study list in a hosted control: columns, cells and Send boxes of
// studies and manual studies, Submit with and without ticks, many rows, and the double click
// that opens the series picker.
#include "control/halvyn/CDataSelectView.h"
#include "control/halvyn/tests/ControlTestSupport.h"

#include "control/halvyn/HalvynIds.h"

#include "model/CUAManualStudyEntry.h"
#include "model/CUAStudyEntry.h"
#include "platform/controls/CXListCtrl.h"
#include "platform/gdi/RecordingDC.h"
#include "platform/ui/DialogFrontEnd.h"

#include <algorithm>
#include <filesystem>

namespace {

namespace fs = std::filesystem;
using controltest::Child;
using controltest::Click;
using controltest::HostedControl;
using controltest::Session;

// Only the series and the instance vary, as they make up the "Ser/Img Cnt" cell. The other texts
// are fixed so that a test can compare a row's cells with them.
std::unique_ptr<CUADICOMEntry> FileRecord(const std::string& series, const std::string& instance) {
    auto file = std::make_unique<CUADICOMEntry>();
    file->StudyInstanceUID = "1.2.3";
    file->SeriesInstanceUID = series;
    file->SOPInstanceUID = instance;
    file->PatientName = "Doe^Jane";
    file->StudyDate = "Mar 5, 2010";
    file->StudyDescription = "Chest";
    file->Modality = "CT";
    return file;
}

// A study of two series with 3 and 4 files.
std::unique_ptr<CUAStudyEntry> StudyOfSevenFiles(const std::string& uid = "1.2.3") {
    auto study = std::make_unique<CUAStudyEntry>();
    study->StudyInstanceUID = uid;
    // Files 0 to 2 go to the first series and 3 to 6 to the second, each with an instance of its
    // own, so the row's count reads "2 / 7".
    for (int file = 0; file < 7; ++file)
        study->AddDICOMEntry(FileRecord(file < 3 ? "1.2.3.1" : "1.2.3.2", "1.2.3.9." + std::to_string(file)));
    return study;
}

std::unique_ptr<CUAManualStudyEntry> ManualStudy(uint32_t kilobytes,
                                                 const std::string& folder = "/media/usb/") {
    auto study = std::make_unique<CUAManualStudyEntry>();
    // The size doubles as the name of the entry: a test that passes 1, 2, 3 can later recognise
    // manual-1, manual-2 and manual-3.
    study->StudyInstanceUID = "manual-" + std::to_string(kilobytes);
    study->PatientFirstName = "Unknown";
    study->PatientLastName = "clip.mov";
    study->StudyDate = "03/05/2010";
    study->StudyDescription = "Directory Upload";
    study->SourceFolder = folder;
    study->TotalSizeKB = kilobytes;
    // The three lists run side by side with one element for each file, so they must keep the same
    // length. Their two elements are the "2" in the Files column.
    study->FileNames = {"a", "b"};
    study->FileDirectories = {folder, folder};
    study->FileMetas = {"", ""};
    return study;
}

class SelectScreen : public controltest::ControlTest {
protected:
    // A control in `mode` whose database holds `entries`, showing the select screen.
    std::unique_ptr<HostedControl> Showing(std::vector<std::unique_ptr<CUAEntry>> entries,
                                           const std::string& mode = "Select",
                                           const std::string& flags = "") {
        auto page = std::make_unique<HostedControl>(
            std::map<std::string, std::string>{{"SessionDataX", Session(mode)}, {"SessionDataZ", flags}});
        // Moves each entry out of the vector, so the control's database owns them and the caller
        // is left with nothing to change.
        for (auto& entry : entries)
            page->ctrl().GetDatabase().Entries.push_back(std::move(entry));
        // Comes after the database is filled, because the new screen builds its rows from the
        // entries it finds there.
        page->ctrl().SetView(std::make_unique<CDataSelectView>());
        controltest::Settle();
        return page;
    }
    // Every column holds its heading and cells (as the recording layer measures them), at least at
    // the layout's width (0: the column that takes the rest); together they fill `total`.
    static void ExpectFittedColumns(platform::CXListCtrl& list,
                                    const std::vector<std::pair<std::string, int>>& columns, int total) {
        // Has to hold before the loop, which reads the list by the index of the expected columns.
        ASSERT_EQ(list.GetColumnCount(), static_cast<int>(columns.size()));
        platform::RecordingDC measure;
        int sum = 0;
        for (size_t column = 0; column < columns.size(); ++column) {
            const int index = static_cast<int>(column);
            EXPECT_EQ(list.GetColumnHeading(index), columns[column].first);
            EXPECT_GE(list.GetColumnWidth(index), columns[column].second) << columns[column].first;
            const bool rest = columns[column].second == 0; // it may cut its cells, not its heading
            // For the column that takes the rest only the heading must fit. The others must hold
            // their widest cell too.
            EXPECT_GE(list.GetColumnWidth(index), list.NeededColumnWidth(measure, index, rest))
                << columns[column].first;
            sum += list.GetColumnWidth(index);
        }
        // An exact match: a gap at the right or columns that run past the list's room would both
        // fail.
        EXPECT_EQ(sum, total);
    }
    static platform::CXListCtrl& List(HostedControl& page) {
        auto* view = dynamic_cast<CDataSelectView*>(page.ctrl().GetView());
        // ASSERT_NE needs a function that returns void, so this one only reports and goes on. Call
        // it only while the select screen shows, and fetch the list again after a screen change,
        // since it belongs to the screen.
        EXPECT_NE(view, nullptr);
        return view->studyList;
    }
};

TEST_F(SelectScreen, AStudyRowShowsItsFirstFileAndALoneStudyIsTicked) {
    std::vector<std::unique_ptr<CUAEntry>> entries;
    entries.push_back(StudyOfSevenFiles());
    auto page = Showing(std::move(entries));
    platform::CXListCtrl& list = List(*page);

    EXPECT_EQ(list.GetDlgCtrlID(), 2047);
    EXPECT_EQ(list.GetWindowRect(), (platform::RECT{5, 25, 635, 445}));
    // The layout's columns, each at least as wide as the layout gives it and as its heading and
    // cells need in the font the drawing layer measures; "Patient Name" takes the rest.
    const std::vector<std::pair<std::string, int>> columns = {{"", 25},
                                                              {"Send", 38},
                                                              {"Patient Name", 0},
                                                              {"Study Date", 80},
                                                              {"Study Description", 105},
                                                              {"Modality", 55},
                                                              {"Ser/Img Cnt", 70}};
    // 630 is the width of the list from 5 to 635, which leaves 608. The fixed columns take at
    // least 25 + 38 + 80 + 105 + 55 + 70 = 373, so "Patient Name" gets 235 at most.
    ExpectFittedColumns(list, columns, 630 - 17 - 5);
    ASSERT_EQ(list.GetItemCount(), 1);
    EXPECT_EQ(list.GetItemImage(0, 0), 0);
    EXPECT_EQ(list.GetItemToolTipText(0, 0), "DICOM Standard");
    // A single entry starts ticked, while several start unticked, as the test of the manual
    // studies shows.
    EXPECT_EQ(list.GetCheckbox(0, 1), 1);
    EXPECT_EQ(list.GetItemText(0, 2), "Doe^Jane");
    EXPECT_EQ(list.GetItemToolTipText(0, 2), "DICOM Standard");
    EXPECT_EQ(list.GetItemText(0, 3), "Mar 5, 2010");
    EXPECT_EQ(list.GetItemText(0, 4), "Chest");
    EXPECT_EQ(list.GetItemText(0, 5), "CT");
    EXPECT_EQ(list.GetItemText(0, 6), "2 / 7");
    const std::vector<std::string> frame = page->LastFrame();
    // Compares the whole drawing line, so the position and the flags of the instruction are
    // checked along with its text.
    EXPECT_NE(
        std::find(
            frame.begin(), frame.end(),
            "DrawText (0,5)-(640,480) 0x00000020 '- Using the checkbox under 'Send', select the studies "
            "you wish to send.'"),
        frame.end());
}

TEST_F(SelectScreen, ManualStudiesShowTheirSizeFolderAndKind) {
    struct Case {
        uint32_t kilobytes;
        std::string size;
    };
    // The unit changes at 1024 and at 1024 * 1024 KB. 1536 / 1024 is 1.5 MB, and 1048575 KB is
    // still below the second limit, so it stays in MB although its 1023.999 is rounded to 1024.0.
    const Case cases[] = {
        {512, "512 KB"}, {1023, "1023 KB"}, {1536, "1.5 MB"}, {1048575, "1024.0 MB"}, {1048576, "1.0 GB"}};
    const std::string longFolder = "/media/" + std::string(54, 'x'); // 61 characters
    std::vector<std::unique_ptr<CUAEntry>> entries;
    // Only the first row gets the long folder, so the shortened and the whole form are both seen
    // in one list.
    for (size_t index = 0; index < std::size(cases); ++index)
        entries.push_back(ManualStudy(cases[index].kilobytes, index == 0 ? longFolder : "/media/usb/"));
    // The other-files columns.
    auto page = Showing(std::move(entries), "Select", "|SE.OTH|");
    platform::CXListCtrl& list = List(*page);
    // The flags passed above choose this layout of five columns in place of the seven for studies.
    ASSERT_EQ(list.GetColumnCount(), 5);
    ExpectFittedColumns(list, {{"", 25}, {"Send", 38}, {"Directory", 0}, {"Files", 70}, {"Size", 100}},
                        630 - 17 - 5);
    ASSERT_EQ(list.GetItemCount(), 5);
    for (int row = 0; row < 5; ++row) {
        EXPECT_EQ(list.GetItemImage(row, 0), 1);
        EXPECT_EQ(list.GetCheckbox(row, 1), 0) << "several entries start unticked";
        EXPECT_EQ(list.GetItemText(row, 3), "2");
        EXPECT_EQ(list.GetItemText(row, 4), cases[row].size);
    }
    // Of the 61 characters the first 30 and the last 30 stay, so only the one at index 30 gives
    // way to the " ... ".
    EXPECT_EQ(list.GetItemText(0, 2), longFolder.substr(0, 30) + " ... " + longFolder.substr(31));
    EXPECT_EQ(list.GetItemText(1, 2), "/media/usb/");

    // The study columns for a manual study.
    std::vector<std::unique_ptr<CUAEntry>> one;
    one.push_back(ManualStudy(10));
    auto studyColumns = Showing(std::move(one));
    platform::CXListCtrl& row = List(*studyColumns);
    EXPECT_EQ(row.GetItemText(0, 2), "Unknown clip.mov");
    EXPECT_EQ(row.GetItemText(0, 3), "03/05/2010");
    EXPECT_EQ(row.GetItemText(0, 4), "Directory Upload");
    // The entry itself sets no modality, and it has no series to count, so the list supplies fixed
    // texts for these two cells.
    EXPECT_EQ(row.GetItemText(0, 5), "DXA");
    EXPECT_EQ(row.GetItemText(0, 6), "n/a");
}

TEST_F(SelectScreen, SubmitKeepsTheTickedEntriesInTheirOrder) {
    struct Run {
        std::vector<int> ticked;
        std::vector<std::string> kept;
    };
    // The first run ticks row 2 before row 0 and still expects manual-1 ahead of manual-3: the
    // order of the list counts, not the order of the clicks.
    const Run runs[] = {{{2, 0}, {"manual-1", "manual-3"}}, {{1}, {"manual-2"}}};
    for (const Run& run : runs) {
        std::vector<std::unique_ptr<CUAEntry>> entries;
        // Starts at 1, so row 0 holds manual-1 and row 2 holds manual-3.
        for (uint32_t index = 1; index <= 3; ++index)
            entries.push_back(ManualStudy(index));
        auto page = Showing(std::move(entries));
        // Column 1 is "Send". Three entries start unticked, so these clicks alone decide what is
        // submitted.
        for (int row : run.ticked)
            EXPECT_TRUE(List(*page).ClickCheckbox(row, 1));
        Click(*page, 1026);
        std::vector<std::string> kept;
        // Submit cuts the database itself down to the ticked entries, so what is left there is the
        // selection.
        for (const auto& entry : page->ctrl().GetDatabase().Entries)
            kept.push_back(dynamic_cast<CUAManualStudyEntry&>(*entry).StudyInstanceUID);
        EXPECT_EQ(kept, run.kept);
        // Mode "Select": the selection went to the page and no screen is left.
        EXPECT_EQ(page->events.Count(halvyn::kEventImagesSelected), 1);
        EXPECT_EQ(page->ViewName(), "");
    }
}

TEST_F(SelectScreen, SubmitWithNothingTickedAsksForATickAndHandsNothingOn) {
    // The modes hand a selection on in different ways, by an event to the page or by going on to
    // the preparation screen, and an empty one must reach neither.
    for (const std::string mode : {"Select", "SelectAndSend"}) {
        std::vector<std::unique_ptr<CUAEntry>> entries;
        for (uint32_t index = 1; index <= 2; ++index)
            entries.push_back(ManualStudy(index));
        auto page = Showing(std::move(entries), mode);
        Click(*page, 1026);
        // The user is told to tick a study; the screen, its list and the selection stay as they were.
        const std::vector<platform::MessageBoxRecord> boxes = page->boxes.Boxes();
        // Exactly one message, which also has to hold before boxes[0] is read.
        ASSERT_EQ(boxes.size(), 1u) << mode;
        EXPECT_EQ(boxes[0].text, CDataSelectView::kNothingTickedText);
        EXPECT_EQ(page->ViewName(), "DataSelectView") << mode;
        EXPECT_EQ(page->ctrl().GetDatabase().Entries.size(), 2u) << mode;
        EXPECT_EQ(page->events.Count(halvyn::kEventImagesSelected), 0) << mode;
        // This file stands for a start of the agent, so its absence shows that nothing was sent.
        EXPECT_FALSE(fs::exists(m_lib + "/pellum-args.txt")) << mode << ": the agent was started";
        // Ticking one then submits it.
        EXPECT_TRUE(List(*page).ClickCheckbox(1, 1));
        // The same screen is still usable after the message: the second Submit goes through and
        // leads where the mode says.
        Click(*page, 1026);
        EXPECT_EQ(page->ViewName(), mode == "Select" ? "" : "ImagePrepView");
    }
}

TEST_F(SelectScreen, MoreRowsThanTwoHundredFiftySixAreCollected) {
    std::vector<std::unique_ptr<CUAEntry>> entries;
    for (uint32_t index = 0; index < 300; ++index)
        entries.push_back(ManualStudy(index));
    auto page = Showing(std::move(entries));
    ASSERT_EQ(List(*page).GetItemCount(), 300);
    // Both ticked rows lie past index 255, so a collection that stopped after 256 rows would find
    // neither.
    EXPECT_TRUE(List(*page).ClickCheckbox(299, 1));
    EXPECT_TRUE(List(*page).ClickCheckbox(256, 1));
    Click(*page, 1026);
    ASSERT_EQ(page->ctrl().GetDatabase().Entries.size(), 2u);
    // Row 299 was ticked first but comes second, again in the order of the list. Counting from 0
    // makes the row number and the name agree.
    EXPECT_EQ(dynamic_cast<CUAManualStudyEntry&>(*page->ctrl().GetDatabase().Entries[1]).StudyInstanceUID,
              "manual-299");
}

// Answers the series picker with OK as soon as it shows.
class SeriesPickerAnswer : public platform::DialogFrontEnd {
public:
    // Called while the dialog holds its own lock: only its lock-free identity is read.
    void DialogChanged(const platform::Dialog& dialog) override {
        // Passes over other dialogs, a picker that has no window yet, for which a later change
        // will call again, and a picker that already has its answer.
        if (dialog.GetTemplateId() != halvyn::kSeriesSelectTemplateId || dialog.GetSafeHwnd() == 0 ||
            answered)
            return;
        // Set before the post, so further changes of the same dialog do not queue a second OK. It
        // is not cleared, so one object answers one picker and the test can read it afterwards.
        answered = true;
        // Posted, not sent: the dialog holds its lock during this call, and a send would have it
        // handle the OK before the lock is released.
        platform::PostMessage(dialog.GetSafeHwnd(), platform::WM_COMMAND, platform::kIdOk, 0);
    }
    void DialogClosed(const platform::Dialog&) override {}
    void TrayLine(const std::string&) override {}
    bool answered = false;
};

TEST_F(SelectScreen, DoubleClickOpensTheSeriesPickerOnlyOnAStudyRow) {
    auto answer = std::make_shared<SeriesPickerAnswer>();
    // The front end is shared by the whole process, so the one in place before is kept and put
    // back at the end.
    const auto previous = platform::SetDialogFrontEnd(answer);
    std::vector<std::unique_ptr<CUAEntry>> entries;
    entries.push_back(ManualStudy(1));
    entries.push_back(StudyOfSevenFiles());
    auto page = Showing(std::move(entries));

    // Nothing selected, then a manual study: no picker.
    EXPECT_TRUE(List(*page).DoubleClickItem(-1));
    EXPECT_TRUE(List(*page).DoubleClickItem(0));
    // One check covers both double clicks, since the flag would have stayed set after either of
    // them.
    EXPECT_FALSE(answer->answered);
    // Row 1 is the study with its two series. The picker it opens is closed by the OK that the
    // front end posts.
    EXPECT_TRUE(List(*page).DoubleClickItem(1));
    EXPECT_TRUE(answer->answered);
    platform::SetDialogFrontEnd(previous);
}

} // namespace
