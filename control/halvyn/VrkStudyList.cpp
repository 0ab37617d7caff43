/*
 * Turns a layout text into list columns and fills one row per database entry. SetColumnLayout
 * stores the tokens, and the other methods parse them again through Tokens, so a column's index is
 * its token's index. SetupColumns must therefore run on the same layout that FillList and
 * FitColumns later use. Ticks live in the list's checkboxes; CollectSendFlags copies them into
 * sendFlags, from which FillList sets them again. Row numbers equal positions in the database's
 * Entries, which a double click relies on to find its study.
 */
#include "control/halvyn/VrkStudyList.h"

#include "control/halvyn/CSeriesSelect.h"
#include "control/halvyn/LanguageTable.h"

#include "DovrelBase/cpp/StringFormat.h"

#include "model/CUADatabase.h"
#include "model/CUAManualStudyEntry.h"
#include "model/CUAStudyEntry.h"

#include <algorithm>
#include <cstdlib>
#include <utility>

namespace {

constexpr const char* kSendToken = "Label.Send";
// FillStudyRow and FillManualStudyRow compare with the same text written out, so a change here
// must be made there too; otherwise FitColumns no longer keeps the dates whole.
constexpr const char* kDateToken = "Label.StudyDate";

// The tooltip of a study's kind of source.
const char* KindText(uint32_t companionFlag) {
    switch (companionFlag) {
    case 0:
        return "DICOM Standard";
    case 1:
        return "Amicus CD";
    case 2:
        return "DXA";
    default:
        return "";
    }
}

} // namespace

// Replaces the earlier layout. "A,40|B,FILL" gives the tokens "A,40" and "B,FILL"; an empty layout
// gives one empty token, and a bar at the end adds one.
void VrkStudyList::SetColumnLayout(const std::string& layout) {
    columnTokens.clear();
    size_t start = 0;
    for (;;) {
        const size_t bar = layout.find('|', start);
        columnTokens.push_back(layout.substr(start, bar == std::string::npos ? bar : bar - start));
        if (bar == std::string::npos)
            break;
        // After a bar at the very end, start equals the text's size, which substr accepts and
        // answers with an empty text.
        start = bar + 1;
    }
}

std::vector<VrkStudyList::Token> VrkStudyList::Tokens() const {
    std::vector<Token> tokens;
    for (const std::string& text : columnTokens) {
        const size_t comma = text.find(',');
        // Without a comma, substr takes the whole text as the name and the width stays empty,
        // which atoi reads as 0.
        tokens.push_back({text.substr(0, comma), comma == std::string::npos ? "" : text.substr(comma + 1)});
    }
    return tokens;
}

void VrkStudyList::SetupColumns(LanguageTable& language) {
    const std::vector<Token> tokens = Tokens();
    // The pixel widths must be summed before the first column is inserted, because a "FILL" column
    // may stand before fixed ones.
    int fixed = 0;
    for (const Token& token : tokens)
        if (token.width != "FILL")
            fixed += std::atoi(token.width.c_str());
    for (size_t index = 0; index < tokens.size(); ++index) {
        const Token& token = tokens[index];
        const std::string heading = token.name == "ICON" ? "" : GetLanguageText(language, token.name);
        // With a client width of 640 and fixed columns of 300, a "FILL" column gets 335 less the
        // scroll bar's width. The bound of 0 keeps a list narrower than its fixed columns from
        // asking for a negative width.
        const int width = token.width == "FILL"
                              ? std::max(0, GetClientRect().Width() - fixed - kVerticalScrollBarWidth - 5)
                              : std::atoi(token.width.c_str());
        InsertColumn(static_cast<int>(index), heading, platform::LVCFMT_LEFT, width);
    }
}

