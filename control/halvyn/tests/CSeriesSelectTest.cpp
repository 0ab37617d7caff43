/*
 * Builds small studies in memory, opens the series selection dialog on them and checks the list it
 * fills and the Send flags it leaves. The dialog gets a raw pointer, so each test declares the
 * study first and it outlives the dialog. Create must succeed before the list is read or clicked,
 * and DestroyWindow ends each run.
 */
#include "control/halvyn/CSeriesSelect.h"

#include "model/CUAStudyEntry.h"

#include <gtest/gtest.h>

namespace {

using platform::kIdCancel;
using platform::kIdOk;

// Gives every file its own series UID, so each one opens a new series and count becomes the number
// of rows.
std::unique_ptr<CUAStudyEntry> StudyOfSeries(int count) {
    auto study = std::make_unique<CUAStudyEntry>();
    for (int series = 0; series < count; ++series) {
        auto file = std::make_unique<CUADICOMEntry>();
        file->SeriesInstanceUID = "1.2." + std::to_string(series);
        file->SOPInstanceUID = "1.2." + std::to_string(series) + ".1";
        file->SeriesDescription = "Series " + std::to_string(series);
        study->AddDICOMEntry(std::move(file));
    }
    return study;
}

// Series n gets n + 1 images, so the counts are 1, 2 and 3 and a row showing another series' count
// is noticed.
std::unique_ptr<CUAStudyEntry> StudyOfThreeSeries() {
    auto study = std::make_unique<CUAStudyEntry>();
    const char* descriptions[] = {"Axial", "Coronal", "Sagittal"};
    for (int series = 0; series < 3; ++series) {
        for (int image = 0; image <= series; ++image) {
            auto file = std::make_unique<CUADICOMEntry>();
            file->SeriesInstanceUID = "1.2." + std::to_string(series);
            file->SOPInstanceUID = "1.2." + std::to_string(series) + "." + std::to_string(image);
            file->SeriesDescription = descriptions[series];
            study->AddDICOMEntry(std::move(file));
        }
    }
    return study;
}

TEST(CSeriesSelect, ListsEverySeriesWithItsSendBoxDescriptionAndImageCount) {
    auto study = StudyOfThreeSeries();
    CSeriesSelect dialog(study.get());
    ASSERT_TRUE(dialog.Create());
    EXPECT_EQ(dialog.GetWindowText(), "Series Transfer Selection");
    const platform::CXListCtrl& list = dialog.seriesList;
    EXPECT_EQ(list.GetDlgCtrlID(), 207);
    EXPECT_EQ(list.GetWindowRect(), (platform::RECT{7, 7, 369, 163}));
    ASSERT_EQ(list.GetColumnCount(), 3);
    EXPECT_EQ(list.GetColumnHeading(0), "Send?");
    EXPECT_EQ(list.GetColumnWidth(1), 220);
    EXPECT_EQ(list.GetColumnHeading(2), "Images");
    ASSERT_EQ(list.GetItemCount(), 3);
    for (int row = 0; row < 3; ++row) {
        EXPECT_EQ(list.GetCheckbox(row, 0), 1);
        EXPECT_EQ(list.GetItemText(row, 2), std::to_string(row + 1));
    }
    EXPECT_EQ(list.GetItemText(1, 1), "Coronal");
    dialog.DestroyWindow();
}

TEST(CSeriesSelect, OkWritesTheBoxesAndClosingLeavesTheFlags) {
    struct Case {
        bool ok;
        std::vector<bool> flags;
    };
    const Case cases[] = {{true, {true, false, true}}, {false, {true, true, true}}};
    for (const Case& c : cases) {
        auto study = StudyOfThreeSeries();
        CSeriesSelect dialog(study.get());
        ASSERT_TRUE(dialog.Create());
        // The boxes start ticked, so this click clears the middle one. OK must carry that into the
        // study as true, false, true; closing must leave all three flags true.
        EXPECT_TRUE(dialog.seriesList.ClickCheckbox(1, 0));
        if (c.ok)
            dialog.ClickButton(kIdOk);
        else
            dialog.ClickClose();
        EXPECT_EQ(dialog.GetEndResult(), c.ok ? kIdOk : kIdCancel);
        for (size_t series = 0; series < 3; ++series)
            EXPECT_EQ(study->SeriesEntries[series]->Send, c.flags[series]) << series;
        dialog.DestroyWindow();
    }
}

TEST(CSeriesSelect, ManySeriesScrollAsTheStudyListDoes) {
    auto study = StudyOfSeries(12);
    CSeriesSelect dialog(study.get());
    ASSERT_TRUE(dialog.Create());
    platform::CXListCtrl& list = dialog.seriesList;
    ASSERT_EQ(list.GetItemCount(), 12);
    EXPECT_EQ(list.GetCountPerPage(), 7);
    EXPECT_TRUE(list.HasVerticalScrollBar());
    // A box ticked below the page is scrolled into view; the wheel scrolls back.
    EXPECT_TRUE(list.ClickCheckbox(11, 0));
    // Row 11 becomes the last of the 7 visible rows, so the top row is 11 - 7 + 1 = 5.
    EXPECT_EQ(list.GetTopIndex(), 5);
    // The wheel distance travels in the high word of the WPARAM. One positive notch moves up three
    // rows, from 5 to 2.
    platform::SendMessage(list.GetSafeHwnd(), platform::WM_MOUSEWHEEL,
                          static_cast<platform::WPARAM>(platform::WHEEL_DELTA) << 16, 0);
    EXPECT_EQ(list.GetTopIndex(), 2);
    // The description counts rows from zero: top row 2 and seven rows per page end at row 8.
    EXPECT_EQ(list.Describe().details[0], "shown: rows 2-8 of 12, scroll bar");
    dialog.DestroyWindow();
}

} // namespace
