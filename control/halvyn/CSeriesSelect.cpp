/*
 * Lets the user tick which series of a study are to be sent. Opening the dialog fills one row per
 * series from the study, and OK copies the ticks back into the same series. Row number and series
 * index are the same value throughout, so the rows must not be sorted and the study's series must
 * not change while the dialog is open.
 */
#include "control/halvyn/CSeriesSelect.h"

#include "control/halvyn/HalvynIds.h"

#include "model/CUAStudyEntry.h"

CSeriesSelect::CSeriesSelect(CUAStudyEntry* selected)
    : Dialog(halvyn::kSeriesSelectTemplateId, "Series Transfer Selection", 321, 118), study(selected) {
    AddControl(platform::kIdOk, platform::ControlKind::Button, "OK");
}

bool CSeriesSelect::OnInitDialog() {
    // Any list window from an earlier showing is removed first, so the dialog object can be opened
    // again.
    seriesList.DestroyWindow();
    seriesList.Create(platform::WS_CHILD | platform::WS_VISIBLE | platform::WS_GROUP | platform::WS_TABSTOP |
                          platform::LVS_REPORT | platform::LVS_SINGLESEL | platform::LVS_SHOWSELALWAYS |
                          platform::LVS_EDITLABELS,
                      {7, 7, 369, 163}, GetSafeHwnd(), kListId, platform::WS_EX_CLIENTEDGE);
    seriesList.InsertColumn(0, "Send?", platform::LVCFMT_LEFT, 45);
    seriesList.InsertColumn(1, "Series Description", platform::LVCFMT_LEFT, 220);
    seriesList.InsertColumn(2, "Images", platform::LVCFMT_LEFT, 70);
    // Without a study the dialog still opens, with an empty list, and OK then changes nothing.
    if (!study)
        return true;
    for (size_t index = 0; index < study->SeriesEntries.size(); ++index) {
        const CUASeriesEntry& series = *study->SeriesEntries[index];
        const int row = seriesList.InsertItem(static_cast<int>(index), "");
        seriesList.SetCheckbox(row, 0, series.Send ? 1 : 0);
        // A series without files has no description to show.
        seriesList.SetItemText(row, 1,
                               series.DICOMEntries.empty() ? ""
                                                           : series.DICOMEntries[0]->Shown(
                                                                 series.DICOMEntries[0]->SeriesDescription));
        seriesList.SetItemText(row, 2, std::to_string(series.DICOMEntries.size()));
    }
    return true;
}

void CSeriesSelect::OnOK() {
    if (study) {
        // Only a box state of exactly 1 counts as ticked; any other value clears the send flag.
        for (size_t index = 0; index < study->SeriesEntries.size(); ++index)
            study->SeriesEntries[index]->Send = seriesList.GetCheckbox(static_cast<int>(index), 0) == 1;
    }
    EndDialog(platform::kIdOk);
}