void VrkStudyList::FitColumns(platform::DeviceContext& dc) {
    const std::vector<Token> tokens = Tokens();
    // Columns and tokens can differ in number when the layout was changed after the columns were
    // made; only the indexes that both have are touched.
    const int count = std::min(GetColumnCount(), static_cast<int>(tokens.size()));
    int fill = -1;
    const int available = GetClientRect().Width() - kVerticalScrollBarWidth - 5;
    // What each column keeps at any width (`minimum`) and what shows all of it (`whole`).
    std::vector<int> widths, whole, minimum;
    for (int column = 0; column < count; ++column) {
        const std::string& name = tokens[static_cast<size_t>(column)].name;
        const bool isFill = tokens[static_cast<size_t>(column)].width == "FILL";
        if (isFill)
            fill = column;
        // The work starts from the widths the columns have now, not from those of the layout.
        widths.push_back(GetColumnWidth(column));
        whole.push_back(NeededColumnWidth(dc, column));
        int keep = NeededColumnWidth(dc, column, true);
        if (isFill) // no wider than the list, where "…" shows that more follows
            keep = std::max(keep,
                            std::min(available, NeededColumnWidth(dc, column, false, kWholeNameCharacters)));
        else if (name == kDateToken)
            keep = whole.back();
        minimum.push_back(keep);
    }
    // Sums the current widths on each call, so a change made to one column counts at once for the
    // next. With no "FILL" column, fill is -1 and every column is summed.
    auto fixedSum = [&] {
        int sum = 0;
        for (int column = 0; column < count; ++column)
            sum += column == fill ? 0 : widths[static_cast<size_t>(column)];
        return sum;
    };
    for (int column = 0; column < count; ++column) {
        const size_t at = static_cast<size_t>(column);
        widths[at] = std::max(widths[at], minimum[at]);
    }
    // The fixed columns grow to show their cells whole as far as the "FILL" column keeps what it
    // must and a third of the list for the rest of its cells.
    const int fillMinimum = fill >= 0 ? minimum[static_cast<size_t>(fill)] : 0;
    // With 600 available, a minimum of 150 and a whole width of 500, 200 is set aside; were the
    // whole width 180, it would be 180.
    const int fillCells =
        fill >= 0 ? std::max(fillMinimum, std::min(whole[static_cast<size_t>(fill)], available / 3)) : 0;
    for (int column = 0; column < count; ++column) {
        const size_t at = static_cast<size_t>(column);
        if (column == fill || whole[at] <= widths[at])
            continue;
        // Columns further left are served first. With 600 available, fillCells 200, two fixed
        // columns of 100 and whole widths of 250 and 300, the first has room for 200 and grows by
        // 150 to 250; the second then has room for 50 and ends at 150.
        const int room = std::max(0, available - fixedSum() - fillCells);
        widths[at] += std::min(whole[at] - widths[at], room);
    }
    // A narrow list: the fixed columns give up what they have beyond their minimum, the widest
    // surplus first, until the "FILL" column has room for its minimum. What is wider together
    // than the list makes it scroll sideways.
    for (int missing = fixedSum() + fillMinimum - available; missing > 0; --missing) {
        // Each pass takes one pixel from the largest surplus, and from the leftmost on a tie.
        // Surpluses of 30 and 10 with 24 pixels missing become 10 and 10 after 20 passes, then 8
        // and 8.
        int widest = -1;
        for (int column = 0; column < count; ++column) {
            const size_t at = static_cast<size_t>(column);
            const int surplus = widths[at] - minimum[at];
            if (column != fill && surplus > 0 &&
                (widest < 0 ||
                 surplus > widths[static_cast<size_t>(widest)] - minimum[static_cast<size_t>(widest)]))
                widest = column;
        }
        if (widest < 0)
            break; // the minimums alone are wider than the list
        --widths[static_cast<size_t>(widest)];
    }
    // Takes the remainder after both passes; if the minimums alone exceed the list, it keeps its
    // own minimum.
    if (fill >= 0)
        widths[static_cast<size_t>(fill)] = std::max(fillMinimum, available - fixedSum());
    for (int column = 0; column < count; ++column)
        SetColumnWidth(column, widths[static_cast<size_t>(column)]);
}

// A single entry counts as ticked whatever the flags say. Otherwise a row beyond the collected
// flags, such as a newly added entry, is unticked.
bool VrkStudyList::SendBoxTicked(int row) const {
    return (database && database->Entries.size() == 1) ||
           (static_cast<size_t>(row) < sendFlags.size() && sendFlags[static_cast<size_t>(row)] == 1);
}

void VrkStudyList::FillList() {
    // Holds back repainting while the rows are rebuilt. Every path must reach UnlockWindowUpdate,
    // so do not return early in between.
    LockWindowUpdate();
    // This drops the checkboxes too: ticks changed since the last CollectSendFlags are lost unless
    // it runs before the refill.
    DeleteAllItems();
    if (database) {
        for (size_t index = 0; index < database->Entries.size(); ++index) {
            // The row is inserted before the entry's type is known, so an entry of neither type
            // still takes up a row and the later rows keep their index.
            const int row = InsertItem(static_cast<int>(index), " ");
            const CUAEntry* entry = database->Entries[index].get();
            if (const auto* study = dynamic_cast<const CUAStudyEntry*>(entry))
                FillStudyRow(row, *study);
            else if (const auto* manual = dynamic_cast<const CUAManualStudyEntry*>(entry))
                FillManualStudyRow(row, *manual);
        }
    }
    UnlockWindowUpdate();
}

void VrkStudyList::FillStudyRow(int row, const CUAStudyEntry& study) {
    const CUADICOMEntry* first = nullptr;
    if (!study.SeriesEntries.empty() && !study.SeriesEntries[0]->DICOMEntries.empty())
        first = study.SeriesEntries[0]->DICOMEntries[0].get();
    const std::vector<Token> tokens = Tokens();
    for (size_t index = 0; index < tokens.size(); ++index) {
        const int column = static_cast<int>(index);
        const std::string& name = tokens[index].name;
        if (name == "ICON") {
            SetItemImage(row, column, study.CompanionFlag == 1 ? 2 : 0);
            SetItemToolTipText(row, column, KindText(study.CompanionFlag));
            continue;
        }
        if (name == kSendToken) {
            SetCheckbox(row, column, SendBoxTicked(row) ? 1 : 0);
            // Remembered for CollectSendFlags, which reads the boxes of this column; it stays -1
            // until a row with a Send box has been filled.
            sendColumn = column;
            continue;
        }
        // The remaining cells come from the study's first file; without one they stay empty.
        if (!first)
            return;
        if (name == "Label.PatientName") {
            SetItemText(row, column, first->ShownName(first->PatientName));
            SetItemToolTipText(row, column, KindText(study.CompanionFlag));
        } else if (name == "Label.StudyDate") {
            SetItemText(row, column, first->Shown(first->StudyDate));
        } else if (name == "Label.StudyDesc") {
            SetItemText(row, column, first->Shown(first->StudyDescription));
        } else if (name == "Label.Modality") {
            SetItemText(row, column, first->Shown(first->Modality));
        } else if (name == "Label.SeriesImageCount") {
            // Series first, then images: 2 series with 35 images show "2 / 35".
            SetItemText(
                row, column,
                StringFormat("%d / %d", static_cast<int>(study.SeriesEntries.size()), study.GetImageCount()));
        }
    }
}

// Fills a row from the entry's own fields, so unlike FillStudyRow it needs no first file. A column
// whose name matches no branch is left as it is.
void VrkStudyList::FillManualStudyRow(int row, const CUAManualStudyEntry& study) {
    const std::vector<Token> tokens = Tokens();
    for (size_t index = 0; index < tokens.size(); ++index) {
        const int column = static_cast<int>(index);
        const std::string& name = tokens[index].name;
        if (name == "ICON") {
            SetItemImage(row, column, 1);
        } else if (name == kSendToken) {
            SetCheckbox(row, column, SendBoxTicked(row) ? 1 : 0);
            sendColumn = column;
        } else if (name == "Label.PatientName") {
            SetItemText(row, column,
                        StringFormat("%s %s", study.PatientFirstName.c_str(), study.PatientLastName.c_str()));
        } else if (name == "Label.DirectoryName") {
            SetItemText(row, column, ShortFolderName(study.SourceFolder));
        } else if (name == "Label.FileCount") {
            SetItemText(row, column, StringFormat("%d", static_cast<int>(study.GetFileCount())));
        } else if (name == "Label.TotalSize") {
            SetItemText(row, column, SizeText(study.TotalSizeKB));
        } else if (name == "Label.StudyDate") {
            SetItemText(row, column, study.StudyDate);
        } else if (name == "Label.StudyDesc") {
            SetItemText(row, column, study.StudyDescription);
        } else if (name == "Label.Modality") {
            SetItemText(row, column, study.Modality.empty() ? "DXA" : study.Modality);
        } else if (name == "Label.SeriesImageCount") {
            SetItemText(row, column, "n/a");
        }
    }
}

// 1023 gives "1023 KB", 1024 gives "1.0 MB", 1536 gives "1.5 MB" and 1048576 gives "1.0 GB". The
// divisors are doubles, as integer division would lose the decimal.
std::string VrkStudyList::SizeText(uint32_t kilobytes) {
    if (kilobytes <= 1023)
        return StringFormat("%d KB", static_cast<int>(kilobytes));
    if (kilobytes <= 1048575)
        return StringFormat("%.1f MB", kilobytes / 1024.0);
    return StringFormat("%.1f GB", kilobytes / 1048576.0);
}

std::string VrkStudyList::ShortFolderName(const std::string& folder) {
    if (folder.size() <= 60)
        return folder;
    // More than 60 characters are certain here, so the two halves cannot overlap; the result has
    // 30 + 5 + 30 = 65.
    return folder.substr(0, 30) + " ... " + folder.substr(folder.size() - 30);
}

void VrkStudyList::CollectSendFlags() {
    const int rows = GetItemCount();
    // Sizes the flags to the rows of now and drops those of an earlier, longer list.
    sendFlags.assign(static_cast<size_t>(rows), 0);
    for (int row = 0; row < rows; ++row)
        sendFlags[static_cast<size_t>(row)] = GetCheckbox(row, sendColumn) == 1 ? 1 : 0;
}

void VrkStudyList::OnLButtonDblClk() {
    // Takes the first selected row, not the position of the mouse; -1 means that none is selected
    // and must be caught before the cast to unsigned.
    const int row = GetNextItem(-1, platform::LVNI_SELECTED);
    if (row < 0 || !database)
        return;
    auto* study = dynamic_cast<CUAStudyEntry*>(database->GetEntry(static_cast<uint32_t>(row)));
    // The cast alone would also let through a derived class that reports another type.
    if (!study || study->GetType() != kUAStudyEntryType)
        return;
    // The picker is handed the database's own entry, which must therefore stay in the database
    // until DoModal returns.
    CSeriesSelect picker(study);
    picker.DoModal();
}
